// The controller's side of the remote protocol: each request taken from the
// service goes to RemoteCommands, which reads State() and runs the actions
// below. The actions change the controls as the program, not as the operator
// (no change signal runs), then run the handler the operator's change would.
// Nothing here opens a modal box: a client's request never waits for a person.

#include "keyer/app/halvorn_dlg.h"

#include "db/settings_records.h"
#include "keyer/app/remote_commands.h"
#include "keyer/preview/preview_thread.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"
#include "platform/text.h"

namespace {

// Selects the entry as the program, not the operator: no change signal runs.
void SelectEntry(CHalvornDlg& dlg, Gtk::ComboBoxText* combo, int index) {
  CHalvornDlg::SilentUpdate silent(dlg);
  combo->set_active(index);
}

}  // namespace

platform::LRESULT CHalvornDlg::OnRemoteRequest() {
  CWebSocketService::Request request;
  m_service.TakeRequest(request);
  RemoteCommands(*this).Handle(request.text, request.connectionSerial);
  return 0;
}

void CHalvornDlg::QueueReply(const std::string& text, std::uint64_t connection) { m_service.QueueReply(text, connection); }

bool CHalvornDlg::IsAuthenticated(std::uint64_t connection) const { return m_service.IsAuthenticated(connection); }

void CHalvornDlg::SetAuthenticated(std::uint64_t connection) { m_service.SetAuthenticated(connection); }

void CHalvornDlg::LoadUrlFromRemote(const std::string& url) {
  {
    SilentUpdate silent(*this);
    m_editUrl->set_text(url);
  }
  m_nLoadUrlNotify = 1;
  GoToUrl();
}

bool CHalvornDlg::SelectCardByPrefix(const std::string& name) {
  const int index = FindEntryByPrefix(ComboEntries(m_cmbCards), name);
  if (index >= 0) SelectEntry(*this, m_cmbCards, index);
  // The card list's selection action runs in any case, on the unchanged
  // selection when nothing matched.
  OnCardSelChange();
  return index >= 0;
}

bool CHalvornDlg::SelectVideoModeByPrefix(const std::string& name) {
  const int index = FindEntryByPrefix(ComboEntries(m_cmbFormats), name);
  if (index >= 0) SelectEntry(*this, m_cmbFormats, index);
  OnFormatSelChange();
  return index >= 0;
}

bool CHalvornDlg::SetKeyMode(const std::string& name) { return SetKeyModeByName(name) != 0; }

void CHalvornDlg::SetKeyLevel(int level) {
  {
    SilentUpdate silent(*this);
    m_sldKeyLevel->set_value(level);  // the slider keeps it within 0 to 255
  }
  OnKeyLevelScroll();
}

std::int64_t CHalvornDlg::SaveBookmark(const std::string& url) {
  std::string error;
  const std::int64_t id = InsertBookmarkRow(url, error);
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
  RemoveBookmarkRowByTitle(platform::fromAnsi(*title));
  return true;
}

bool CHalvornDlg::SelectAudioDevice(const std::string& name) {
  auto endpoint = m_audioEndpoints.find(name);
  if (endpoint == m_audioEndpoints.end()) return false;
  platform::debugPrintf("Audio device found : %s (%s -> %s\n", name.c_str(), endpoint->first.c_str(),
                        endpoint->second.c_str());
  // The entry of exactly that name; a prefix search alone could pick another
  // device whose name merely begins with it.
  const int index = FindEntryExactOrPrefix(ComboEntries(m_cmbAudio), name);
  if (index >= 0) SelectEntry(*this, m_cmbAudio, index);
  SetOutputAudioDevice();
  return true;
}

bool CHalvornDlg::SelectZoomByPrefix(const std::string& zoom) {
  const int index = FindEntryByPrefix(ComboEntries(m_cmbZoom), zoom);
  if (index < 0) return false;
  SelectEntry(*this, m_cmbZoom, index);
  OnZoomSelChange();
  return true;
}

void CHalvornDlg::TogglePreview() {
  {
    SilentUpdate silent(*this);
    m_chkShowPreview->set_active(m_bShowPreview == 0);
  }
  OnShowPreviewClicked();
}

void CHalvornDlg::RequestPreviewSnapshot() {
  if (m_pPreviewThread) m_pPreviewThread->m_wndPreview.m_bCopyPreview = 1;
}

int CHalvornDlg::SetKeyModeByName(const std::string& name) {
  const std::optional<KeyingMode> mode = KeyModeByName(name);
  if (!mode) return 0;
  // A card must support the keying it is asked for: bit 0 internal, bit 1
  // external. No keying is always allowed, and every mode without a card.
  if (m_pCurrentDevice && *mode != noKeying && !(m_pCurrentDevice->keyingCaps & (1u << (*mode - 1)))) return 0;
  CheckKeyingButton(KeyingButtonForMode(*mode));
  OnKeyingClicked(*mode);
  return *mode + 1;
}
