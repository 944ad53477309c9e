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

// ---- output: keyer/output/device_discovery.cpp, keyer/output/playout_engine.cpp ----
bool CHalvornDlg::CheckDriverVersion() { return false; }
void CHalvornDlg::DiscoverCards() {}
bool CHalvornDlg::SelectVideoDevice(const std::string&) { return false; }
void CHalvornDlg::OnCardSelChange() {}
void CHalvornDlg::StartOutput() {}
void CHalvornDlg::StopOutput() {}
void CHalvornDlg::RenderTick() {}
void CHalvornDlg::TransferFrame() {}
void CHalvornDlg::CopyField(int) {}
void CHalvornDlg::ApplyKeying() {}
void CHalvornDlg::SetOnline(bool online) { m_bOnline = online ? 1 : 0; }
void CHalvornDlg::OnFormatSelChange() {}
void CHalvornDlg::OnKeyingClicked(int keyingMode) { m_nKeyingMode = keyingMode; }
void CHalvornDlg::OnKeyLevelScroll() {}
void CHalvornDlg::OnOnlineClicked() { SetOnline(!m_bOnline); }
bool CHalvornDlg::DrawOnlineButton(const Cairo::RefPtr<Cairo::Context>&) { return false; }
void CHalvornDlg::WorkerThread() {}
HRESULT CHalvornDlg::QueryInterface(REFIID, void**) { return E_NOINTERFACE; }
ULONG CHalvornDlg::AddRef() { return 1; }
ULONG CHalvornDlg::Release() { return 1; }
HRESULT CHalvornDlg::ScheduledFrameCompleted(IDeckLinkVideoFrame*, BMDOutputFrameCompletionResult) { return S_OK; }
HRESULT CHalvornDlg::ScheduledPlaybackHasStopped() { return S_OK; }
// ---- end output ----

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
