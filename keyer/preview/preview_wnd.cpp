#include "keyer/preview/preview_wnd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <glib.h>
#include <xcb/xcb.h>

#include "keyer/app/keyer_messages.h"
#include "keyer/preview/preview_frame_mailbox.h"
#include "keyer/preview/preview_keyboard.h"
#include "keyer/preview/preview_snapshot.h"
#include "keyer/preview/preview_surface.h"
#include "platform/debug_output.h"
#include "platform/dialog_units.h"
#include "platform/resources.h"

using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

namespace {

// Window messages that the preview makes of its X events.
constexpr unsigned WM_PAINT = 0x000F;
constexpr unsigned WM_MOUSEMOVE = 0x0200;
constexpr unsigned WM_LBUTTONDOWN = 0x0201;
constexpr unsigned WM_LBUTTONUP = 0x0202;
constexpr unsigned WM_RBUTTONDOWN = 0x0204;
constexpr unsigned WM_RBUTTONUP = 0x0205;

// Template 131.
constexpr const char kCaption[] = "Preview";
constexpr int kTemplateWidthDlu = 321;
constexpr int kTemplateHeightDlu = 186;
constexpr const char kIcon[] = "icons/halvorn.png";  // the application's icon

// The web view's button codes.
constexpr LPARAM kLeftButton = 0;
constexpr LPARAM kRightButton = 2;
constexpr std::uint8_t kXLeftButton = 1;
constexpr std::uint8_t kXRightButton = 3;

constexpr WPARAM kEnter = 13;
constexpr WPARAM kEscape = 27;

// The keyboard messages the preview forwards, and the numbers they travel under.
struct ForwardedKey {
  unsigned msg;
  unsigned forwarded;
};
constexpr ForwardedKey kForwardedKeys[] = {
    {platform::WM_KEYDOWN, WM_FWD_KEYDOWN},         {platform::WM_KEYUP, WM_FWD_KEYUP},
    {platform::WM_CHAR, WM_FWD_CHAR},               {platform::WM_DEADCHAR, WM_FWD_DEADCHAR},
    {platform::WM_SYSKEYDOWN, WM_FWD_SYSKEYDOWN},   {platform::WM_SYSKEYUP, WM_FWD_SYSKEYUP},
    {platform::WM_SYSCHAR, WM_FWD_SYSCHAR},         {platform::WM_SYSDEADCHAR, WM_FWD_SYSDEADCHAR},
    {platform::WM_IME_CHAR, WM_FWD_IME_CHAR},       {platform::WM_IME_KEYDOWN, WM_FWD_IME_KEYDOWN},
    {platform::WM_IME_KEYUP, WM_FWD_IME_KEYUP},
};

LPARAM MakeLParam(int low, int high) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}

// A zoom the controller never writes (zero, negative, not a number) draws and
// maps as 1.
double UsableZoom(double zoom) { return std::isfinite(zoom) && zoom > 0 ? zoom : 1.0; }

// A client side: the frame side times the zoom, truncated toward zero.
int ClientSide(unsigned frameSide, double zoom) {
  const double side = std::trunc(static_cast<double>(frameSide) * zoom);
  return side >= 32767 ? 32767 : static_cast<int>(side);
}

}  // namespace

struct CPreviewWnd::Private {
  explicit Private(GMainContext* context) : context(g_main_context_ref(context)) {}
  ~Private() { g_main_context_unref(context); }

  GMainContext* context;
  preview::CPreviewSurface surface;
  preview::CPreviewKeyboard keyboard;
  GSource* xSource = nullptr;
  GSource* paintSource = nullptr;
  bool invalid = false;    // the window waits for a paint
  bool destroyed = false;
  int clientWidth = 0;     // the window's own size, from its configure notifications
  int clientHeight = 0;

  // The newest frame and the render target: the controller's thread puts
  // frames, the preview thread sizes, draws and releases under its lock.
  PreviewFrameMailbox frames;

  // The X connection as a source of the preview thread's main context.
  struct XSource {
    GSource base;
    CPreviewWnd* window;
    gpointer tag;
  };
  static gboolean Prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    auto* self = reinterpret_cast<XSource*>(source);
    self->window->m_p->surface.Flush();
    return self->window->m_p->surface.PeekQueued();
  }
  static gboolean Check(GSource* source) {
    auto* self = reinterpret_cast<XSource*>(source);
    return self->window->m_p->surface.PeekQueued() ||
           (g_source_query_unix_fd(source, self->tag) & (G_IO_IN | G_IO_HUP | G_IO_ERR));
  }
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<XSource*>(source);
    self->window->PumpXEvents();
    return self->window->m_p->xSource ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static GSourceFuncs s_xSourceFuncs;

  void DropSource(GSource** source) {
    if (!*source) return;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
};

GSourceFuncs CPreviewWnd::Private::s_xSourceFuncs = {&CPreviewWnd::Private::Prepare, &CPreviewWnd::Private::Check,
                                                     &CPreviewWnd::Private::Dispatch, nullptr, nullptr, nullptr};

CPreviewWnd::CPreviewWnd(GMainContext* context)
    : platform::MessageWindow(context), m_p(std::make_unique<Private>(context)) {}

CPreviewWnd::~CPreviewWnd() {
  closeMessageQueue();
  m_p->DropSource(&m_p->paintSource);
  m_p->DropSource(&m_p->xSource);
}

void CPreviewWnd::Create() {
  adoptCurrentThread();
  const int width = platform::dluToPixelsX(kTemplateWidthDlu);
  const int height = platform::dluToPixelsY(kTemplateHeightDlu);
  m_p->clientWidth = width;
  m_p->clientHeight = height;
  if (!m_p->surface.Create(kCaption, width, height)) return;
  m_p->surface.SetIcon(platform::resourcePath(kIcon));
  m_p->keyboard.LoadKeymap(m_p->surface.Connection());

  GSource* source = g_source_new(&Private::s_xSourceFuncs, sizeof(Private::XSource));
  auto* xSource = reinterpret_cast<Private::XSource*>(source);
  xSource->window = this;
  xSource->tag = g_source_add_unix_fd(source, m_p->surface.FileDescriptor(),
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_attach(source, m_p->context);
  m_p->xSource = source;
}

bool CPreviewWnd::IsDestroyed() const { return m_p->destroyed; }

std::uint32_t CPreviewWnd::XWindow() const { return m_p->surface.Window(); }

// ---- Message routing ----

LRESULT CPreviewWnd::windowProc(unsigned msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case platform::WM_CHAR:
      return 0;  // default processing only
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown();
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp();
      return 0;
    case WM_RBUTTONUP:
      OnRButtonUp();
      return 0;
    case WM_RBUTTONDOWN:
      OnRButtonDown();
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(lParam);
      return 0;
    case WM_PREVIEW_CLOSE:
      OnClosePreview();
      return 0;
    case WM_PREVIEW_COMMAND:
      return OnPreviewCommand(wParam, lParam);
    case WM_PREVIEW_SNAPSHOT:
      return OnCopyPreview(lParam);
    case platform::WM_SETTEXT:
      OnSetText(reinterpret_cast<const char*>(lParam));
      return 1;
    default:
      return 0;
  }
}

LRESULT CPreviewWnd::OnPreviewCommand(WPARAM code, LPARAM argument) {
  switch (code) {
    case PREVIEW_SHOW:
      m_p->surface.Show(argument != 0);
      break;
    case PREVIEW_RESIZE:
      CreateDrawingResources();
      break;
    case PREVIEW_REPAINT:
      if (argument) m_p->surface.ClearWindow();
      Invalidate();
      break;
    default:
      break;
  }
  return 0;
}

void CPreviewWnd::OnSetText(const char* caption) {
  gchar* valid = g_utf8_make_valid(caption ? caption : "", -1);
  m_p->surface.SetCaption(valid);
  g_free(valid);
}

void CPreviewWnd::OnClosePreview() {
  {
    auto guard = m_p->frames.hold();
    m_p->frames.slot().ready = false;
    ReleaseDrawingResources();
  }
  m_p->DropSource(&m_p->paintSource);
  m_p->DropSource(&m_p->xSource);
  m_p->surface.Destroy();
  closeMessageQueue();  // later posts are refused; queued snapshots are freed
  m_p->destroyed = true;
}

// ---- Drawing ----

void CPreviewWnd::CreateDrawingResources() {
  auto guard = m_p->frames.hold();  // never long: the controller waits in its send meanwhile
  PreviewFrameMailbox::Slot& slot = m_p->frames.slot();
  slot.ready = false;
  const unsigned width = m_nWidth;
  const unsigned height = m_nHeight;
  const double zoom = UsableZoom(m_dZoom);
  const int clientWidth = ClientSide(width, zoom);
  const int clientHeight = ClientSide(height, zoom);
  m_p->surface.ResizeClient(clientWidth, clientHeight);
  ReleaseDrawingResources();
  slot.width = width;
  slot.height = height;
  slot.zoom = zoom;
  if (m_p->surface.CreateTarget(clientWidth, clientHeight)) {
    slot.hasTarget = true;
    // Black until the first frame arrives; without memory now, the first frame fills it.
    slot.makeBlackFrame();
  }
  slot.ready = true;
  guard.unlock();
  Invalidate();
}

void CPreviewWnd::ReleaseDrawingResources() {
  m_p->surface.ReleaseTarget();
  m_p->frames.slot().hasTarget = false;
  m_p->frames.slot().clear();
}

void CPreviewWnd::UpdateBitmap(const unsigned char* pixels, unsigned pitch) {
  if (!pixels) {
    ++m_nFramesOffered;
    return;
  }
  // Valid only during the call: the mailbox copies it.
  constexpr unsigned kMaxSide = static_cast<unsigned>(std::numeric_limits<int>::max() / 4);
  RenderBuffer frame;
  frame.buffer = const_cast<unsigned char*>(pixels);
  frame.width = static_cast<int>(std::min<unsigned>(m_nWidth, kMaxSide));
  frame.height = static_cast<int>(std::min<unsigned>(m_nHeight, kMaxSide));
  frame.rowSpan = static_cast<int>(std::min<unsigned>(pitch, static_cast<unsigned>(std::numeric_limits<int>::max())));
  UpdateBitmap(frame);
}

void CPreviewWnd::UpdateBitmap(const RenderBuffer& picture) {
  ++m_nFramesOffered;
  if (!picture.buffer) return;
  using PutResult = PreviewFrameMailbox::PutResult;
  // Busy: this frame does not reach the preview.
  switch (m_p->frames.put(picture)) {
    case PutResult::Taken:
      ++m_nFramesTaken;
      [[fallthrough]];
    case PutResult::NoPixels:
      if (m_bCopyPreview) TakeSnapshot(picture.buffer, static_cast<unsigned>(picture.rowSpan));
      break;
    case PutResult::ShortRows:
      platform::debugOutput("CPreviewWnd::UpdateBitmap pitch shorter than a row, frame dropped\n");
      break;
    case PutResult::Busy:
    case PutResult::NotReady:
      break;
  }
}

void CPreviewWnd::Invalidate() {
  m_p->invalid = true;
  SchedulePaint(0);
}

void CPreviewWnd::SchedulePaint(unsigned delayMs) {
  if (m_p->paintSource || m_p->destroyed) return;
  // Painting waits until the queued messages are handled, as a paint message would.
  GSource* source = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<CPreviewWnd*>(data);
        g_source_unref(self->m_p->paintSource);
        self->m_p->paintSource = nullptr;
        if (self->m_p->invalid) self->windowProc(WM_PAINT, 0, 0);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, m_p->context);
  m_p->paintSource = source;
}

void CPreviewWnd::OnPaint() {
  // The newest frame is taken by reference under the lock and scaled after
  // it, so that the controller's thread can put the next frame meanwhile.
  // The surface is this thread's alone.
  RenderBuffer frame;
  bool draw;
  double zoom;
  int width, height;
  // Declared before the lock, so that the pictures are let go of after it.
  std::vector<RenderBuffer> retired;
  {
    auto guard = m_p->frames.tryHold();
    if (!guard.owns_lock()) {
      SchedulePaint(1);  // still invalid: painted again in a moment
      return;
    }
    retired = m_p->frames.takeRetired();
    const PreviewFrameMailbox::Slot& slot = m_p->frames.slot();
    draw = slot.ready && m_p->surface.HasTarget() && m_p->surface.IsMapped();
    if (draw) frame = slot.frame;
    zoom = slot.zoom;
    // Only the part both the frame and the slot's size hold.
    width = std::min(frame.width, static_cast<int>(std::min<unsigned>(slot.width, 32767)));
    height = std::min(frame.height, static_cast<int>(std::min<unsigned>(slot.height, 32767)));
    // Not ready, or hidden: nothing is drawn (the window shows its white background)
    // and the window counts as painted, so that it does not ask again and again.
    m_p->invalid = false;
  }
  if (!draw) return;
  m_p->surface.DrawFrame(frame.buffer, frame.buffer ? width : 0, height, frame.rowSpan, zoom, frame.clearRows);
  m_p->surface.Present();
  ++m_nFramesPainted;
}

// ---- Snapshots ----

void CPreviewWnd::TakeSnapshot(const unsigned char* pixels, unsigned pitch) {
  platform::debugOutput("CPreviewWnd::UpdateBitmap m_bCopyPreview");
  const unsigned width = m_nWidth;
  const unsigned height = m_nHeight;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  auto snapshot = std::unique_ptr<PreviewSnapshot>(new (std::nothrow) PreviewSnapshot);
  if (snapshot) snapshot->pixels.reset(new (std::nothrow) std::uint8_t[rowBytes * height]);
  if (!snapshot || !snapshot->pixels) {
    // The request stays pending and is answered from a later frame.
    platform::debugOutput("CPreviewWnd::UpdateBitmap no memory for the snapshot");
    return;
  }
  m_bCopyPreview = 0;
  snapshot->width = width;
  snapshot->height = height;
  snapshot->connection = m_nSnapshotConnection;
  platform::debugOutput("CPreviewWnd::UpdateBitmap Copy");
  for (unsigned y = 0; y < height; ++y)
    std::memcpy(snapshot->pixels.get() + rowBytes * y, pixels + static_cast<size_t>(pitch) * y, rowBytes);
  handle().postRecord(WM_PREVIEW_SNAPSHOT, 0, std::move(snapshot));
  platform::debugOutput("CPreviewWnd::UpdateBitmap PostMessage");
}

LRESULT CPreviewWnd::OnCopyPreview(LPARAM lParam) {
  std::unique_ptr<PreviewSnapshot> snapshot(reinterpret_cast<PreviewSnapshot*>(lParam));
  platform::debugOutput("CPreviewWnd::OnCopyPreview");
  if (!snapshot) return 0;
  // A frame that cannot be encoded still gets its reply, with empty data.
  const std::vector<std::uint8_t> png = preview::EncodeSnapshotPng(*snapshot);
  const std::uint64_t connection = snapshot->connection;
  snapshot.reset();
  std::string reply;
  try {
    reply = preview::BuildPreviewImageReply(png);
  } catch (const std::bad_alloc&) {
    platform::debugOutput("CPreviewWnd::OnCopyPreview no memory for the reply");
    return 0;
  }
  platform::debugOutput(reply);
  if (m_replySink) m_replySink(reply, connection);
  return 0;
}

// ---- Input ----

bool CPreviewWnd::PreTranslateMessage(unsigned msg, WPARAM wParam, LPARAM lParam) {
  for (const ForwardedKey& key : kForwardedKeys) {
    if (key.msg != msg) continue;
    m_hWndMain.post(key.forwarded, wParam, lParam);
    if (wParam == kEnter || wParam == kEscape) {
      // The key-down is consumed here, so no character would be made of it:
      // the page gets key-down, character and key-up all the same, and the
      // window never takes Enter or Escape as a command to close.
      if (msg == platform::WM_KEYDOWN) m_hWndMain.post(WM_FWD_CHAR, wParam, lParam);
      return true;
    }
    return false;
  }
  return false;
}

void CPreviewWnd::OnMouseMove(LPARAM lParam) {
  const int x = static_cast<std::int16_t>(lParam & 0xFFFF);
  const int y = static_cast<std::int16_t>((lParam >> 16) & 0xFFFF);
  const double zoom = UsableZoom(m_dZoom);
  const int pageX = static_cast<int>(std::trunc(x / zoom));
  const int pageY = static_cast<int>(std::trunc(y / zoom));
  m_hWndMain.post(WM_FWD_MOUSE, FWD_MOUSE_MOVE, MakeLParam(pageX, pageY));
}

void CPreviewWnd::OnLButtonDown() { m_hWndMain.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, kLeftButton); }
void CPreviewWnd::OnLButtonUp() { m_hWndMain.post(WM_FWD_MOUSE, FWD_MOUSE_UP, kLeftButton); }
void CPreviewWnd::OnRButtonDown() { m_hWndMain.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, kRightButton); }
void CPreviewWnd::OnRButtonUp() { m_hWndMain.post(WM_FWD_MOUSE, FWD_MOUSE_UP, kRightButton); }

// ---- X events ----

void CPreviewWnd::PumpXEvents() {
  while (xcb_generic_event_t* event = m_p->surface.NextEvent()) {
    OnXEvent(event);
    std::free(event);
    if (m_p->destroyed) return;
  }
  if (xcb_connection_has_error(m_p->surface.Connection())) {
    // The display has gone: the window keeps handling its messages without it.
    platform::debugOutput("CPreviewWnd: the X connection has failed, the preview draws nothing\n");
    {
      auto guard = m_p->frames.hold();
      ReleaseDrawingResources();
      m_p->surface.Destroy();
    }
    g_source_unref(m_p->xSource);  // the dispatch ends the source itself
    m_p->xSource = nullptr;
  }
}

void CPreviewWnd::OnXEvent(const void* raw) {
  const auto* event = static_cast<const xcb_generic_event_t*>(raw);
  switch (event->response_type & 0x7F) {
    case XCB_EXPOSE:
      if (reinterpret_cast<const xcb_expose_event_t*>(event)->count == 0) Invalidate();
      break;
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      OnXKey(key->detail, key->state, (event->response_type & 0x7F) == XCB_KEY_PRESS);
      break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
      const bool press = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
      unsigned msg = 0;
      if (button->detail == kXLeftButton) msg = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      if (button->detail == kXRightButton) msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
      // The middle button and the wheel are not forwarded.
      const LPARAM position = MakeLParam(button->event_x, button->event_y);
      if (msg && !PreTranslateMessage(msg, 0, position)) windowProc(msg, 0, position);
      break;
    }
    case XCB_MOTION_NOTIFY: {
      const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
      // Moves in the client area only; a held button keeps reporting them
      // beyond it, where they have no place on the page.
      if (motion->event_x < 0 || motion->event_y < 0 || motion->event_x >= m_p->clientWidth ||
          motion->event_y >= m_p->clientHeight)
        break;
      const LPARAM position = MakeLParam(motion->event_x, motion->event_y);
      if (!PreTranslateMessage(WM_MOUSEMOVE, 0, position)) windowProc(WM_MOUSEMOVE, 0, position);
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      m_p->clientWidth = configure->width;
      m_p->clientHeight = configure->height;
      break;
    }
    case XCB_MAP_NOTIFY:
      m_p->surface.SetMapped(true);
      break;
    case XCB_UNMAP_NOTIFY:
      m_p->surface.SetMapped(false);
      break;
    case XCB_CLIENT_MESSAGE:
      // The close box hides the window; the Show Preview setting stays as it is.
      if (m_p->surface.IsDeleteWindow(reinterpret_cast<const xcb_client_message_event_t*>(event)))
        m_p->surface.Show(false);
      break;
    case XCB_MAPPING_NOTIFY:
      if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD)
        m_p->keyboard.LoadKeymap(m_p->surface.Connection());
      break;
    case XCB_FOCUS_OUT:
      m_p->keyboard.ReleaseAll();
      break;
    default:
      break;
  }
}

void CPreviewWnd::OnXKey(std::uint8_t key, std::uint16_t state, bool press) {
  const preview::KeyMessage message = m_p->keyboard.KeyMessageFor(key, state, press);
  if (PreTranslateMessage(message.msg, message.wParam, message.lParam)) return;
  if (press) {
    // The character messages a translated key-down makes, in order after it.
    const preview::CharMessages chars = m_p->keyboard.CharMessagesFor(key, state, message.lParam);
    for (int i = 0; i < chars.count; ++i) {
      const preview::KeyMessage& c = chars.messages[i];
      if (!PreTranslateMessage(c.msg, c.wParam, c.lParam)) windowProc(c.msg, c.wParam, c.lParam);
    }
  }
  windowProc(message.msg, message.wParam, message.lParam);
}
