// The keyer's state read from the controls and fields that hold it, for the
// remote commands and for anything else that must not read a control itself.

#include "keyer/app/halvorn_dlg.h"

namespace {

ListState ComboState(Gtk::ComboBoxText* combo) {
  ListState list;
  if (!combo) return list;
  list.entries = CHalvornDlg::ComboEntries(combo);
  list.selected = combo->get_active_row_number();
  return list;
}

}  // namespace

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

KeyerState CHalvornDlg::State() const {
  KeyerState state;
  if (m_editUrl) state.url = m_editUrl->get_text().raw();
  state.loadedUrl = m_strLoadedUrl;
  state.hasCard = m_pCurrentDevice != nullptr;
  if (m_pCurrentDevice) state.cardName = m_pCurrentDevice->modelName;
  state.cards = ComboState(m_cmbCards);
  state.videoModes = ComboState(m_cmbFormats);
  if (m_radNoKeying) state.checkedKeyingButton = CheckedKeyingButton();
  state.keyingMode = m_nKeyingMode;
  state.keyLevel = m_nKeyLevel;
  state.online = m_bOnline != 0;
  state.previewShown = m_bShowPreview != 0;
  state.zoom = ComboState(m_cmbZoom);
  state.audioDevices = ComboState(m_cmbAudio);
  for (const auto& [name, id] : m_audioEndpoints) state.audioEndpointNames.push_back(name);
  state.currentAudioDevice = m_strCurrentAudioDevice;
  state.outputRunning = m_bOutputRunning;
  state.pageProcessEnded = m_pWebView != nullptr && m_bPageProcessEnded;
  return state;
}

std::vector<protocol::BookmarkEntry> CHalvornDlg::Bookmarks() const {
  std::vector<protocol::BookmarkEntry> entries;
  for (const BookmarkItem& item : GetBookmarkList()) entries.push_back({item.id, item.url});
  return entries;
}
