// The controller's side of the remote protocol: each request taken from the
// service goes to RemoteCommands, which reads State() and runs the actions
// below. The actions change the keyer's state, draw the controls from it as
// the program (no change signal runs), then run the handler the operator's
// change would. Nothing here opens a modal box: a client's request never
// waits for a person.

#include "keyer/app/halvorn_dlg.h"

#include "db/settings_records.h"
#include "keyer/app/remote_commands.h"
#include "keyer/preview/preview_thread.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"
#include "platform/text.h"

platform::LRESULT CHalvornDlg::OnRemoteRequest() {
  // A setAudioDevice is waiting for the sound server: this request waits
  // behind it, so the client gets its replies in order.
  if (m_bRemoteAudioReplyPending) {
    ++m_nDeferredRemoteRequests;
    return 0;
  }
  CWebSocketService::Request request;
  if (!m_service.TakeRequest(request)) return 0;
  RemoteCommands(*this).Handle(request.text, request.connectionSerial);
  // Published before the request is finished, so that the connection's next
  // query, answered on the service thread, sees what this one did.
  PublishState();
  // A setAudioDevice waiting for the sound server stays in hand until its
  // reply is queued, so that no later query of the client overtakes it.
  if (m_bRemoteAudioReplyPending) {
    m_nAudioReplyConnection = request.connectionSerial;
    m_bAudioReplyInHand = true;
    return 0;
  }
  m_service.FinishRequest(request.connectionSerial);
  return 0;
}

void CHalvornDlg::QueueReply(const std::string& text, std::uint64_t connection) { m_service.QueueReply(text, connection); }

bool CHalvornDlg::IsAuthenticated(std::uint64_t connection) const { return m_service.IsAuthenticated(connection); }

void CHalvornDlg::SetAuthenticated(std::uint64_t connection) { m_service.SetAuthenticated(connection); }

void CHalvornDlg::LoadUrlFromRemote(const std::string& url, std::uint64_t connection) {
  EditState().url = url;
  RenderUrl();
  m_nLoadUrlNotify = 1;
  m_nLoadUrlConnection = connection;
  GoToUrl();
}

bool CHalvornDlg::SelectCardByPrefix(const std::string& name) {
  // A name that matches no card changes nothing: the output, the selection
  // and what is on air stay as they were.
  if (!EditState().cards.selectByPrefix(name)) return false;
  RenderCardLists();
  OnCardSelChange();
  return true;
}

bool CHalvornDlg::SelectVideoModeByPrefix(const std::string& name) {
  // A name that matches no format changes nothing (no restart of the output).
  if (!EditState().videoModes.selectByPrefix(name)) return false;
  RenderCardLists();
  OnFormatSelChange();
  return true;
}

bool CHalvornDlg::SetKeyMode(const std::string& name) { return SetKeyModeByName(name) != 0; }

// The keyer takes the level at once and the reply follows; the slider and its
// label follow within kCoalescedRedrawInterval, once for a whole stream of levels.
void CHalvornDlg::SetKeyLevel(int level) { ChangeKeyLevel(level, Drawn::Coalesced); }

std::int64_t CHalvornDlg::SaveBookmark(const std::string& url) { return SaveBookmarkTitled(url, m_strPageTitle); }

std::int64_t CHalvornDlg::SaveBookmarkTitled(const std::string& url, const std::string& title) {
  std::string error;
  const std::int64_t id = InsertBookmarkRow(url, title, error);
  if (id == 0) ReportRemoteDatabaseError(error);
  else RemoteDatabaseReadsAgain();
  return id;
}

bool CHalvornDlg::DeleteBookmark(std::int64_t id) {
  std::optional<std::string> title;
  try {
    title = settings::DeleteBookmark(m_db, id);
  } catch (const CppSQLite3Exception& e) {
    // The list keeps its row; the client gets no reply.
    ReportRemoteDatabaseError(e.errorMessage());
    return false;
  }
  RemoteDatabaseReadsAgain();
  if (!title) return false;
  RemoveBookmarkRowById(id);
  return true;
}

bool CHalvornDlg::SelectAudioDevice(const std::string& name, std::function<void(bool taken)> answered) {
  auto endpoint = m_audioEndpoints.find(name);
  if (endpoint == m_audioEndpoints.end()) return false;
  platform::debugPrintf("Audio device found : %s (%s -> %s\n", name.c_str(), endpoint->first.c_str(),
                        endpoint->second.c_str());
  // The entry of exactly that name; a prefix search alone could pick another
  // device whose name merely begins with it.
  if (EditState().audioDevices.selectExactOrPrefix(name)) RenderAudioDevices();
  m_bRemoteAudioReplyPending = true;
  auto finish = [this, answered](bool taken) {
    if (answered) answered(taken);
    m_bRemoteAudioReplyPending = false;
    if (m_bAudioReplyInHand) {
      m_bAudioReplyInHand = false;
      PublishState();
      m_service.FinishRequest(m_nAudioReplyConnection);
    }
    // The requests that waited behind this one, each as it was posted.
    for (; m_nDeferredRemoteRequests > 0; --m_nDeferredRemoteRequests) handle().post(WM_REMOTE_REQUEST);
  };
  // The list lacks the entry (it cannot, while the map has the name): the
  // server was not asked, and the client hears so at once.
  if (!SetOutputAudioDevice(finish)) finish(false);
  return true;
}

bool CHalvornDlg::SelectZoomByPrefix(const std::string& zoom) {
  if (!EditState().zoom.selectByPrefix(zoom)) return false;
  RenderZoom();
  OnZoomSelChange();
  return true;
}

void CHalvornDlg::TogglePreview() {
  EditState().previewShown = !m_state.previewShown;
  RenderPreviewShown();
  OnShowPreviewClicked();
}

void CHalvornDlg::RequestPreviewSnapshot(std::uint64_t connection) {
  if (!m_pPreviewThread) return;
  // One request pending at a time: a later one takes its place and its client.
  m_pPreviewThread->m_wndPreview.m_nSnapshotConnection = connection;
  m_pPreviewThread->m_wndPreview.m_bCopyPreview = 1;
}

int CHalvornDlg::SetKeyModeByName(const std::string& name) {
  const std::optional<KeyingMode> mode = KeyModeByName(name);
  if (!mode) return 0;
  // A card must support the keying it is asked for; without a card every mode is allowed.
  if (m_pCurrentDevice && !SupportsKeying(m_pCurrentDevice->keyingCaps, *mode)) return 0;
  ChangeKeyingMode(*mode);
  return *mode + 1;
}
