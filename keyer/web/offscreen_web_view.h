#pragma once

// One page in an off-screen window of a fixed size. The page's pictures come
// from the engine as whole snapshots, asked for in one of two ways:
//  - by the page clock (requestPicture): the page is moved to the keyer's time
//    and a snapshot tagged with that time is asked for at once;
//  - otherwise each time the page changes (page clock off, or not yet driven).
// At most kSnapshotsInFlight are owed at a time. Each one is read in on the
// picture thread (SnapshotWarmer) and then shown by the next render.
// A snapshot is painted by the page itself onto a cleared picture, so
// transparent and half-transparent parts keep exactly the alpha the page
// gives them from one picture to the next.
//
// Invariants of the pictures:
//  1. A render never shows a picture older (asked for earlier) than the one
//     before it; a picture that arrives older than the one shown is dropped.
//  2. Showing a picture releases every older one, read or not; nothing older
//     than the shown picture is kept.
//  3. Pictures are freed on the picture thread only, never here.
//  4. After the page process has ended, the render is transparent until a new
//     page has painted; nothing asked for before the end is shown.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "keyer/web/key_event_translator.h"
#include "keyer/web/script_evaluations.h"
#include "keyer/web/web_core.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GCancellable GCancellable;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

class OffscreenWebCore;
struct ViewSnapshot;

class OffscreenWebView : public WebView {
 public:
  // Null when the engine cannot make the view.
  static OffscreenWebView* create(OffscreenWebCore& core, std::uint64_t serial, int width, int height);

  void destroy() override;
  void setListener(WebViewListener* listener) override { m_listener = listener; }
  void loadURL(const std::string& url, const std::string& frameName, const std::string& username,
               const std::string& password) override;
  void executeJavascript(const std::string& script, const std::string& frameName) override;
  // In offscreen_web_view_script.cpp.
  void evaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) override;
  bool isLoadingPage() override;
  const RenderBuffer* render() override;
  const RenderBuffer* renderAt(std::int64_t pageTimeUs) override;
  void setPageClock(bool on) override;
  bool requestPicture(std::int64_t pageTimeUs) override;
  void setTransparent(bool transparent) override;
  void focus() override;
  void injectMouseMove(int x, int y) override;
  void injectMouseDown(MouseButton button) override;
  void injectMouseUp(MouseButton button) override;
  void injectKeyboardEvent(const WebKeyboardEvent& event) override;

  // ---- For the engine ----
  std::uint64_t serial() const { return m_serial; }
  bool hasPendingCallbacks() const { return !m_pending.empty(); }
  // Hands the oldest queued notification to the listener.
  void deliverOneCallback();
  // Asks again for a picture whose snapshot failed, once the pause is over.
  void retryFailedSnapshot();

  // ---- From the engine's signals ----
  enum class CallbackKind { NavigationStarted, LoadingFinished, TitleReceived, WebProcessTerminated };
  void queueCallback(CallbackKind kind, std::string text);
  void onDamage();
  void onPageCommitted();  // a page has begun to arrive: snapshots can be taken
  void onSnapshot(cairo_surface_t* surface, std::uint64_t sequence, std::int64_t pageTimeUs, const char* error);
  void onWebProcessTerminated(const char* why);
  bool authenticate(void* request);

  // Snapshots asked for at once; a second overlaps the engine's painting with
  // the transfer of the first (measured at 1920 x 1080: 28 pictures a second
  // with one, 40 with two). With the page clock a picture asked for at one
  // field is there by the next (measured at 1920 x 1080 and 59.94 fields a
  // second, demo lower third and an animated page: 1 field at p99, no request
  // refused); requestPicture refuses while two are owed.
  static constexpr int kSnapshotsInFlight = 2;
  // Pause before a failed snapshot is asked for again, in microseconds.
  static constexpr std::int64_t kSnapshotRetryPause = 100000;

 private:
  OffscreenWebView(OffscreenWebCore& core, std::uint64_t serial, int width, int height);
  ~OffscreenWebView() override;
  bool build();
  void requestSnapshots();
  void askForSnapshot(std::int64_t pageTimeUs);
  // Shows m_arrived[index] and releases every older picture.
  void show(std::size_t index);
  void releaseAllPictures();
  void sendKeyStroke(const KeyStroke& stroke);
  void sendButton(MouseButton button, bool press);
  unsigned mouseState() const;

  struct PendingCallback {
    CallbackKind kind;
    std::string text;
  };

  OffscreenWebCore& m_core;
  const std::uint64_t m_serial;
  const int m_width;
  const int m_height;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  WebViewListener* m_listener = nullptr;
  std::deque<PendingCallback> m_pending;

  // Pictures.
  bool m_transparent = false;
  GCancellable* m_cancellable = nullptr;
  int m_nSnapshotsInFlight = 0;
  bool m_bPageCommitted = false;     // a page has been committed to the view
  bool m_bDamaged = false;           // the page has changed since the last snapshot was asked for
  bool m_bSnapshotsFailing = false;  // the last snapshot failed (reported once until one succeeds)
  std::int64_t m_nRetryAt = 0;       // monotonic time (us) to ask again after a failure; 0: none
  std::uint64_t m_nextSnapshot = 0;
  std::uint64_t m_nFirstValidSnapshot = 1;  // snapshots asked for before the page process ended are dropped
  std::deque<std::shared_ptr<ViewSnapshot>> m_arrived;  // oldest first, all newer than m_shown
  std::shared_ptr<ViewSnapshot> m_shown;                // the picture of the last render
  cairo_surface_t* m_blank = nullptr;                   // transparent, until the first picture
  RenderBuffer m_buffer;

  // Page clock.
  WebKitUserContentManager* m_content = nullptr;  // holds the clock's script while the clock is on
  bool m_bPageClock = true;     // pages loaded from now on get the clock
  bool m_bClockInPage = false;  // the page now in the view has it
  bool m_bClockDriven = false;  // the page of the view has been given a time: pictures follow requests
  std::int64_t m_nPageTime = -1;  // the last time asked for (us); requests never go below it

  // Input.
  KeyEventTranslator m_keys;
  int m_mouseX = 0;
  int m_mouseY = 0;
  unsigned m_buttonState = 0;  // GDK button masks of the buttons now down

  // Scripts run for their values; those still waiting are answered when the view ends.
  ScriptEvaluations m_scripts;

  // Credentials for the page's HTTP authentication; empty: none are given.
  std::string m_username;
  std::string m_password;
};
