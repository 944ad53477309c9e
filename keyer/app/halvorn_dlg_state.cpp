// The keyer's state and the controls that show it. The state is held in
// m_state alone: each change goes through EditState (which marks the
// published state changed), the controls are drawn from it by the Render
// functions, and the operator's input on a control is taken into it by the
// control's signal before the handler of the change runs. The remote commands
// read State() and never a control.

#include "keyer/app/halvorn_dlg.h"

std::vector<std::string> CHalvornDlg::ComboEntries(Gtk::ComboBoxText* combo) {
  std::vector<std::string> texts;
  if (!combo) return texts;
  for (const Gtk::TreeRow& row : combo->get_model()->children()) {
    Glib::ustring text;
    row.get_value(combo->get_entry_text_column(), text);
    texts.push_back(text.raw());
  }
  return texts;
}

KeyerState& CHalvornDlg::EditState() {
  MarkStateChanged();
  return m_state;
}

KeyerState CHalvornDlg::State() const {
  KeyerState state = m_state;
  // What the controller knows of its devices and its output, as they are now.
  state.hasCard = m_pCurrentDevice != nullptr;
  state.cardName = m_pCurrentDevice ? m_pCurrentDevice->modelName : std::string();
  state.audioEndpointNames.clear();
  for (const auto& [name, id] : m_audioEndpoints) state.audioEndpointNames.push_back(name);
  state.outputRunning = m_bOutputRunning;
  state.pageProcessEnded = m_pWebView != nullptr && m_bPageProcessEnded;
  return state;
}

std::vector<protocol::BookmarkEntry> CHalvornDlg::Bookmarks() const {
  std::vector<protocol::BookmarkEntry> entries;
  for (const BookmarkItem& item : GetBookmarkList()) entries.push_back({item.id, item.url});
  return entries;
}

// ---- The controls drawn from the state ----

void CHalvornDlg::RenderList(Gtk::ComboBoxText* combo, const ListState& list) {
  if (!combo) return;
  SilentUpdate silent(*this);
  if (ComboEntries(combo) != list.entries) {
    combo->remove_all();
    for (const std::string& entry : list.entries) combo->append(entry);
  }
  if (combo->get_active_row_number() != list.selected) combo->set_active(list.selected);
}

void CHalvornDlg::RenderUrl() {
  if (!m_editUrl || m_editUrl->get_text().raw() == m_state.url) return;
  SilentUpdate silent(*this);
  m_editUrl->set_text(m_state.url);
}

void CHalvornDlg::RenderCardLists() {
  RenderList(m_cmbCards, m_state.cards);
  RenderList(m_cmbFormats, m_state.videoModes);
}

void CHalvornDlg::RenderZoom() { RenderList(m_cmbZoom, m_state.zoom); }

void CHalvornDlg::RenderAudioDevices() { RenderList(m_cmbAudio, m_state.audioDevices); }

void CHalvornDlg::RenderPreviewShown() {
  if (!m_chkShowPreview || m_chkShowPreview->get_active() == m_state.previewShown) return;
  SilentUpdate silent(*this);
  m_chkShowPreview->set_active(m_state.previewShown);
}

// ---- The operator's input taken into the state ----

void CHalvornDlg::TakeUrlTyped() { EditState().url = m_editUrl->get_text().raw(); }

void CHalvornDlg::TakeListSelection(Gtk::ComboBoxText* combo, ListState KeyerState::*list) {
  (EditState().*list).select(combo->get_active_row_number());
}
