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

// ---- remote: keyer/remote/remote_request.cpp, keyer/remote/client_authentication.cpp ----
platform::LRESULT CHalvornDlg::OnRemoteRequest() { return 0; }
int CHalvornDlg::SetKeyModeByName(const std::string&) { return 0; }
bool CHalvornDlg::CheckClientCredentials(const std::string&, const std::string&) { return false; }
// ---- end remote ----

// ---- preview: keyer/preview/preview_control.cpp ----
void CHalvornDlg::StartPreviewThread() {}
void CHalvornDlg::ApplyPreviewSettings() {}
void CHalvornDlg::OnShowPreviewClicked() {}
void CHalvornDlg::OnZoomSelChange() {}
void CHalvornDlg::SetPreviewCaption(const std::string&) {}
void CHalvornDlg::ClosePreviewAndWait() {}
// ---- end preview ----
