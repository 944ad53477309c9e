#include "keyer/web/keyer_web_config.h"

namespace {

constexpr char kLocaleFolder[] = "/locales";
constexpr char kChildProcessSelf[] = "self";
// Two blanks before "Chrome" and no slash in "Safari533.3": the value as pages
// and servers have always seen it.
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535.7 (KHTML, like Gecko)  Chrome/12.0.702.0 Safari533.3 "
    "KorvaneTrevalon/4";

}  // namespace

WebCoreConfig KeyerWebCoreConfig(const std::string& dataFolder) {
  WebCoreConfig config;
  config.setEnablePlugins(true);
  config.setEnableJavascript(true);
  config.setSaveCacheAndCookies(true);
  config.setLogPath(dataFolder);
  config.setLocalePath(dataFolder + kLocaleFolder);
  config.setUserDataPath(dataFolder);
  config.setMaxCacheSize(0);
  config.setChildProcessPath(kChildProcessSelf);
  config.setUserAgentOverride(kUserAgent);
  return config;
}
