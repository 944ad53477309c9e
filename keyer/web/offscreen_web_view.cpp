#include "keyer/web/offscreen_web_view.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "keyer/web/offscreen_web_core.h"
#include "keyer/web/page_clock.h"
#include "keyer/web/view_snapshot.h"
#include "platform/debug_output.h"
#include "platform/thread_priority.h"

namespace {

// Where the off-screen window's GDK window keeps its view.
constexpr char kViewKey[] = "korvane-web-view";

// Pictures larger than this on a side are not made (the engine's surfaces stop at 32767).
constexpr int kMaxViewSide = 16384;

guint32 eventTime() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

OffscreenWebView* viewOf(GdkWindow* window) {
  for (GdkWindow* w = window; w; w = gdk_window_get_parent(w))
    if (void* view = g_object_get_data(G_OBJECT(w), kViewKey)) return static_cast<OffscreenWebView*>(view);
  return nullptr;
}

// Every region of the off-screen window that would be repainted: the page has
// changed there. Nothing is painted into the window itself (at 1920 x 1080 that
// painting costs the X server up to 78% of a core, measured); the change asks
// for a snapshot instead.
void onInvalidate(GdkWindow* window, cairo_region_t* region) {
  if (!cairo_region_is_empty(region))
    if (OffscreenWebView* view = viewOf(window)) view->onDamage();
  cairo_region_subtract(region, region);
}

void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<OffscreenWebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    const char* uri = webkit_web_view_get_uri(webView);
    view->queueCallback(OffscreenWebView::CallbackKind::NavigationStarted, uri ? uri : "");
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    view->onPageCommitted();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    view->queueCallback(OffscreenWebView::CallbackKind::LoadingFinished, std::string());
  }
}

void onTitleChanged(WebKitWebView* webView, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(webView);
  static_cast<OffscreenWebView*>(data)->queueCallback(OffscreenWebView::CallbackKind::TitleReceived,
                                                      title ? title : "");
}

// A failed load is reported nowhere but the debug output; the engine's error
// page is not shown, so nothing of it goes on air.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  platform::debugPrintf("Page load failed: %s (%s)\n", uri ? uri : "", error ? error->message : "");
  return TRUE;
}

gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  return static_cast<OffscreenWebView*>(data)->authenticate(request);
}

// A page's alert, confirm or prompt would otherwise draw a dialog into the
// keyed picture and stop the page's script until someone answers it, which no
// one can: it is answered at once (confirm: no; prompt: no text; leaving the
// page: yes).
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const char* message = webkit_script_dialog_get_message(dialog);
  platform::debugPrintf("Page dialog: %s\n", message ? message : "");
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

// The engine's own context menu would open on the operator's screen; a page's
// contextmenu handler still sees the right click.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "ended";
  static_cast<OffscreenWebView*>(data)->onWebProcessTerminated(why);
}

struct SnapshotRequest {
  OffscreenWebView* view;
  GCancellable* cancellable;
  std::uint64_t sequence;
  std::int64_t pageTimeUs;
};

void onSnapshotReady(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A destroyed view cancelled its requests before it went: nothing of it may be touched.
  const bool cancelled = g_cancellable_is_cancelled(request->cancellable);
  g_object_unref(request->cancellable);
  if (!cancelled)
    request->view->onSnapshot(surface, request->sequence, request->pageTimeUs, error ? error->message : nullptr);
  else if (surface) cairo_surface_destroy(surface);
  if (error) g_error_free(error);
}

GdkDevice* pointerDevice() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkDevice* keyboardDevice() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_keyboard(seat) : nullptr;
}

// The X key code of a key value on the display's keyboard map, for key events
// whose message carries no scan code.
unsigned keycodeOnDisplay(unsigned keyval) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  unsigned keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &count) &&
      count > 0)
    keycode = keys[0].keycode;
  g_free(keys);
  return keycode;
}

unsigned buttonMask(unsigned gdkButton) {
  switch (gdkButton) {
    case 1: return GDK_BUTTON1_MASK;
    case 2: return GDK_BUTTON2_MASK;
    case 3: return GDK_BUTTON3_MASK;
    default: return 0;
  }
}

// The web view's button codes 0, 1, 2 (left, middle, right) are GDK's 1, 2, 3.
unsigned gdkButtonOf(MouseButton button) {
  switch (button) {
    case LEFT_MOUSE_BTN: return 1;
    case MIDDLE_MOUSE_BTN: return 2;
    case RIGHT_MOUSE_BTN: return 3;
  }
  return 0;
}

bool isFullPicture(cairo_surface_t* surface, int width, int height) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  double scaleX = 1, scaleY = 1;
  cairo_surface_get_device_scale(surface, &scaleX, &scaleY);
  return cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 &&
         cairo_image_surface_get_width(surface) == width && cairo_image_surface_get_height(surface) == height &&
         scaleX == 1 && scaleY == 1;
}

}  // namespace

OffscreenWebView::OffscreenWebView(OffscreenWebCore& core, std::uint64_t serial, int width, int height)
    : m_core(core), m_serial(serial), m_width(width), m_height(height), m_keys(&keycodeOnDisplay) {}

OffscreenWebView::~OffscreenWebView() {
  if (m_blank) cairo_surface_destroy(m_blank);
  if (m_cancellable) g_object_unref(m_cancellable);
  if (m_content) g_object_unref(m_content);
}

OffscreenWebView* OffscreenWebView::create(OffscreenWebCore& core, std::uint64_t serial, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxViewSide || height > kMaxViewSide) {
    platform::debugPrintf("createWebView: no view of %d x %d\n", width, height);
    return nullptr;
  }
  auto* view = new OffscreenWebView(core, serial, width, height);
  bool built = false;
  {
    // The engine may start the page's process with the view (see loadURL).
    platform::BackgroundPriorityScope background;
    built = view->build();
  }
  if (!built) {
    view->destroy();
    return nullptr;
  }
  return view;
}

bool OffscreenWebView::build() {
  m_cancellable = g_cancellable_new();
  m_blank = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_width, m_height);
  if (cairo_surface_status(m_blank) != CAIRO_STATUS_SUCCESS) return false;
  m_buffer.buffer = cairo_image_surface_get_data(m_blank);
  m_buffer.width = m_width;
  m_buffer.height = m_height;
  m_buffer.rowSpan = cairo_image_surface_get_stride(m_blank);

  // A page on air plays its sound as soon as it loads: nobody clicks an
  // off-screen page to allow it.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  m_content = webkit_user_content_manager_new();
  setPageClock(m_bPageClock);
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_core.context(), "settings",
                                        m_core.settings(), "website-policies", policies, "user-content-manager",
                                        m_content, nullptr));
  g_object_unref(policies);
  if (!m_view) return false;
  // Text arrives already composed by the preview window's keyboard; an input
  // method here would compose it a second time.
  webkit_web_view_set_input_method_context(m_view, nullptr);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(m_view, "notify::title", G_CALLBACK(onTitleChanged), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(m_view, "authenticate", G_CALLBACK(onAuthenticate), this);
  g_signal_connect(m_view, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(m_view, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);

  m_window = gtk_offscreen_window_new();
  gtk_widget_set_size_request(GTK_WIDGET(m_view), m_width, m_height);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  gtk_widget_realize(m_window);
  GdkWindow* window = gtk_widget_get_window(m_window);
  if (!window) return false;
  g_object_set_data(G_OBJECT(window), kViewKey, this);
  gdk_window_set_invalidate_handler(window, &onInvalidate);
  gtk_widget_show_all(m_window);
  // The view is the window's focus widget from the start, so that keys reach
  // the page even before the first focus().
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
  return true;
}

void OffscreenWebView::destroy() {
  if (m_cancellable) g_cancellable_cancel(m_cancellable);
  if (m_window) {
    if (GdkWindow* window = gtk_widget_get_window(m_window)) {
      g_object_set_data(G_OBJECT(window), kViewKey, nullptr);
      gdk_window_set_invalidate_handler(window, nullptr);
    }
  }
  if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
  // The page's process is ended here, before its view goes. Left to end by
  // itself after the view, the engine now and then keeps that process's
  // connection for good (measured: one receive thread, an event descriptor and
  // a shared-memory descriptor, 1 to 7 times in 100 views, more often on a
  // loaded machine). The page's unload handlers do not run: the picture of the
  // old page has already left the air.
  if (m_view) webkit_web_view_terminate_web_process(m_view);
  if (m_window) {
    gtk_widget_destroy(m_window);  // takes the web view with it
  } else if (m_view) {
    g_object_ref_sink(m_view);
    g_object_unref(m_view);
  }
  m_window = nullptr;
  m_view = nullptr;
  m_pending.clear();
  releaseAllPictures();
  m_core.forgetView(this);
  delete this;
}

void OffscreenWebView::loadURL(const std::string& url, const std::string& frameName, const std::string& username,
                               const std::string& password) {
  if (!m_view) return;
  if (!frameName.empty()) platform::debugPrintf("loadURL: frame \"%s\" is loaded as the main frame\n", frameName.c_str());
  m_username = username;
  m_password = password;
  // A load may start the page's process (the first, or a new one after the
  // last has ended); it and its threads run at the background policy, so that
  // their wake-ups, which the tick's request for a picture brings, do not
  // take the user-interface thread's core before the tick is over.
  platform::BackgroundPriorityScope background;
  webkit_web_view_load_uri(m_view, url.c_str());
}

void OffscreenWebView::executeJavascript(const std::string& script, const std::string& frameName) {
  if (!m_view) return;
  if (!frameName.empty()) {
    // Only the main frame is reachable from here; a script meant for another
    // frame is not run in the wrong one.
    platform::debugPrintf("executeJavascript: no frame \"%s\"; script dropped\n", frameName.c_str());
    return;
  }
  webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool OffscreenWebView::isLoadingPage() { return m_view && webkit_web_view_is_loading(m_view); }

void OffscreenWebView::setTransparent(bool transparent) {
  if (!m_view) return;
  m_transparent = transparent;
  const GdkRGBA background = transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(m_view, &background);  // the engine repaints, which asks for a picture
}

// ---- Pictures ----

void OffscreenWebView::setPageClock(bool on) {
  m_bPageClock = on;
  if (!m_content) return;
  webkit_user_content_manager_remove_all_scripts(m_content);
  if (!on) return;
  // The top frame only: a step reaches the top frame's script, and a
  // subframe's own clock could not be stepped in the same order as the snapshot.
  WebKitUserScript* script =
      webkit_user_script_new(PageClockScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m_content, script);
  webkit_user_script_unref(script);
}

void OffscreenWebView::onDamage() {
  m_bDamaged = true;
  requestSnapshots();
}

void OffscreenWebView::onPageCommitted() {
  m_bPageCommitted = true;
  // A new document: it has the clock if the clock was on when it was loaded,
  // and runs on the engine's time until it is given one.
  m_bClockInPage = m_bPageClock;
  m_bClockDriven = false;
  requestSnapshots();
}

void OffscreenWebView::askForSnapshot(std::int64_t pageTimeUs) {
  ++m_nSnapshotsInFlight;
  auto* request =
      new SnapshotRequest{this, G_CANCELLABLE(g_object_ref(m_cancellable)), ++m_nextSnapshot, pageTimeUs};
  webkit_web_view_get_snapshot(
      m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      m_transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, m_cancellable,
      &onSnapshotReady, request);
}

void OffscreenWebView::requestSnapshots() {
  // Before its first page the view has nothing to take a snapshot of (the
  // engine refuses); it stays blank until then. A page driven by its clock
  // gets its pictures from requestPicture only, each at its own time.
  if (!m_bPageCommitted || m_bClockDriven) return;
  if (m_nRetryAt && g_get_monotonic_time() < m_nRetryAt) return;  // update() asks again when it is time
  m_nRetryAt = 0;
  while (m_view && m_bDamaged && m_nSnapshotsInFlight < kSnapshotsInFlight) {
    m_bDamaged = false;
    askForSnapshot(-1);
  }
}

bool OffscreenWebView::requestPicture(std::int64_t pageTimeUs) {
  if (!m_view || !m_bClockInPage || !m_bPageCommitted) return false;
  if (m_nSnapshotsInFlight >= kSnapshotsInFlight) return false;  // the time stays: the next request moves it on
  m_nPageTime = std::max(pageTimeUs, m_nPageTime);
  m_bClockDriven = true;
  m_bDamaged = false;
  m_nRetryAt = 0;
  // The engine handles the step before the snapshot that follows it, so the
  // snapshot shows the page at the step's time.
  const std::string step = PageClockStep(m_nPageTime);
  webkit_web_view_evaluate_javascript(m_view, step.data(), static_cast<gssize>(step.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  askForSnapshot(m_nPageTime);
  return true;
}

void OffscreenWebView::onSnapshot(cairo_surface_t* surface, std::uint64_t sequence, std::int64_t pageTimeUs,
                                  const char* error) {
  --m_nSnapshotsInFlight;
  if (!surface) {
    // The picture is still owed (the page may have changed since the last one
    // that came); asked for again after a pause, so that an engine that keeps
    // failing (its page process gone) is not asked in a tight loop. A picture
    // of the page clock is not: the next field asks for its own.
    if (!m_bSnapshotsFailing) platform::debugPrintf("Page snapshot failed: %s\n", error ? error : "no picture");
    m_bSnapshotsFailing = true;
    if (!m_bClockDriven) {
      m_bDamaged = true;
      m_nRetryAt = g_get_monotonic_time() + kSnapshotRetryPause;
    }
    return;
  }
  m_bSnapshotsFailing = false;
  if (sequence < m_nFirstValidSnapshot || (m_shown && sequence < m_shown->sequence)) {
    // Of a page process that has ended, or older than the picture on show.
    m_core.warmer().release(std::make_shared<ViewSnapshot>(surface, sequence, pageTimeUs));
    requestSnapshots();
    return;
  }
  std::shared_ptr<ViewSnapshot> snapshot;
  if (isFullPicture(surface, m_width, m_height)) {
    snapshot = std::make_shared<ViewSnapshot>(surface, sequence, pageTimeUs);
    m_core.warmer().warm(snapshot);
  } else {
    // Another size or scale (a scaled display): drawn to the view's size here,
    // which also reads it through.
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_width, m_height);
    cairo_t* cr = cairo_create(picture);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(picture);
    m_core.warmer().release(std::make_shared<ViewSnapshot>(surface, sequence, pageTimeUs));
    snapshot = std::make_shared<ViewSnapshot>(picture, sequence, pageTimeUs);
    snapshot->warm.store(true, std::memory_order_release);
  }
  auto at = std::upper_bound(m_arrived.begin(), m_arrived.end(), sequence,
                             [](std::uint64_t s, const auto& other) { return s < other->sequence; });
  m_arrived.insert(at, std::move(snapshot));
  requestSnapshots();
}

void OffscreenWebView::retryFailedSnapshot() {
  if (m_nRetryAt && g_get_monotonic_time() >= m_nRetryAt) requestSnapshots();
}

void OffscreenWebView::show(std::size_t index) {
  // The render's own reference goes first, so that the warming thread's
  // release is the last one (unless the preview still holds the picture,
  // which then lets go of it on its own thread).
  m_buffer.keepAlive.reset();
  m_buffer.clearRows = nullptr;
  m_core.warmer().release(std::move(m_shown));
  m_shown = std::move(m_arrived[index]);
  for (std::size_t i = 0; i < index; ++i) m_core.warmer().release(std::move(m_arrived[i]));
  m_arrived.erase(m_arrived.begin(), m_arrived.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  cairo_surface_flush(m_shown->surface);
  m_buffer.buffer = cairo_image_surface_get_data(m_shown->surface);
  m_buffer.rowSpan = cairo_image_surface_get_stride(m_shown->surface);
  m_buffer.pageTimeUs = m_shown->pageTimeUs;
  m_buffer.clearRows = m_shown->clearRows.empty() ? nullptr : m_shown->clearRows.data();
  // Shared: the preview keeps the picture by reference instead of copying it.
  m_buffer.keepAlive = m_shown;
}

void OffscreenWebView::releaseAllPictures() {
  for (auto& snapshot : m_arrived) m_core.warmer().release(std::move(snapshot));
  m_arrived.clear();
  m_buffer.keepAlive.reset();  // the blank picture is the view's own, valid until the next render
  m_buffer.clearRows = nullptr;
  m_core.warmer().release(std::move(m_shown));
  if (m_blank) {
    m_buffer.buffer = cairo_image_surface_get_data(m_blank);
    m_buffer.rowSpan = cairo_image_surface_get_stride(m_blank);
  }
  m_buffer.pageTimeUs = -1;
}

const RenderBuffer* OffscreenWebView::render() {
  if (!m_view) return nullptr;
  for (std::size_t i = m_arrived.size(); i-- > 0;)
    if (m_arrived[i]->warm.load(std::memory_order_acquire)) {
      show(i);
      break;
    }
  return &m_buffer;
}

const RenderBuffer* OffscreenWebView::renderAt(std::int64_t pageTimeUs) {
  if (!m_view) return nullptr;
  for (std::size_t i = m_arrived.size(); i-- > 0;) {
    const ViewSnapshot& snapshot = *m_arrived[i];
    if (snapshot.pageTimeUs <= pageTimeUs && snapshot.warm.load(std::memory_order_acquire)) {
      show(i);
      break;
    }
  }
  return &m_buffer;
}

void OffscreenWebView::onWebProcessTerminated(const char* why) {
  platform::debugPrintf("Web page process %s; the picture is cleared\n", why);
  // Whatever the ended process still owes is of the old page.
  m_nFirstValidSnapshot = m_nextSnapshot + 1;
  m_bPageCommitted = false;
  m_bClockDriven = false;
  m_bDamaged = false;
  m_nRetryAt = 0;
  releaseAllPictures();
  queueCallback(CallbackKind::WebProcessTerminated, std::string());
}

// ---- Notifications ----

void OffscreenWebView::queueCallback(CallbackKind kind, std::string text) {
  m_pending.push_back({kind, std::move(text)});
}

void OffscreenWebView::deliverOneCallback() {
  if (m_pending.empty()) return;
  PendingCallback callback = std::move(m_pending.front());
  m_pending.pop_front();
  WebViewListener* listener = m_listener;
  if (!listener) return;
  // The listener may destroy this view: nothing of it is used afterwards.
  switch (callback.kind) {
    case CallbackKind::NavigationStarted:
      listener->onNavigationStarted(this, callback.text, std::string());
      break;
    case CallbackKind::LoadingFinished:
      listener->onLoadingFinished(this);
      break;
    case CallbackKind::TitleReceived:
      listener->onTitleReceived(this, callback.text, std::string());
      break;
    case CallbackKind::WebProcessTerminated:
      listener->onWebProcessTerminated(this);
      break;
  }
}

bool OffscreenWebView::authenticate(void* request) {
  auto* authentication = static_cast<WebKitAuthenticationRequest*>(request);
  // The given credentials are tried once; without any, or once they have been
  // refused, the page gets the server's refusal instead of a login dialog in
  // the picture.
  if (m_username.empty() || webkit_authentication_request_is_retry(authentication)) {
    webkit_authentication_request_cancel(authentication);
    return true;
  }
  WebKitCredential* credential =
      webkit_credential_new(m_username.c_str(), m_password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(authentication, credential);
  webkit_credential_free(credential);
  return true;
}

// ---- Input ----

void OffscreenWebView::focus() {
  if (!m_view) return;
  GtkWidget* widget = GTK_WIDGET(m_view);
  if (gtk_window_get_focus(GTK_WINDOW(m_window)) != widget) gtk_widget_grab_focus(widget);
  // The off-screen window never gets the keyboard focus from a window manager
  // (and cannot be told it has it); the view itself is told, so that the page
  // takes focus and shows its caret.
  if (!gtk_widget_has_focus(widget)) {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = TRUE;
    gtk_widget_send_focus_change(widget, event);
    gdk_event_free(event);
  }
}

unsigned OffscreenWebView::mouseState() const { return m_buttonState | m_keys.modifierState(); }

void OffscreenWebView::injectMouseMove(int x, int y) {
  if (!m_view) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(m_view));
  if (!window) return;
  m_mouseX = x;
  m_mouseY = y;
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(window));
  event->motion.time = eventTime();
  event->motion.x = event->motion.x_root = x;
  event->motion.y = event->motion.y_root = y;
  event->motion.state = mouseState();
  if (GdkDevice* pointer = pointerDevice()) {
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
  }
  gtk_widget_event(GTK_WIDGET(m_view), event);
  gdk_event_free(event);
}

void OffscreenWebView::sendButton(MouseButton button, bool press) {
  if (!m_view) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(m_view));
  const unsigned gdkButton = gdkButtonOf(button);
  if (!window || !gdkButton) return;
  GdkEvent* event = gdk_event_new(press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.time = eventTime();
  event->button.x = event->button.x_root = m_mouseX;
  event->button.y = event->button.y_root = m_mouseY;
  event->button.state = mouseState();  // the buttons down before this one changed
  event->button.button = gdkButton;
  if (GdkDevice* pointer = pointerDevice()) {
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
  }
  if (press) m_buttonState |= buttonMask(gdkButton);
  else m_buttonState &= ~buttonMask(gdkButton);
  gtk_widget_event(GTK_WIDGET(m_view), event);
  gdk_event_free(event);
}

void OffscreenWebView::injectMouseDown(MouseButton button) { sendButton(button, true); }

void OffscreenWebView::injectMouseUp(MouseButton button) { sendButton(button, false); }

void OffscreenWebView::injectKeyboardEvent(const WebKeyboardEvent& keyEvent) {
  if (!m_view) return;
  const KeyEventTranslator::Strokes strokes = m_keys.translate(keyEvent);
  for (int i = 0; i < strokes.count && m_view; ++i) sendKeyStroke(strokes.items[i]);
}

void OffscreenWebView::sendKeyStroke(const KeyStroke& stroke) {
  GdkWindow* window = gtk_widget_get_window(m_window);
  if (!window) return;
  GdkEvent* event = gdk_event_new(stroke.press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.time = eventTime();
  event->key.state = stroke.state;
  event->key.keyval = stroke.keyval;
  event->key.hardware_keycode = static_cast<guint16>(stroke.hardwareKeycode);
  event->key.is_modifier = stroke.isModifier;
  const gunichar typed = gdk_keyval_to_unicode(stroke.keyval);
  char text[8] = {};
  if (typed >= 0x20) g_unichar_to_utf8(typed, text);
  event->key.string = g_strdup(text);
  event->key.length = static_cast<gint>(std::char_traits<char>::length(text));
  if (GdkDevice* keyboard = keyboardDevice()) {
    gdk_event_set_device(event, keyboard);
    gdk_event_set_source_device(event, keyboard);
  }
  // Keys go to the window, which hands them to the widget with the focus, as
  // the toolkit does with real ones.
  gtk_widget_event(m_window, event);
  gdk_event_free(event);
}
