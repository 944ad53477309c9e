#include "keyer/web/offscreen_web_core.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "keyer/web/offscreen_web_view.h"
#include "platform/debug_output.h"

namespace {

// Below the data folder: the engine's website data (cookies, local storage)
// and its disk cache.
constexpr char kWebDataFolder[] = "/WebData";
constexpr char kWebCacheFolder[] = "/WebCache";
constexpr char kCookieFile[] = "/cookies.sqlite";

}  // namespace

std::unique_ptr<WebCore> WebCore::create(const WebCoreConfig& config) { return OffscreenWebCore::create(config); }

std::unique_ptr<OffscreenWebCore> OffscreenWebCore::create(const WebCoreConfig& config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    platform::debugOutput("WebCore: no display\n");
    return nullptr;
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.enableJavascript());
  // The accelerated policies composite on a software GL renderer here and do
  // not reach the frame rates of 1080 lines; the page is painted in software.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!config.userAgentOverride().empty()) webkit_settings_set_user_agent(settings, config.userAgentOverride().c_str());
  // Plug-ins: this engine runs none, so the flag has nothing to switch.
  // Log and locale folders: the engine writes no log of its own (diagnostics go
  // to the debug output) and takes its languages from the system.
  // Cache size: the engine sizes its caches itself; 0 asks for nothing else.

  WebKitWebsiteDataManager* data = nullptr;
  if (config.saveCacheAndCookies() && !config.userDataPath().empty()) {
    const std::string dataFolder = config.userDataPath() + kWebDataFolder;
    const std::string cacheFolder = config.userDataPath() + kWebCacheFolder;
    data = webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(), "base-cache-directory",
                                           cacheFolder.c_str(), nullptr);
    g_mkdir_with_parents(dataFolder.c_str(), 0700);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (dataFolder + kCookieFile).c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return std::unique_ptr<OffscreenWebCore>(new OffscreenWebCore(context, settings));
}

OffscreenWebCore::OffscreenWebCore(WebKitWebContext* context, WebKitSettings* settings)
    : m_context(context),
      m_settings(settings),
      m_warmer(std::make_unique<SnapshotWarmer>(SnapshotWarmer::methodFromEnvironment())) {}

OffscreenWebCore::~OffscreenWebCore() {
  while (!m_views.empty()) m_views.back()->destroy();
  m_warmer.reset();  // does what is queued (the views' pictures are freed there), then ends
  g_object_unref(m_settings);
  g_object_unref(m_context);
}

WebView* OffscreenWebCore::createWebView(int width, int height, bool) {
  OffscreenWebView* view = OffscreenWebView::create(*this, m_nextViewSerial++, width, height);
  if (view) m_views.push_back(view);
  return view;
}

void OffscreenWebCore::forgetView(OffscreenWebView* view) {
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}

void OffscreenWebCore::update() {
  for (int i = 0; i < kMaxDispatchesPerUpdate && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  deliverCallbacks();
}

void OffscreenWebCore::deliverCallbacks() {
  // One callback at a time, looking afresh after each: a listener may destroy
  // views or create new ones. Views made during this update wait for the next.
  const std::uint64_t newestServed = m_nextViewSerial;
  for (int delivered = 0; delivered < kMaxCallbacksPerUpdate; ++delivered) {
    auto next = std::find_if(m_views.begin(), m_views.end(), [newestServed](OffscreenWebView* view) {
      return view->serial() < newestServed && view->hasPendingCallbacks();
    });
    if (next == m_views.end()) break;
    (*next)->deliverOneCallback();
  }

  for (OffscreenWebView* view : m_views) view->retryFailedSnapshot();
}
