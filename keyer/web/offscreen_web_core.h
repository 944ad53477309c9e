#pragma once

// The web engine on WebKitGTK, in this process: one web context with the
// configuration's settings and website data, views in off-screen windows, and
// the pump that runs the engine's work and hands its notifications to the
// listeners. Used on the user-interface thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "keyer/web/snapshot_warmer.h"
#include "keyer/web/web_core.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

class OffscreenWebView;

class OffscreenWebCore : public WebCore {
 public:
  // Null when there is no display to run the engine on.
  static std::unique_ptr<OffscreenWebCore> create(const WebCoreConfig& config);
  ~OffscreenWebCore() override;

  // Null when the size is not a picture size the engine can draw.
  WebView* createWebView(int width, int height, bool unused) override;
  void update() override;
  void deliverCallbacks() override;

  // ---- For the views ----
  WebKitWebContext* context() const { return m_context; }
  WebKitSettings* settings() const { return m_settings; }
  SnapshotWarmer& warmer() { return *m_warmer; }
  // The view is being destroyed: it leaves the list (its pictures it has
  // handed to the picture thread already).
  void forgetView(OffscreenWebView* view);

  // Main-context dispatches one update runs at most, so that a page that keeps
  // the engine busy cannot hold the output tick.
  static constexpr int kMaxDispatchesPerUpdate = 64;
  // Listener callbacks one update delivers at most.
  static constexpr int kMaxCallbacksPerUpdate = 256;

 private:
  OffscreenWebCore(WebKitWebContext* context, WebKitSettings* settings);

  WebKitWebContext* m_context;
  WebKitSettings* m_settings;
  std::unique_ptr<SnapshotWarmer> m_warmer;
  std::vector<OffscreenWebView*> m_views;
  std::uint64_t m_nextViewSerial = 1;
};
