// The bookmark list (control 1018) and its table. The list is the keyer's
// working copy: filled from the table once at start, then kept in step with it
// by every operation.

#include "db/settings_records.h"
#include "keyer/app/halvorn_dlg.h"
#include "platform/decimal.h"
#include "platform/message_box.h"
#include "platform/text.h"

namespace {

enum BookmarkColumn { kName = 0, kLocation = 1, kId = 2 };

// The id column holds the bookmark's row id, a gint64 (G_TYPE_INT64 is glibmm's
// long long; its long is G_TYPE_LONG).
using RowId = long long;

}  // namespace

void CHalvornDlg::LoadBookmarks() {
  CppSQLite3Table table = settings::LoadBookmarkTable(m_db);
  for (int row = 0; row < table.rowCount(); ++row) {
    table.selectRow(row);
    Gtk::TreeRow item = *m_bookmarkStore->append();
    item.set_value(kName, Glib::ustring(platform::fromAnsi(table.cellOrEmpty(1))));
    item.set_value(kLocation, Glib::ustring(platform::fromAnsi(table.cellOrEmpty(2))));
    item.set_value(kId, static_cast<RowId>(platform::readDecimal64(table.cell(0))));
  }
}

std::int64_t CHalvornDlg::InsertBookmarkRow(const std::string& url, const std::string& title, std::string& error) {
  Gtk::TreeModel::iterator item = m_bookmarkStore->append();
  (*item).set_value(kName, Glib::ustring(title));
  std::int64_t id = 0;
  try {
    id = settings::InsertBookmark(m_db, platform::toAnsi(title), platform::toAnsi(url));
  } catch (const CppSQLite3Exception& e) {
    // The new row stands for no bookmark: it goes again, so that a later
    // Delete on it cannot remove another bookmark.
    m_bookmarkStore->erase(item);
    error = e.errorMessage() ? e.errorMessage() : "";
    return 0;
  }
  (*item).set_value(kLocation, Glib::ustring(url));
  (*item).set_value(kId, static_cast<RowId>(id));
  return id;
}

std::int64_t CHalvornDlg::AddBookmark(const std::string& url) {
  std::string error;
  const std::int64_t id = InsertBookmarkRow(url, m_strPageTitle, error);
  if (id == 0) platform::messageBox(nullptr, error, "Error");
  return id;
}

void CHalvornDlg::OnBookmarkThis() { AddBookmark(m_state.url); }

void CHalvornDlg::OnBookmarkKeyDown(unsigned keyCode) {
  if (keyCode != 46) return;  // Delete
  const int mark = m_nBookmarkSelectionMark;
  if (mark < 0 || mark >= static_cast<int>(m_bookmarkStore->children().size())) return;
  Gtk::TreeModel::iterator item = m_bookmarkStore->children()[mark];
  RowId id = 0;
  (*item).get_value(kId, id);
  try {
    settings::DeleteBookmark(m_db, id);  // a row already gone from the table leaves the list too
  } catch (const CppSQLite3Exception& e) {
    platform::messageBox(nullptr, e.errorMessage() ? e.errorMessage() : "", "Error");
    return;  // the row stays: its bookmark is still in the table
  }
  m_bookmarkStore->erase(item);
  SyncBookmarkSelectionMark();
}

void CHalvornDlg::SyncBookmarkSelectionMark() {
  // The list may move its highlight to a neighbouring row when the selected
  // one goes; the mark follows what the operator sees, so the next Delete,
  // double click or Enter acts on the highlighted row (or on none).
  auto row = m_lstBookmarks->get_selection()->get_selected();
  m_nBookmarkSelectionMark = row ? m_bookmarkStore->get_path(row)[0] : -1;
}

void CHalvornDlg::OnBookmarkDblClk() {
  const int mark = m_nBookmarkSelectionMark;
  if (mark < 0 || mark >= static_cast<int>(m_bookmarkStore->children().size())) return;
  Glib::ustring url;
  (*m_bookmarkStore->children()[mark]).get_value(kLocation, url);
  EditState().url = url.raw();
  RenderUrl();
  GoToUrl();
}

std::vector<CHalvornDlg::BookmarkItem> CHalvornDlg::GetBookmarkList() const {
  std::vector<BookmarkItem> items;
  for (const Gtk::TreeRow& row : m_bookmarkStore->children()) {
    BookmarkItem item{0, {}};
    Glib::ustring url;
    RowId id = 0;
    row.get_value(kId, id);
    item.id = id;
    row.get_value(kLocation, url);
    item.url = url;
    items.push_back(std::move(item));
  }
  return items;
}

void CHalvornDlg::RemoveBookmarkRowById(std::int64_t id) {
  for (Gtk::TreeModel::iterator row = m_bookmarkStore->children().begin(); row; ++row) {
    RowId rowId = 0;
    (*row).get_value(kId, rowId);
    if (rowId == id) {
      m_bookmarkStore->erase(row);
      SyncBookmarkSelectionMark();
      return;
    }
  }
}
