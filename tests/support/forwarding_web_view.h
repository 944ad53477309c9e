/*
 * Hands each call to the wrapped view with its arguments and result unchanged, and keeps no state
 * besides the pointer to it. A subclass overrides the calls it wants to observe and reaches the
 * real view through view() to pass them on. The listener goes straight to the wrapped view, so
 * notifications back to it do not come through here.
 */
#pragma once

// A web view that passes every call to another (the keyer's real one), for
// tests and benches that watch the calls the playout makes; they override
// the calls they note.

#include <cstdint>
#include <string>

#include "keyer/web/web_core.h"

namespace testsupport {

class ForwardingWebView : public WebView {
 public:
  explicit ForwardingWebView(WebView* view) : m_view(view) {}
  // Destroys only the wrapped view; this wrapper remains and belongs to whoever created it.
  void destroy() override { m_view->destroy(); }
  void setListener(WebViewListener* listener) override { m_view->setListener(listener); }
  void loadURL(const std::string& url, const std::string& frame, const std::string& user,
               const std::string& password) override {
    m_view->loadURL(url, frame, user, password);
  }
  void executeJavascript(const std::string& script, const std::string& frame) override {
    m_view->executeJavascript(script, frame);
  }
  bool isLoadingPage() override { return m_view->isLoadingPage(); }
  const RenderBuffer* render() override { return m_view->render(); }
  const RenderBuffer* renderAt(std::int64_t pageTimeUs) override { return m_view->renderAt(pageTimeUs); }
  void setPageClock(bool on) override { m_view->setPageClock(on); }
  bool requestPicture(std::int64_t pageTimeUs) override { return m_view->requestPicture(pageTimeUs); }
  void setTransparent(bool transparent) override { m_view->setTransparent(transparent); }
  void focus() override { m_view->focus(); }
  void injectMouseMove(int x, int y) override { m_view->injectMouseMove(x, y); }
  void injectMouseDown(MouseButton button) override { m_view->injectMouseDown(button); }
  void injectMouseUp(MouseButton button) override { m_view->injectMouseUp(button); }
  void injectKeyboardEvent(const WebKeyboardEvent& event) override { m_view->injectKeyboardEvent(event); }

 protected:
  WebView* view() const { return m_view; }

 private:
  // Not owned and not checked for null: it must be valid whenever a call is forwarded.
  WebView* m_view;
};

}  // namespace testsupport
