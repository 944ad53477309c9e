// The controller's web view: engine start-up, page loads, the engine's
// notifications and scripts run in the page.

#include "keyer/app/halvorn_dlg.h"
#include "keyer/protocol/protocol_replies.h"
#include "keyer/web/address_rule.h"
#include "keyer/web/keyer_web_config.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

constexpr char kStatusLoading[] = "Loading";
constexpr char kStatusLoaded[] = "Loaded";
constexpr char kStatusPageEnded[] = "Page process ended";
// A whole interlaced frame is two ticks: both fields of transparent picture go
// out before the reload, so no field of the ended page stays on air.
constexpr int kTransparentTicksBeforeReload = 2;
constexpr char kPreviewCaption[] = "Preview";
constexpr char kPreviewCaptionPrefix[] = "Preview - ";

}  // namespace

void CHalvornDlg::StartWebCore() {
  m_pWebCore = WebCore::create(KeyerWebCoreConfig(m_strDataFolder));
  if (!m_pWebCore) platform::debugOutput("StartWebCore: the web engine did not start\n");
  m_pWebView = nullptr;
}

void CHalvornDlg::LoadPage(const std::string& url) {
  m_pageState = PageState::NotReady;
  if (m_nLoadUrlNotify == 1) {
    m_service.QueueReply(protocol::LoadingNotification(), m_nLoadUrlConnection);
    m_nLoadUrlNotify = 2;
  } else {
    m_nLoadUrlNotify = 0;  // a "loaded" still owed to an earlier remote load is dropped
  }
  ApplyPreviewSettings();
  // The old page leaves the air here, whether the new one loads or not.
  EditState().loadedUrl = url;
  const std::string address = AddressForUrlField(url);
  if (m_pWebView) {
    m_playout.releasePicture();  // the worker may still copy the old page's picture
    m_pWebView->setListener(nullptr);
    m_pWebView->destroy();
    m_pWebView = nullptr;
  }
  SetPreviewCaption(kPreviewCaption);
  m_strPageAddress = address;
  m_nTicksBeforePageReload = 0;
  m_bPageReloadSpent = false;
  m_bPageProcessEnded = false;
  if (!m_pWebCore) return;
  m_pWebView = m_pWebCore->createWebView(m_playout.format().width, m_playout.format().height, false);
  if (!m_pWebView) return;
  m_pWebView->setTransparent(true);
  m_pWebView->setPageClock(m_playout.pageClock());
  m_pWebView->setListener(this);
  m_pWebView->loadURL(address, std::string(), std::string(), std::string());
}

void CHalvornDlg::GoToUrl() {
  if (m_bClosing) return;  // no page and no output once the close has begun
  if (m_bOutputRunning) {
    m_pageState = PageState::NotReady;
    LoadPage(m_state.url);
  } else {
    StartOutput();
  }
}

void CHalvornDlg::ExecuteJavascript(const std::string& script) {
  if (!m_pWebView) return;  // no page: the script is dropped
  m_pWebView->executeJavascript(platform::toAnsi(script), std::string());
}

void CHalvornDlg::EvaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) {
  if (!m_pWebView) {
    done(ScriptResult{false, "No page is loaded"});
    return;
  }
  m_pWebView->evaluateJavascript(script, timeoutMs, std::move(done));
}

void CHalvornDlg::onNavigationStarted(WebView* caller, const std::string&, const std::string&) {
  if (caller != m_pWebView) return;
  m_pageState = PageState::Loading;
  if (m_lblStatus) m_lblStatus->set_text(kStatusLoading);
}

void CHalvornDlg::onLoadingFinished(WebView* caller) {
  if (caller != m_pWebView) return;
  m_pageState = PageState::Ready;
  if (m_lblStatus) m_lblStatus->set_text(kStatusLoaded);
  if (m_nLoadUrlNotify == 2) m_service.QueueReply(protocol::LoadedNotification(), m_nLoadUrlConnection);
  m_nLoadUrlNotify = 0;
  m_bPageReloadSpent = false;  // a later end of the page's process may reload it again
  m_bPageProcessEnded = false;
}

void CHalvornDlg::onWebProcessTerminated(WebView* caller) {
  if (caller != m_pWebView) return;
  if (m_lblStatus) m_lblStatus->set_text(kStatusPageEnded);
  m_bPageProcessEnded = true;  // subscribed clients are told with the next status event
  // The view's picture is transparent now; the ticks put it on air, also when
  // the process ended during a load.
  m_pageState = PageState::Ready;
  if (m_bPageReloadSpent) {
    platform::debugPrintf("Web page process ended again before %s loaded: off air, not loaded again\n",
                          m_strPageAddress.c_str());
    m_nTicksBeforePageReload = 0;
    return;
  }
  platform::debugPrintf("Web page process ended: off air, loading %s again\n", m_strPageAddress.c_str());
  m_bPageReloadSpent = true;
  m_nTicksBeforePageReload = kTransparentTicksBeforeReload;
}

void CHalvornDlg::ReloadAfterPageEnded() {
  if (m_nTicksBeforePageReload <= 0 || !m_pWebView) return;
  if (--m_nTicksBeforePageReload > 0) return;
  m_pWebView->loadURL(m_strPageAddress, std::string(), std::string(), std::string());
}

void CHalvornDlg::onTitleReceived(WebView* caller, const std::string& title, const std::string&) {
  if (caller != m_pWebView) return;
  // A navigation inside the view (a link, a script or meta redirect) first
  // reports an empty title; the previous one stays until the new page names
  // itself, so "Bookmark This" never stores an empty name because of it.
  if (title.empty()) return;
  m_strPageTitle = title;
  SetPreviewCaption(kPreviewCaptionPrefix + title);
}
