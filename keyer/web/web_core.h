#pragma once

// The off-screen web engine as the keyer uses it: one engine (WebCore), views
// of a fixed pixel size that render a page into a BGRA buffer, and input
// injected into them. All calls are made on the user-interface thread.

#include <cstdint>
#include <memory>
#include <string>

#include "keyer/media/render_buffer.h"
#include "keyer/web/script_result.h"
#include "platform/window_message.h"

class WebView;

// The engine's notifications for one view. They arrive only on the
// user-interface thread, from inside WebCore::update or
// WebCore::deliverCallbacks. The keyer acts on three; the others are left empty.
class WebViewListener {
 public:
  virtual ~WebViewListener() = default;
  // A navigation of the view has begun (the load has started).
  virtual void onNavigationStarted(WebView* caller, const std::string& url, const std::string& frameName) {}
  // The view has finished loading its page.
  virtual void onLoadingFinished(WebView* caller) {}
  // The page's title has been received or has changed.
  virtual void onTitleReceived(WebView* caller, const std::string& title, const std::string& frameName) {}
  // The view's page process has ended (a crash, or it ran out of memory). The
  // view's picture is already transparent; loading a page again starts a new one.
  virtual void onWebProcessTerminated(WebView* caller) {}
};

// A key message as the preview window forwards it: the message number
// (WM_KEYDOWN, WM_CHAR, ... of platform/window_message.h) with its wParam and lParam.
struct WebKeyboardEvent {
  // DeadChar: an accent waiting for the next key (WM_DEADCHAR, WM_SYSDEADCHAR);
  // Unknown: a message number that is no key message, never injected.
  enum class Type { KeyDown, KeyUp, Char, DeadChar, Unknown };

  WebKeyboardEvent(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam);

  Type type = Type::KeyDown;
  int virtualKeyCode = 0;    // Windows virtual-key code for key down and up
  char32_t character = 0;    // Unicode character for character messages; 0 when out of range
  bool isSystemKey = false;  // the message was one of the WM_SYS... ones
  platform::LPARAM nativeKeyData = 0;

  // The fields of the key data (lParam) as the preview window fills them in.
  int scanCode() const { return static_cast<int>((nativeKeyData >> 16) & 0xFF); }
  bool isExtendedKey() const { return (nativeKeyData >> 24) & 1; }
  bool isAltDown() const { return (nativeKeyData >> 29) & 1; }      // the context code
  bool isAutoRepeat() const { return (nativeKeyData >> 30) & 1; }   // the key was already down
};

enum MouseButton { LEFT_MOUSE_BTN = 0, MIDDLE_MOUSE_BTN = 1, RIGHT_MOUSE_BTN = 2 };

class WebView {
 public:
  // Ends the view: no callback arrives from it afterwards and the object is freed.
  virtual void destroy() = 0;
  virtual void setListener(WebViewListener* listener) = 0;
  virtual void loadURL(const std::string& url, const std::string& frameName, const std::string& username,
                       const std::string& password) = 0;
  // Runs the script in the frame (empty name: the main frame); no result is collected.
  virtual void executeJavascript(const std::string& script, const std::string& frameName) = 0;
  // Runs the script in the main frame for its value: the value, or the value
  // of the promise it returns once that has settled, goes to done as JSON; a
  // script that throws, a rejected promise, a value that cannot be written as
  // JSON, no answer within timeoutMs, or the view's end before the answer go
  // to done as a failure. A view without a script engine fails at once.
  virtual void evaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) {
    done(ScriptResult{false, "This view runs no scripts"});
  }
  virtual bool isLoadingPage() = 0;
  // The newest complete picture of the page, without waiting: transparent until
  // the page has painted, then each picture the engine has made of it. Null
  // only when the view has no picture at all.
  virtual const RenderBuffer* render() = 0;
  // The newest complete picture that shows a page time at or before
  // pageTimeUs (pictures without a page time count as shown at any time);
  // pictures older than it are released, newer ones are kept for a later
  // call. Never a picture older than the one returned before: when every
  // picture left is newer than pageTimeUs, the last one returned stays.
  virtual const RenderBuffer* renderAt(std::int64_t pageTimeUs) { return render(); }

  // ---- Page time ----
  // The page clock (on unless turned off): the page's requestAnimationFrame
  // callbacks and their timestamps, performance.now(), CSS animations and
  // transitions and Web Animations follow a time the keyer sets with
  // requestPicture instead of the engine's own refresh; Date and timers stay on
  // the wall clock. Set before loadURL: it applies from the next page loaded.
  virtual void setPageClock(bool on) {}
  // Moves the page's time to pageTimeUs (the keyer's time in microseconds;
  // never back: a time earlier than the last one counts as the last one) and
  // asks for a picture of the page at that time, tagged with it
  // (RenderBuffer::pageTimeUs). Until the first request the page runs on the
  // engine's own clock. False when no picture was asked for: the page clock is
  // off, the page is not there yet, or the engine still owes too many
  // pictures (the page's time then stays where it was).
  virtual bool requestPicture(std::int64_t pageTimeUs) { return false; }
  virtual void setTransparent(bool transparent) = 0;
  virtual void focus() = 0;
  virtual void injectMouseMove(int x, int y) = 0;
  virtual void injectMouseDown(MouseButton button) = 0;
  virtual void injectMouseUp(MouseButton button) = 0;
  virtual void injectKeyboardEvent(const WebKeyboardEvent& event) = 0;

 protected:
  virtual ~WebView() = default;
};

class WebCoreConfig {
 public:
  void setEnablePlugins(bool enable) { m_enablePlugins = enable; }
  void setEnableJavascript(bool enable) { m_enableJavascript = enable; }
  void setSaveCacheAndCookies(bool save) { m_saveCacheAndCookies = save; }
  void setLogPath(const std::string& path) { m_logPath = path; }
  void setLocalePath(const std::string& path) { m_localePath = path; }
  void setUserDataPath(const std::string& path) { m_userDataPath = path; }
  void setMaxCacheSize(int size) { m_maxCacheSize = size; }
  void setChildProcessPath(const std::string& path) { m_childProcessPath = path; }
  void setUserAgentOverride(const std::string& userAgent) { m_userAgentOverride = userAgent; }

  bool enablePlugins() const { return m_enablePlugins; }
  bool enableJavascript() const { return m_enableJavascript; }
  bool saveCacheAndCookies() const { return m_saveCacheAndCookies; }
  const std::string& logPath() const { return m_logPath; }
  const std::string& localePath() const { return m_localePath; }
  const std::string& userDataPath() const { return m_userDataPath; }
  int maxCacheSize() const { return m_maxCacheSize; }
  const std::string& childProcessPath() const { return m_childProcessPath; }
  const std::string& userAgentOverride() const { return m_userAgentOverride; }

 private:
  bool m_enablePlugins = false;
  bool m_enableJavascript = true;
  bool m_saveCacheAndCookies = false;
  std::string m_logPath;
  std::string m_localePath;
  std::string m_userDataPath;
  int m_maxCacheSize = 0;
  std::string m_childProcessPath;
  std::string m_userAgentOverride;
};

class WebCore {
 public:
  // Creates the engine; returns null when it cannot start.
  static std::unique_ptr<WebCore> create(const WebCoreConfig& config);
  virtual ~WebCore() = default;

  // A view of width x height pixels; the flag is unused and passed as false.
  virtual WebView* createWebView(int width, int height, bool unused) = 0;
  // Does pending engine work without blocking and delivers listener callbacks.
  virtual void update() = 0;
  // Delivers the listener callbacks of what the engine has done, without
  // doing any engine work here: for a caller that runs the main loop, which
  // does that work in turns of its own (the output tick).
  virtual void deliverCallbacks() = 0;
};

// The engine starts its own helper executables, so this process is never one
// of its children; the start-up keeps the check in its place all the same.
inline bool isChildProcess() { return false; }
inline int ChildProcessMain() { return 0; }
