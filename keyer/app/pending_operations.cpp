// Operations of the controller whose subsystem has not landed yet. Each block
// goes when its subsystem's own file defines the operations.

#include "keyer/app/halvorn_dlg.h"

// ---- web: keyer/web/page_loading.cpp, keyer/web/input_injection.cpp ----
void CHalvornDlg::StartWebCore() {}
void CHalvornDlg::LoadPage(const std::string&) {}
void CHalvornDlg::GoToUrl() { if (!m_bOutputRunning) StartOutput(); }
void CHalvornDlg::ExecuteJavascript(const std::string&) {}
void CHalvornDlg::onNavigationStarted(WebView*, const std::string&, const std::string&) {}
void CHalvornDlg::onLoadingFinished(WebView*) {}
void CHalvornDlg::onTitleReceived(WebView*, const std::string&, const std::string&) {}
platform::LRESULT CHalvornDlg::OnForwardedKey(unsigned, platform::WPARAM, platform::LPARAM) { return 0; }
platform::LRESULT CHalvornDlg::OnForwardedMouse(platform::WPARAM, platform::LPARAM) { return 0; }
// ---- end web ----

