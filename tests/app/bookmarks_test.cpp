// Bookmarks: the list and the table kept in step.

#include "tests/app/main_window_fixture.h"

namespace {

// Checks that the bookmarks shown in the dialog's list and those stored in the Bookmarks table
// agree. Both sides are read into the same plain row type, in the order each delivers them, so one
// comparison covers content, ids and order. Tests that need stored bookmarks prepare the database
// before they open the dialog, then drive its handlers directly and read back one or both sides.
struct Row {
  std::string name, location;
  int id;
  bool operator==(const Row&) const = default;
};

// Reads the store in display order; its columns are 0 name, 1 location and 2 id.
std::vector<Row> listRows(CHalvornDlg& w) {
  std::vector<Row> rows;
  for (const Gtk::TreeRow& row : w.m_bookmarkStore->children()) {
    Glib::ustring name, location;
    int id = 0;
    row.get_value(0, name);
    row.get_value(1, location);
    row.get_value(2, id);
    rows.push_back({name, location, id});
  }
  return rows;
}

// Opens a connection of its own, so it sees what has reached the database file and not what the
// dialog holds in memory.
std::vector<Row> tableRows(const testsupport::TempDataFolder& folder) {
  CppSQLite3DB db;
  db.open(folder.database());
  CppSQLite3Table table = db.loadTable("select * from Bookmarks;");
  std::vector<Row> rows;
  for (int i = 0; i < table.rowCount(); ++i) {
    table.selectRow(i);
    // The table keeps the id in column 0, ahead of title and address, so the cells are reordered
    // to match listRows.
    rows.push_back({table.cellOrEmpty(1), table.cellOrEmpty(2), atoi(table.cellOrEmpty(0))});
  }
  return rows;
}

// Takes a position in the list counted from 0, not a bookmark id; the row must exist.
void mark(CHalvornDlg& w, int row) { w.m_lstBookmarks->get_selection()->select(w.m_bookmarkStore->children()[row]); }

}  // namespace

TEST_F(MainWindowTest, BookmarksLoadInTableOrderAndAnEmptyTableGivesNoRows) {
  CHalvornDlg& empty = open();
  EXPECT_TRUE(listRows(empty).empty());
  EXPECT_TRUE(empty.GetBookmarkList().empty());
  EXPECT_EQ(empty.m_lstBookmarks->get_column(0)->get_title(), "Name");
  EXPECT_EQ(empty.m_lstBookmarks->get_column(0)->get_fixed_width(), 150);
  EXPECT_EQ(empty.m_lstBookmarks->get_column(1)->get_title(), "Location");
  EXPECT_EQ(empty.m_lstBookmarks->get_column(1)->get_fixed_width(), 550);
  close();

  // Id 7 is inserted before id 3, so insertion order and id order differ and the comparison below
  // can tell them apart.
  prepareDatabase({
      "insert into Bookmarks values (7, 'Weather', 'http://a/w');",
      "insert into Bookmarks values (3, NULL, 'http://a/n');",
  });
  CHalvornDlg& w = open();
  // Rows in the order the table returns them (by id); a NULL title is empty.
  EXPECT_EQ(listRows(w), (std::vector<Row>{{"", "http://a/n", 3}, {"Weather", "http://a/w", 7}}));
  auto list = w.GetBookmarkList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 3);
  EXPECT_EQ(list[1].url, "http://a/w");
}

TEST_F(MainWindowTest, BookmarkThisStoresTheCurrentTitleUnchanged) {
  CHalvornDlg& w = open();
  w.m_editUrl->set_text("http://host/first");
  w.OnBookmarkThis();  // before any page reported a title: empty name
  w.m_strPageTitle = "O'Brien's page";
  // Apostrophes in both title and address would end an SQL string early if they went into the
  // statement unescaped.
  w.m_editUrl->set_text("http://host/o'brien");
  w.OnBookmarkThis();
  auto rows = listRows(w);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[1].name, "O'Brien's page");
  EXPECT_EQ(rows[1].location, "http://host/o'brien");
  EXPECT_NE(rows[0].id, rows[1].id);
  // The ids are compared too, so the list must carry the id under which the table stored each
  // bookmark.
  EXPECT_EQ(tableRows(folder), rows);
  EXPECT_TRUE(boxes.boxes().empty());
}

// Two rows share the title 'Same', so a delete that went by title would hit the wrong row or both.
TEST_F(MainWindowTest, DeleteKeyRemovesTheMarkedRowFromListAndTable) {
  prepareDatabase({
      "create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));",
      "insert into Bookmarks values (1, 'Same', 'http://a/1');",
      "insert into Bookmarks values (2, 'Same', 'http://a/2');",
      "insert into Bookmarks values (3, 'Other', 'http://a/3');",
  });
  CHalvornDlg& w = open();
  w.OnBookmarkKeyDown(46);  // nothing marked yet: nothing happens
  EXPECT_EQ(listRows(w).size(), 3u);

  // Position 1 is the row with id 2; ids 1 and 3 must survive.
  mark(w, 1);
  w.OnBookmarkKeyDown(45);  // another key
  EXPECT_EQ(listRows(w).size(), 3u);
  w.OnBookmarkKeyDown(46);
  EXPECT_EQ(listRows(w), (std::vector<Row>{{"Same", "http://a/1", 1}, {"Other", "http://a/3", 3}}));
  EXPECT_EQ(tableRows(folder), listRows(w));

  // Removal by id takes the row of that id, not the first of its title.
  w.RemoveBookmarkRowById(3);
  // An id that no row has leaves the list as it is.
  w.RemoveBookmarkRowById(99);
  EXPECT_EQ(listRows(w), (std::vector<Row>{{"Same", "http://a/1", 1}}));

  mark(w, 0);
  w.OnBookmarkKeyDown(46);
  EXPECT_TRUE(listRows(w).empty());
  w.OnBookmarkKeyDown(46);  // the mark went with its row
  // Row 3 is still stored: RemoveBookmarkRowById took it out of the list alone, while the delete
  // key removes from both.
  EXPECT_EQ(tableRows(folder), (std::vector<Row>{{"Other", "http://a/3", 3}}));
}

TEST_F(MainWindowTest, AFailedInsertLeavesNoRowAndAFailedDeleteKeepsItsRow) {
  prepareDatabase({"create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));",
      "insert into Bookmarks values (5, 'Kept', 'http://a/5');"});
  CHalvornDlg& w = open();
  // The table goes behind the keyer's back: both statements now fail.
  w.m_db.runStatement("drop table Bookmarks;");
  // A failed insert is reported as id 0, and no row is added for it.
  EXPECT_EQ(w.AddBookmark("http://a/new"), 0);
  EXPECT_EQ(listRows(w), (std::vector<Row>{{"Kept", "http://a/5", 5}}));
  mark(w, 0);
  w.OnBookmarkKeyDown(46);
  EXPECT_EQ(listRows(w).size(), 1u);
  auto captions = boxes.captions();
  // One box for the failed insert and one for the failed delete.
  EXPECT_EQ(captions, (std::vector<std::string>{"Error", "Error"}));
}

TEST_F(MainWindowTest, DoubleClickLoadsTheMarkedBookmark) {
  prepareDatabase({"create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));",
      "insert into Bookmarks values (1, 'Page', '127.0.0.1:9/page');"});
  CHalvornDlg& w = open();
  w.OnBookmarkDblClk();  // nothing marked
  EXPECT_TRUE(w.State().url.empty());
  mark(w, 0);
  w.OnBookmarkDblClk();
  // The address is loaded as stored, with no scheme put in front.
  EXPECT_EQ(w.State().url, "127.0.0.1:9/page");
  EXPECT_TRUE(w.m_bOutputRunning);
}
