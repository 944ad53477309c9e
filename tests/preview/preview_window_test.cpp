// The preview window on its own thread, looked at and driven through the X
// server: its template, sizes and picture, captions, close box, forwarded
// input and the end of its thread.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_messages.h"
#include "keyer/preview/preview_thread.h"
#include "platform/preview_ended_event.h"
#include "tests/support/main_loop.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/keysym.h>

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

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

constexpr std::uint32_t kWhite = 0xFFFFFF;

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
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(m_display, nullptr);
    XSetErrorHandler(IgnoreXError);
    platform::createPreviewEndedEvent();
  }

  void TearDown() override {
    if (m_pThread) ClosePreview();
    platform::closePreviewEndedEvent();
    if (m_display) XCloseDisplay(m_display);
  }

  // Starts the preview thread and waits until its window exists; the messages
  // of `before` are posted before the thread runs.
  void StartPreview(const std::vector<RecordingWindow::Message>& before = {}) {
    m_pThread = new CPreviewThread(m_main.handle());
    for (const auto& m : before) m_pThread->m_hWndPreview.post(m.msg, m.wParam, m.lParam);
    ASSERT_TRUE(m_pThread->CreateThread());
    m_pThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);  // does nothing, once the window is made
    m_window = m_pThread->m_wndPreview.XWindow();
    ASSERT_NE(m_window, 0u);
    // Redirected, the window keeps its own picture whatever other windows
    // of parallel tests lie over it.
    XCompositeRedirectWindow(m_display, m_window, CompositeRedirectAutomatic);
    XSync(m_display, False);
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

  XWindowAttributes Attributes() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_display, m_window, &attributes);
    return attributes;
  }
  bool WaitForSize(int width, int height) {
    return testsupport::pumpUntil([&] {
      const XWindowAttributes a = Attributes();
      return a.width == width && a.height == height;
    }, 20000ms);
  }
  bool WaitForMapState(int state) {
    return testsupport::pumpUntil([&] { return Attributes().map_state == state; }, 20000ms);
  }

  std::uint32_t Pixel(int x, int y) {
    XImage* image = XGetImage(m_display, m_window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const std::uint32_t pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }
  struct Probe {
    int x, y;
    std::uint32_t colour;
  };
  // Waits until the window shows every probe's colour, feeding the frame (if
  // any) meanwhile as the output does: a frame that meets a busy drawing lock
  // is dropped. On time-out, reports the first probe that differs.
  ::testing::AssertionResult WaitForPicture(const std::vector<Probe>& probes,
                                            const std::vector<std::uint8_t>* frame = nullptr, unsigned width = 0) {
    const bool shown = testsupport::pumpUntil([&] {
      if (frame) Feed(*frame, width);
      for (const Probe& p : probes)
        if (Pixel(p.x, p.y) != p.colour) return false;
      return true;
    }, 20000ms);
    if (shown) return ::testing::AssertionSuccess();
    for (const Probe& p : probes)
      if (Pixel(p.x, p.y) != p.colour)
        return ::testing::AssertionFailure() << "pixel (" << p.x << ", " << p.y << ") is " << std::hex << Pixel(p.x, p.y)
                                             << ", expected " << p.colour;
    return ::testing::AssertionFailure() << "picture came only late";
  }

  std::string Property(const char* name, Atom* type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(m_display, m_window, XInternAtom(m_display, name, False), 0, 65536, False, AnyPropertyType,
                       &actualType, &format, &count, &after, &data);
    // Xlib hands 32-bit items as longs.
    const size_t itemBytes = format == 32 ? sizeof(long) : format / 8;
    std::string value(data ? reinterpret_cast<char*>(data) : "", count * itemBytes);
    if (data) XFree(data);
    if (type) *type = actualType;
    return value;
  }

  // Synthetic input, delivered to the preview window as the server would.
  void SendKey(KeySym keysym, unsigned state, bool press) {
    XKeyEvent key{};
    key.type = press ? KeyPress : KeyRelease;
    key.display = m_display;
    key.window = m_window;
    key.root = DefaultRootWindow(m_display);
    key.state = state;
    key.keycode = XKeysymToKeycode(m_display, keysym);
    key.same_screen = True;
    XSendEvent(m_display, m_window, False, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&key));
    XFlush(m_display);
  }
  void SendMotion(int x, int y) {
    XMotionEvent motion{};
    motion.type = MotionNotify;
    motion.display = m_display;
    motion.window = m_window;
    motion.root = DefaultRootWindow(m_display);
    motion.x = x;
    motion.y = y;
    motion.same_screen = True;
    XSendEvent(m_display, m_window, False, PointerMotionMask, reinterpret_cast<XEvent*>(&motion));
    XFlush(m_display);
  }
  void SendButton(unsigned button, bool press) {
    XButtonEvent event{};
    event.type = press ? ButtonPress : ButtonRelease;
    event.display = m_display;
    event.window = m_window;
    event.root = DefaultRootWindow(m_display);
    event.button = button;
    event.x = 8;
    event.y = 8;
    event.same_screen = True;
    XSendEvent(m_display, m_window, False, press ? ButtonPressMask : ButtonReleaseMask, reinterpret_cast<XEvent*>(&event));
    XFlush(m_display);
  }
  void SendCloseBox() {
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = m_window;
    message.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    message.format = 32;
    message.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    message.data.l[1] = CurrentTime;
    XSendEvent(m_display, m_window, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
    XFlush(m_display);
  }

  bool WaitForMessages(size_t count) {
    return testsupport::pumpUntil([&] { return m_main.messages.size() >= count; }, 20000ms);
  }

  Display* m_display = nullptr;
  RecordingWindow m_main;
  CPreviewThread* m_pThread = nullptr;
  Window m_window = 0;
};

}  // namespace

TEST_F(PreviewWindowTest, StartsHiddenAtTheTemplateSizeAndCaption) {
  StartPreview();
  const XWindowAttributes attributes = Attributes();
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 482);   // 321 dialog units
  EXPECT_EQ(attributes.height, 302);  // 186 dialog units
  EXPECT_EQ(Property("_NET_WM_NAME", nullptr), "Preview");
  EXPECT_EQ(Property("WM_NAME", nullptr), "Preview");
  Atom* protocols = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(m_display, m_window, &protocols, &count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(protocols[0], XInternAtom(m_display, "WM_DELETE_WINDOW", False));
  XFree(protocols);
  // The application's icon, 48 x 48.
  const std::string icon = Property("_NET_WM_ICON", nullptr);
  ASSERT_GE(icon.size(), 2 * sizeof(long));
  EXPECT_EQ(reinterpret_cast<const long*>(icon.data())[0], 48);
  EXPECT_EQ(reinterpret_cast<const long*>(icon.data())[1], 48);

  // Shown before output has ever run: the template's size, no picture.
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(WaitForMapState(IsViewable));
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
    ASSERT_TRUE(WaitForSize(c.clientWidth, c.clientHeight));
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
  ASSERT_TRUE(WaitForSize(32, 8));
  ASSERT_TRUE(testsupport::pumpUntil([&] {
    Feed(pixels, width);
    const std::uint32_t pixel = Pixel(10, 4);
    return pixel != kWhite && pixel != 0;  // neither the background nor the resize's black
  }, 20000ms));
  for (int x : {4, 10, 20}) {
    const std::uint32_t pixel = Pixel(x, 4);
    for (int shift : {0, 8, 16}) {
      const int channel = (pixel >> shift) & 0xFF;
      EXPECT_NEAR(channel, 0x80, 2) << "x " << x;
    }
  }
}

TEST_F(PreviewWindowTest, CloseBoxHidesUntilTheNextShow) {
  StartPreview();
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(WaitForMapState(IsViewable));
  SendCloseBox();
  ASSERT_TRUE(WaitForMapState(IsUnmapped));
  EXPECT_TRUE(m_pThread->m_hWndPreview.isWindow());
  Command(PREVIEW_SHOW, 1);
  EXPECT_TRUE(WaitForMapState(IsViewable));
  Command(PREVIEW_SHOW, 0);
  EXPECT_TRUE(WaitForMapState(IsUnmapped));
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
  const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
  for (const CaptionCase& c : cases) {
    SCOPED_TRACE(c.caption);
    m_pThread->m_hWndPreview.send(platform::WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.caption.c_str()));
    Atom netType = None, type = None;
    ASSERT_TRUE(testsupport::pumpUntil([&] { return Property("WM_NAME", &type) == c.wmName; }, 20000ms))
        << Property("WM_NAME", nullptr);
    EXPECT_EQ(type, c.wmNameIsUtf8 ? utf8 : XA_STRING);
    const std::string net = Property("_NET_WM_NAME", &netType);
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
    ASSERT_TRUE(WaitForSize(static_cast<int>(1920 * c.zoom), static_cast<int>(1080 * c.zoom)));
    testsupport::pumpFor(50ms);  // the window's own configure notification
    SendMotion(-3, 5);  // beyond the client area: not forwarded
    SendMotion(c.clientX, c.clientY);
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
  ASSERT_TRUE(WaitForSize(720, 480));
  testsupport::pumpFor(50ms);
  SendMotion(8, 8);
  for (unsigned button : {1u, 3u, 2u, 4u, 5u}) {
    SendButton(button, true);
    SendButton(button, false);
  }
  SendMotion(9, 9);  // the last message: everything before it has been handled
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
  ASSERT_TRUE(WaitForMapState(IsViewable));
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keysym);
    m_main.messages.clear();
    SendKey(c.keysym, c.state, true);
    SendKey(c.keysym, c.state, false);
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
  EXPECT_EQ(Attributes().map_state, IsViewable);
}

TEST_F(PreviewWindowTest, MessagesPostedBeforeTheThreadRunsAreHandled) {
  StartPreview({{WM_PREVIEW_COMMAND, PREVIEW_SHOW, 1}});
  EXPECT_TRUE(WaitForMapState(IsViewable));
}

TEST_F(PreviewWindowTest, CloseEndsTheThreadAndRemovesTheWindow) {
  StartPreview();
  Command(PREVIEW_SHOW, 1);
  ASSERT_TRUE(WaitForMapState(IsViewable));
  const platform::WindowHandle preview = m_pThread->m_hWndPreview;
  ClosePreview();
  EXPECT_FALSE(preview.isWindow());
  EXPECT_FALSE(preview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0));
  EXPECT_EQ(preview.send(WM_PREVIEW_COMMAND, PREVIEW_SHOW, 1), 0);
  XWindowAttributes attributes{};
  EXPECT_TRUE(testsupport::pumpUntil([&] { return !XGetWindowAttributes(m_display, m_window, &attributes); }, 20000ms));
}
