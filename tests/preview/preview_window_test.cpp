// The preview window on its own thread, looked at and driven through the X
// server: its template, sizes and picture, captions, close box, forwarded
// input and the end of its thread.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_messages.h"
#include "keyer/preview/preview_thread.h"
#include "platform/preview_ended_event.h"
#include "tests/preview/x_window_probe.h"
#include "tests/support/main_loop.h"

using platform::LPARAM;
using platform::WPARAM;
using namespace std::chrono_literals;

namespace {

// Stands for the main window: records what the preview posts to it.
class RecordingWindow : public platform::MessageWindow {
 public:
  struct Message {
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Message& other) const = default;
  };
  std::vector<Message> messages;

 protected:
  platform::LRESULT windowProc(unsigned msg, WPARAM wParam, LPARAM lParam) override {
    messages.push_back({msg, wParam, lParam});
    return 0;
  }
};

std::string Describe(const std::vector<RecordingWindow::Message>& messages) {
  std::string text;
  for (const auto& m : messages)
    text += std::to_string(m.msg) + "(" + std::to_string(m.wParam) + "," + std::to_string(m.lParam) + ") ";
  return text;
}

using testsupport::XWindowProbe;
constexpr std::uint32_t kWhite = XWindowProbe::kWhite;

// A frame in four quadrants; the lower right one is fully transparent, yet
// its colour bytes show, since the preview ignores alpha.
struct QuadrantFrame {
  static constexpr std::uint8_t kColours[4][4] = {
      {0x00, 0x00, 0xFF, 0xFF}, {0x00, 0xFF, 0x00, 0xFF}, {0xFF, 0x00, 0x00, 0xFF}, {0x40, 0x80, 0xC0, 0x00}};
  static constexpr std::uint32_t kShown[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xC08040};

  QuadrantFrame(unsigned width, unsigned height) : width(width), height(height), pixels(size_t{width} * height * 4) {
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x)
        std::memcpy(&pixels[(size_t{y} * width + x) * 4], kColours[(y >= height / 2) * 2 + (x >= width / 2)], 4);
  }
  unsigned width, height;
  std::vector<std::uint8_t> pixels;
};

class PreviewWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display";
    ASSERT_NE(m_x.display(), nullptr);
    platform::createPreviewEndedEvent();
  }

  void TearDown() override {
    if (m_pThread) ClosePreview();
    platform::closePreviewEndedEvent();
  }

  // Starts the preview thread and waits until its window exists; the messages
  // of `before` are posted before the thread runs.
  void StartPreview(const std::vector<RecordingWindow::Message>& before = {}) {
    m_pThread = new CPreviewThread(m_main.handle());
    for (const auto& m : before) m_pThread->m_hWndPreview.post(m.msg, m.wParam, m.lParam);
    ASSERT_TRUE(m_pThread->CreateThread());
    m_pThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);  // does nothing, once the window is made
    ASSERT_NE(m_pThread->m_wndPreview.XWindow(), 0u);
    m_x.watch(m_pThread->m_wndPreview.XWindow());
  }

  void ClosePreview() {
    m_pThread->m_hWndPreview.post(WM_PREVIEW_CLOSE);
    EXPECT_TRUE(platform::previewEndedEvent()->wait(20s));
    m_pThread = nullptr;  // deleted by its own thread
  }

  CPreviewWnd& Wnd() { return m_pThread->m_wndPreview; }
  platform::LRESULT Command(WPARAM code, LPARAM argument = 0) {
    return m_pThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, code, argument);
  }

  // As the controller does at each page load.
  void ApplySettings(unsigned width, unsigned height, double zoom) {
    Wnd().m_dZoom = zoom;
    Wnd().m_nWidth = width;
    Wnd().m_nHeight = height;
    Command(PREVIEW_SHOW, 1);
    Command(PREVIEW_RESIZE);
  }

  // As the controller's frame feed does.
  void Feed(const std::vector<std::uint8_t>& pixels, unsigned width) {
    Wnd().UpdateBitmap(pixels.data(), width * 4);
    m_pThread->m_hWndPreview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0);
  }

  // Waits until the window shows the probes, feeding the frame meanwhile as
  // the output does: a frame that meets a busy drawing lock is dropped.
  ::testing::AssertionResult WaitForPicture(const std::vector<XWindowProbe::Probe>& probes,
                                            const std::vector<std::uint8_t>* frame = nullptr, unsigned width = 0) {
    return m_x.waitForPicture(probes, [&] {
      if (frame) Feed(*frame, width);
    });
  }

  bool WaitForMessages(size_t count) {
    return testsupport::pumpUntil([&] { return m_main.messages.size() >= count; }, 20000ms);
  }

  XWindowProbe m_x;
  RecordingWindow m_main;
  CPreviewThread* m_pThread = nullptr;
};

}  // namespace

TEST_F(PreviewWindowTest, StartsHiddenAtTheTemplateSizeAndCaption) {
  StartPreview();
  const XWindowAttributes attributes = m_x.attributes();
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 482);   // 321 dialog units
  EXPECT_EQ(attributes.height, 302);  // 186 dialog units
  EXPECT_EQ(m_x.property("_NET_WM_NAME"), "Preview");
  EXPECT_EQ(m_x.property("WM_NAME"), "Preview");
  Atom* protocols = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(m_x.display(), m_x.window(), &protocols, &count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(protocols[0], XInternAtom(m_x.display(), "WM_DELETE_WINDOW", False));
  XFree(protocols);
  // The application's icon, 48 x 48.
  const std::string icon = m_x.property("_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2 * sizeof(long));
  EXPECT_EQ(reinterpret_cast<const long*>(icon.data())[0], 48);
  EXPECT_EQ(reinterpret_cast<const long*>(icon.data())[1], 48);

  // Shown before output has ever run: the template's size, no picture.
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(m_x.waitForMapState(IsViewable));
  EXPECT_TRUE(WaitForPicture({{0, 0, kWhite}, {481, 301, kWhite}}));
}

TEST_F(PreviewWindowTest, ClientAreaAndPictureFollowTheFrameSizeAndZoom) {
  struct SizeCase {
    unsigned width, height;
    double zoom;
    int clientWidth, clientHeight;
  };
  const SizeCase cases[] = {
      {1920, 1080, 0.25, 480, 270},
      {720, 486, 0.75, 540, 364},  // 364.5 truncated
      {720, 480, 1.0, 720, 480},
  };
  StartPreview();
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.zoom);
    ApplySettings(c.width, c.height, c.zoom);
    ASSERT_TRUE(m_x.waitForSize(c.clientWidth, c.clientHeight));
    const QuadrantFrame frame(c.width, c.height);
    const int w = c.clientWidth, h = c.clientHeight;
    EXPECT_TRUE(WaitForPicture({{w / 4, h / 4, QuadrantFrame::kShown[0]},
                                {w * 3 / 4, h / 4, QuadrantFrame::kShown[1]},
                                {w / 4, h * 3 / 4, QuadrantFrame::kShown[2]},
                                {w * 3 / 4, h * 3 / 4, QuadrantFrame::kShown[3]},
                                {0, 0, QuadrantFrame::kShown[0]},
                                {w - 1, h - 1, QuadrantFrame::kShown[3]}},
                               &frame.pixels, c.width));
  }
}

TEST_F(PreviewWindowTest, ScalingInterpolatesBetweenPixels) {
  // Single-pixel black and white columns at half size: every client pixel
  // lies between two frame pixels and shows their mean.
  const unsigned width = 64, height = 16;
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (unsigned i = 0; i < width * height; ++i) std::memset(&pixels[i * 4], (i % width) % 2 ? 0xFF : 0x00, 4);
  StartPreview();
  ApplySettings(width, height, 0.5);
  ASSERT_TRUE(m_x.waitForSize(32, 8));
  ASSERT_TRUE(testsupport::pumpUntil([&] {
    Feed(pixels, width);
    const std::uint32_t pixel = m_x.pixel(10, 4);
    return pixel != kWhite && pixel != 0;  // neither the background nor the resize's black
  }, 20000ms));
  for (int x : {4, 10, 20}) {
    const std::uint32_t pixel = m_x.pixel(x, 4);
    for (int shift : {0, 8, 16}) {
      const int channel = (pixel >> shift) & 0xFF;
      EXPECT_NEAR(channel, 0x80, 2) << "x " << x;
    }
  }
}

TEST_F(PreviewWindowTest, SizesAndZoomsNeverWrittenByTheControllerAreHandledSafely) {
  struct OddCase {
    unsigned width, height;
    double zoom;
    int clientWidth, clientHeight;
  };
  const OddCase cases[] = {
      {0, 0, 1.0, 1, 1},              // no frame: a window side cannot be 0
      {720, 480, 0.0, 720, 480},      // an unusable zoom draws and maps as 1
      {720, 480, -0.5, 720, 480},
      {720, 480, std::nan(""), 720, 480},
      {100000, 8, 1.0, 32767, 8},     // beyond what a window side can be
  };
  StartPreview();
  for (const OddCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.zoom);
    ApplySettings(c.width, c.height, c.zoom);
    ASSERT_TRUE(m_x.waitForSize(c.clientWidth, c.clientHeight));
    const std::vector<std::uint8_t> frame(static_cast<size_t>(c.width) * c.height * 4 + 4, 0x40);
    Feed(frame, c.width);
    m_main.messages.clear();
    m_x.sendMotion(c.clientWidth - 1, c.clientHeight - 1);
    ASSERT_TRUE(WaitForMessages(1));
    // Every case maps at 1: the page position is the client position.
    EXPECT_EQ(m_main.messages[0].lParam, ((c.clientHeight - 1) << 16) | (c.clientWidth - 1));
  }
  // A pitch shorter than a row is refused rather than read past.
  const std::vector<std::uint8_t> shortRows(64, 0);
  ApplySettings(16, 4, 1.0);
  const std::uint64_t taken = Wnd().m_nFramesTaken;
  Wnd().UpdateBitmap(shortRows.data(), 8);
  EXPECT_EQ(Wnd().m_nFramesTaken, taken);
  EXPECT_EQ(Command(0), 0);  // still answering
}

TEST_F(PreviewWindowTest, ASharedPictureIsShownByReferenceAndLetGoOfOnceANewerOneReplacesIt) {
  constexpr unsigned kWidth = 64, kHeight = 32;
  StartPreview();
  ApplySettings(kWidth, kHeight, 1.0);
  ASSERT_TRUE(m_x.waitForSize(kWidth, kHeight));
  // A picture as the renderer hands it: pixels whose lifetime is shared.
  auto makePicture = [&](const std::vector<std::uint8_t>& content) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(content);
    RenderBuffer picture;
    picture.buffer = pixels->data();
    picture.width = kWidth;
    picture.height = kHeight;
    picture.rowSpan = kWidth * 4;
    picture.keepAlive = pixels;
    return picture;
  };
  // As the frame feed does; a put that meets the lock held is tried again.
  auto feed = [&](const RenderBuffer& picture) {
    const std::uint64_t taken = Wnd().m_nFramesTaken;
    EXPECT_TRUE(testsupport::pumpUntil([&] {
      Wnd().UpdateBitmap(picture);
      return Wnd().m_nFramesTaken > taken;
    }, 20000ms));
    m_pThread->m_hWndPreview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0);
  };
  const QuadrantFrame quadrants(kWidth, kHeight);
  RenderBuffer first = makePicture(quadrants.pixels);
  std::weak_ptr<const void> firstAlive = first.keepAlive;
  feed(first);
  // Held by the preview, not copied: the renderer's reference is not the only one.
  EXPECT_GE(firstAlive.use_count(), 2);
  first = RenderBuffer();  // the renderer moves on; the preview keeps the picture
  EXPECT_FALSE(firstAlive.expired());
  const auto repaint = [&] { m_pThread->m_hWndPreview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0); };
  EXPECT_TRUE(m_x.waitForPicture({{kWidth / 4, kHeight / 4, QuadrantFrame::kShown[0]},
                                  {kWidth * 3 / 4, kHeight * 3 / 4, QuadrantFrame::kShown[3]}},
                                 repaint));

  RenderBuffer second = makePicture(std::vector<std::uint8_t>(size_t{kWidth} * kHeight * 4, 0x40));
  feed(second);
  EXPECT_TRUE(m_x.waitForPicture({{kWidth / 2, kHeight / 2, 0x404040}}, repaint));
  // The first picture has no holder left once a paint has let go of it.
  EXPECT_TRUE(testsupport::pumpUntil([&] { return firstAlive.expired(); }, 20000ms));
  // Hiding and resizing drops the picture the preview held.
  std::weak_ptr<const void> secondAlive = second.keepAlive;
  second = RenderBuffer();
  ApplySettings(kWidth, kHeight, 1.0);
  EXPECT_TRUE(testsupport::pumpUntil([&] { return secondAlive.expired(); }, 20000ms));
}

TEST_F(PreviewWindowTest, CloseBoxHidesUntilTheNextShow) {
  StartPreview();
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(m_x.waitForMapState(IsViewable));
  m_x.sendCloseBox();
  ASSERT_TRUE(m_x.waitForMapState(IsUnmapped));
  EXPECT_TRUE(m_pThread->m_hWndPreview.isWindow());
  Command(PREVIEW_SHOW, 1);
  EXPECT_TRUE(m_x.waitForMapState(IsViewable));
  Command(PREVIEW_SHOW, 0);
  EXPECT_TRUE(m_x.waitForMapState(IsUnmapped));
  EXPECT_TRUE(m_main.messages.empty()) << Describe(m_main.messages);
}

TEST_F(PreviewWindowTest, CaptionsAreSetInUtf8) {
  struct CaptionCase {
    std::string caption;
    std::string wmName;  // the classic property: Latin-1 where it can be
    bool wmNameIsUtf8;
  };
  const CaptionCase cases[] = {
      {"Preview - Weather", "Preview - Weather", false},
      {"Preview - V\xc3\xa6ret p\xc3\xa5 \xc3\x98stlandet", "Preview - V\xe6ret p\xe5 \xd8stlandet", false},
      {"Preview - \xe6\x9d\xb1\xe4\xba\xac", "Preview - \xe6\x9d\xb1\xe4\xba\xac", true},
      {"Preview - bad \xff byte", "Preview - bad \xef\xbf\xbd byte", true},
  };
  StartPreview();
  const Atom utf8 = XInternAtom(m_x.display(), "UTF8_STRING", False);
  for (const CaptionCase& c : cases) {
    SCOPED_TRACE(c.caption);
    m_pThread->m_hWndPreview.send(platform::WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.caption.c_str()));
    Atom netType = None, type = None;
    ASSERT_TRUE(testsupport::pumpUntil([&] { return m_x.property("WM_NAME", &type) == c.wmName; }, 20000ms))
        << m_x.property("WM_NAME");
    EXPECT_EQ(type, c.wmNameIsUtf8 ? utf8 : XA_STRING);
    const std::string net = m_x.property("_NET_WM_NAME", &netType);
    EXPECT_EQ(netType, utf8);
    EXPECT_EQ(net, c.wmNameIsUtf8 ? c.wmName : c.caption);
  }
}

TEST_F(PreviewWindowTest, MouseMovesReachThePageScaledBackByTheZoom) {
  struct MoveCase {
    double zoom;
    int clientX, clientY;
    int pageX, pageY;
  };
  const MoveCase cases[] = {
      {0.25, 10, 20, 40, 80},
      {0.75, 100, 50, 133, 66},
      {1.0, 719, 479, 719, 479},
  };
  StartPreview();
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.zoom);
    m_main.messages.clear();
    ApplySettings(1920, 1080, c.zoom);
    ASSERT_TRUE(m_x.waitForSize(static_cast<int>(1920 * c.zoom), static_cast<int>(1080 * c.zoom)));
    testsupport::pumpFor(50ms);  // the window's own configure notification
    m_x.sendMotion(-3, 5);  // beyond the client area: not forwarded
    m_x.sendMotion(c.clientX, c.clientY);
    ASSERT_TRUE(WaitForMessages(1));
    testsupport::pumpFor(100ms);
    const std::vector<RecordingWindow::Message> expected = {
        {WM_FWD_MOUSE, FWD_MOUSE_MOVE, (c.pageY << 16) | c.pageX}};
    EXPECT_EQ(m_main.messages, expected) << Describe(m_main.messages);
  }
}

TEST_F(PreviewWindowTest, ButtonsForwardPressAndReleaseOfLeftAndRightOnly) {
  StartPreview();
  ApplySettings(720, 480, 1.0);
  ASSERT_TRUE(m_x.waitForSize(720, 480));
  testsupport::pumpFor(50ms);
  m_x.sendMotion(8, 8);
  for (unsigned button : {1u, 3u, 2u, 4u, 5u}) {
    m_x.sendButton(button, true);
    m_x.sendButton(button, false);
  }
  m_x.sendMotion(9, 9);  // the last message: everything before it has been handled
  ASSERT_TRUE(WaitForMessages(6));
  testsupport::pumpFor(100ms);
  const std::vector<RecordingWindow::Message> expected = {
      {WM_FWD_MOUSE, FWD_MOUSE_MOVE, (8 << 16) | 8}, {WM_FWD_MOUSE, FWD_MOUSE_DOWN, 0},
      {WM_FWD_MOUSE, FWD_MOUSE_UP, 0},               {WM_FWD_MOUSE, FWD_MOUSE_DOWN, 2},
      {WM_FWD_MOUSE, FWD_MOUSE_UP, 2},               {WM_FWD_MOUSE, FWD_MOUSE_MOVE, (9 << 16) | 9}};
  EXPECT_EQ(m_main.messages, expected) << Describe(m_main.messages);
}

TEST_F(PreviewWindowTest, KeysReachTheMainWindowAsKeyDownCharacterKeyUp) {
  struct KeyCase {
    KeySym keysym;
    unsigned state;
    std::vector<unsigned> messages;
    WPARAM downCode, character;
  };
  const KeyCase cases[] = {
      {XK_Return, 0, {WM_FWD_KEYDOWN, WM_FWD_CHAR, WM_FWD_KEYUP}, 13, 13},
      {XK_Escape, 0, {WM_FWD_KEYDOWN, WM_FWD_CHAR, WM_FWD_KEYUP}, 27, 27},
      {XK_a, ShiftMask, {WM_FWD_KEYDOWN, WM_FWD_CHAR, WM_FWD_KEYUP}, 'A', 'A'},
      {XK_a, Mod1Mask, {WM_FWD_SYSKEYDOWN, WM_FWD_SYSCHAR, WM_FWD_SYSKEYUP}, 'A', 'a'},
      {XK_Left, 0, {WM_FWD_KEYDOWN, WM_FWD_KEYUP}, 0x25, 0},
  };
  StartPreview();
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(m_x.waitForMapState(IsViewable));
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keysym);
    m_main.messages.clear();
    m_x.sendKey(c.keysym, c.state, true);
    m_x.sendKey(c.keysym, c.state, false);
    ASSERT_TRUE(WaitForMessages(c.messages.size()));
    testsupport::pumpFor(100ms);
    ASSERT_EQ(m_main.messages.size(), c.messages.size()) << Describe(m_main.messages);
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(m_main.messages[i].msg, c.messages[i]);
      const bool isChar = c.messages[i] == WM_FWD_CHAR || c.messages[i] == WM_FWD_SYSCHAR;
      EXPECT_EQ(m_main.messages[i].wParam, isChar ? c.character : c.downCode);
    }
    // The key data travels unchanged: the character carries its key-down's.
    if (c.character) EXPECT_EQ(m_main.messages[1].lParam, m_main.messages[0].lParam);
  }
  // Enter and Escape left the window open and shown.
  EXPECT_TRUE(m_pThread->m_hWndPreview.isWindow());
  EXPECT_EQ(m_x.attributes().map_state, IsViewable);
}

TEST_F(PreviewWindowTest, MessagesPostedBeforeTheThreadRunsAreHandled) {
  StartPreview({{WM_PREVIEW_COMMAND, PREVIEW_SHOW, 1}});
  EXPECT_TRUE(m_x.waitForMapState(IsViewable));
}

TEST_F(PreviewWindowTest, CloseEndsTheThreadAndRemovesTheWindow) {
  StartPreview();
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(m_x.waitForMapState(IsViewable));
  const platform::WindowHandle preview = m_pThread->m_hWndPreview;
  ClosePreview();
  EXPECT_FALSE(preview.isWindow());
  EXPECT_FALSE(preview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0));
  EXPECT_EQ(preview.send(WM_PREVIEW_COMMAND, PREVIEW_SHOW, 1), 0);
  EXPECT_TRUE(testsupport::pumpUntil([&] { return !m_x.exists(); }, 20000ms));
}

TEST_F(PreviewWindowTest, WithoutADisplayTheWindowStillAnswersAndEnds) {
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":nowhere", 1);
  m_pThread = new CPreviewThread(m_main.handle());
  ASSERT_TRUE(m_pThread->CreateThread());
  m_pThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);  // the window has been made, or tried
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(Wnd().XWindow(), 0u);
  ApplySettings(64, 32, 0.5);
  m_pThread->m_hWndPreview.send(platform::WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Preview - nowhere"));
  // Frames are still taken for snapshots.
  const std::vector<std::uint8_t> frame(64 * 32 * 4, 0x80);
  Wnd().m_bCopyPreview = 1;
  Wnd().UpdateBitmap(frame.data(), 64 * 4);
  EXPECT_EQ(Wnd().m_bCopyPreview, 0);
  ClosePreview();
}
