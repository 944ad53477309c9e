#pragma once

// A web engine configured as the keyer configures it, in a settings folder of
// its own, with a loopback HTTP server for the pages and a listener that
// records what the engine reports.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "keyer/web/keyer_web_config.h"
#include "keyer/web/web_core.h"
#include "platform/window_message.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_data_folder.h"

namespace webtest {

struct Callback {
  enum Kind { NavigationStarted, LoadingFinished, TitleReceived, WebProcessTerminated } kind;
  WebView* view;
  std::string text;
};

class RecordingListener : public WebViewListener {
 public:
  void onNavigationStarted(WebView* caller, const std::string& url, const std::string&) override {
    calls.push_back({Callback::NavigationStarted, caller, url});
  }
  void onLoadingFinished(WebView* caller) override { calls.push_back({Callback::LoadingFinished, caller, ""}); }
  void onTitleReceived(WebView* caller, const std::string& title, const std::string&) override {
    calls.push_back({Callback::TitleReceived, caller, title});
  }
  void onWebProcessTerminated(WebView* caller) override { calls.push_back({Callback::WebProcessTerminated, caller, ""}); }
  bool has(Callback::Kind kind, const std::string& text = "") const {
    for (const Callback& call : calls)
      if (call.kind == kind && (text.empty() || call.text == text)) return true;
    return false;
  }
  std::vector<Callback> calls;
};

// One pixel of a render, in memory order.
struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
inline std::ostream& operator<<(std::ostream& out, const Bgra& p) {
  return out << "BGRA(" << p.b << ", " << p.g << ", " << p.r << ", " << p.a << ")";
}

inline Bgra pixelAt(const RenderBuffer& render, int x, int y) {
  const unsigned char* p = render.buffer + y * render.rowSpan + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Key data as the preview window writes it: repeat count 1, the scan code,
// and for a key up the previous-state and transition bits.
inline platform::LPARAM keyData(int scanCode, bool up = false) {
  platform::LPARAM data = 1 | (static_cast<platform::LPARAM>(scanCode) << 16);
  if (up) data |= (platform::LPARAM{1} << 30) | (platform::LPARAM{1} << 31);
  return data;
}

class WebEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs a display (Xvfb)";
    core = WebCore::create(KeyerWebCoreConfig(data.korvane()));
    ASSERT_TRUE(core);
  }
  void TearDown() override {
    for (WebView* view : views) view->destroy();
    views.clear();
    core.reset();
  }

  // A transparent view of the given size, listened to, loading the page.
  WebView* openPage(const std::string& path, const std::string& html, int width = 320, int height = 240,
                    bool pageClock = true) {
    server.addPage(path, html);
    WebView* view = core->createWebView(width, height, false);
    if (!view) return nullptr;
    views.push_back(view);
    view->setPageClock(pageClock);
    view->setTransparent(true);
    view->setListener(&listener);
    view->loadURL(server.url(path), "", "", "");
    return view;
  }

  void destroyView(WebView* view) {
    view->destroy();
    views.erase(std::remove(views.begin(), views.end(), view), views.end());
  }

  // Runs the engine's update, as the output tick does, until the condition holds.
  bool updateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      core->update();
      g_usleep(2000);
    }
    return true;
  }

  void updateFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      core->update();
      g_usleep(2000);
    }
  }

  // Waits until the view's render shows the pixel.
  bool renderShows(WebView* view, int x, int y, Bgra expected) {
    return updateUntil([&] {
      const RenderBuffer* render = view->render();
      return render && pixelAt(*render, x, y) == expected;
    });
  }

  bool loaded(WebView* view) {
    return updateUntil([&] {
      for (const Callback& call : listener.calls)
        if (call.view == view && call.kind == Callback::LoadingFinished) return !view->isLoadingPage();
      return false;
    });
  }

  testsupport::TempDataFolder data;
  testsupport::HttpServer server;
  std::unique_ptr<WebCore> core;
  RecordingListener listener;
  std::vector<WebView*> views;
};

}  // namespace webtest
