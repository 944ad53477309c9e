#pragma once

// A web view that draws synthetic pictures, so that the playout can be
// checked line by line: each render n (counting from 1) has blue = n mod 256,
// green = its line mod 256, red = 0x5A and alpha 255 unless painted otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/web/web_core.h"

class FakeWebView : public WebView {
 public:
  FakeWebView(int width, int height) {
    m_render.width = width;
    m_render.height = height;
    m_render.rowSpan = width * 4;
    m_pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    m_render.buffer = m_pixels.data();
  }
  ~FakeWebView() override = default;

  // Puts this view in place of the controller's current one (a real view, if
  // the page loading made one, is ended first).
  void install(CHalvornDlg& dlg) {
    if (dlg.m_pWebView && dlg.m_pWebView != this) {
      dlg.m_pWebView->setListener(nullptr);
      dlg.m_pWebView->destroy();
    }
    dlg.m_pWebView = this;
    destroyed = false;
  }

  void destroy() override { destroyed = true; }
  void setListener(WebViewListener*) override {}
  void loadURL(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void executeJavascript(const std::string&, const std::string&) override {}
  bool isLoadingPage() override { return loading; }
  const RenderBuffer* render() override {
    ++renders;
    renderTimes.push_back(std::chrono::steady_clock::now());
    if (paint) {
      paint(m_pixels);
    } else {
      for (int y = 0; y < m_render.height; ++y)
        for (int x = 0; x < m_render.width; ++x) {
          std::uint8_t* p = &m_pixels[(static_cast<std::size_t>(y) * m_render.width + x) * 4];
          p[0] = static_cast<std::uint8_t>(renders);
          p[1] = static_cast<std::uint8_t>(y);
          p[2] = 0x5A;
          p[3] = 255;
        }
    }
    return &m_render;
  }
  void setTransparent(bool) override {}
  void focus() override {}
  void injectMouseMove(int, int) override {}
  void injectMouseDown(MouseButton) override {}
  void injectMouseUp(MouseButton) override {}
  void injectKeyboardEvent(const WebKeyboardEvent&) override {}

  int renders = 0;
  std::vector<std::chrono::steady_clock::time_point> renderTimes;
  bool loading = false;
  bool destroyed = false;
  std::function<void(std::vector<std::uint8_t>&)> paint;  // BGRA, rows width × 4 bytes

 private:
  std::vector<std::uint8_t> m_pixels;
  RenderBuffer m_render;
};
