// The view's scripts run for their values (ScriptEvaluations does the work).

#include "keyer/web/offscreen_web_view.h"

void OffscreenWebView::evaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) {
  if (!m_view) {
    done(ScriptResult{false, "No page is loaded"});
    return;
  }
  m_scripts.start(m_view, script, timeoutMs, std::move(done));
}
