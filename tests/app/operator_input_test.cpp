// The operator's input through real key and button events: the bookmark list
// (Delete, double click, Enter) acting on the highlighted row, the URL
// field's typing limit, which never cuts a URL the program sets, the URL of
// the command line loaded as given, and the title a bookmark is stored with.

#include <string>
#include <vector>

#include "tests/app/main_window_fixture.h"
#include "tests/support/gtk_input.h"
#include "tests/support/http_server.h"

namespace {

using testsupport::pressKeyOn;
using testsupport::pumpUntil;

// The URL of a bookmark row, by the list's columns (name, location, id).
std::vector<std::string> listLocations(CHalvornDlg& w) {
  std::vector<std::string> urls;
  for (const Gtk::TreeRow& row : w.m_bookmarkStore->children()) {
    Glib::ustring location;
    row.get_value(1, location);
    urls.push_back(location);
  }
  return urls;
}

std::vector<std::string> tableLocations(const testsupport::TempDataFolder& folder) {
  CppSQLite3DB db;
  db.open(folder.database());
  CppSQLite3Table table = db.loadTable("select Url from Bookmarks order by BookmarkId;");
  std::vector<std::string> urls;
  for (int i = 0; i < table.rowCount(); ++i) {
    table.selectRow(i);
    urls.push_back(table.cellOrEmpty(0));
  }
  return urls;
}

// The row the list highlights, -1 when none.
int highlighted(CHalvornDlg& w) {
  auto row = w.m_lstBookmarks->get_selection()->get_selected();
  return row ? w.m_bookmarkStore->get_path(row)[0] : -1;
}

std::string highlightedUrl(CHalvornDlg& w) {
  const int row = highlighted(w);
  return row < 0 ? std::string() : listLocations(w)[static_cast<size_t>(row)];
}

class OperatorInputTest : public MainWindowTest {
 protected:
  CHalvornDlg& openWithBookmarks(const std::vector<std::string>& urls, std::vector<const char*> args = {}) {
    std::vector<std::string> statements = {
        "create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));"};
    for (size_t i = 0; i < urls.size(); ++i)
      statements.push_back("insert into Bookmarks values (" + std::to_string(i + 1) + ", 'Same title', '" + urls[i] +
                           "');");
    std::vector<const char*> texts;
    for (const std::string& s : statements) texts.push_back(s.c_str());
    prepareDatabase(texts);
    CHalvornDlg& w = open(std::move(args));
    w.m_pWindow->show();
    EXPECT_TRUE(pumpUntil([&] { return w.m_pWindow->get_mapped() && w.m_lstBookmarks->get_bin_window(); }));
    testsupport::pumpFor(std::chrono::milliseconds(50));  // the list lays out its rows
    return w;
  }

  void clickRow(CHalvornDlg& w, int row) {
    double x = 0, y = 0;
    testsupport::rowCentre(*w.m_lstBookmarks, row, x, y);
    testsupport::clickAt(w.m_lstBookmarks->get_bin_window()->gobj(), x, y);
    ASSERT_TRUE(pumpUntil([&] { return highlighted(w) == row; })) << "the click did not select row " << row;
  }
};

TEST_F(OperatorInputTest, DeleteTwiceRemovesWhatIsHighlightedEachTime) {
  CHalvornDlg& w = openWithBookmarks({"127.0.0.1:9/a", "127.0.0.1:9/b", "127.0.0.1:9/c", "127.0.0.1:9/d"});
  clickRow(w, 1);
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE("Delete number " + std::to_string(press + 1));
    const std::vector<std::string> before = listLocations(w);
    const std::string target = highlightedUrl(w);
    pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Delete);
    testsupport::pumpFor(std::chrono::milliseconds(20));
    std::vector<std::string> expected = before;
    if (!target.empty()) expected.erase(std::find(expected.begin(), expected.end(), target));
    EXPECT_EQ(expected, listLocations(w)) << "the highlighted row goes, and only it";
    EXPECT_EQ(listLocations(w), tableLocations(folder));
    // Whatever the list highlights now is what the next key acts on.
    const int shown = highlighted(w);
    testsupport::pumpFor(std::chrono::milliseconds(10));
    EXPECT_EQ(shown, highlighted(w));
  }
  // A double click and Enter act on the highlighted row too.
  const std::string target = highlightedUrl(w);
  if (!target.empty()) {
    pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Return);
    EXPECT_TRUE(pumpUntil([&] { return w.m_bOutputRunning; }));
    EXPECT_EQ(target, w.State().url);
  }
}

TEST_F(OperatorInputTest, DoubleClickAndEnterLoadTheBookmarkOfTheRow) {
  CHalvornDlg& w = openWithBookmarks({"127.0.0.1:9/first", "127.0.0.1:9/second", "127.0.0.1:9/third"});
  double x = 0, y = 0;
  testsupport::rowCentre(*w.m_lstBookmarks, 2, x, y);
  testsupport::doubleClickAt(w.m_lstBookmarks->get_bin_window()->gobj(), x, y);
  ASSERT_TRUE(pumpUntil([&] { return w.m_bOutputRunning; }));
  EXPECT_EQ("127.0.0.1:9/third", w.State().url);

  clickRow(w, 0);
  pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Return);
  EXPECT_TRUE(pumpUntil([&] { return w.State().url == "127.0.0.1:9/first"; })) << w.State().url;
  EXPECT_TRUE(w.m_bOutputRunning);
}

TEST_F(OperatorInputTest, TheKeysActOnTheHighlightedRowWhenRowsAboveItGoOrItIsCleared) {
  CHalvornDlg& w = openWithBookmarks({"127.0.0.1:9/a", "127.0.0.1:9/b", "127.0.0.1:9/c", "127.0.0.1:9/d"});
  clickRow(w, 2);
  // A remote client deletes a row above the highlighted one, which moves up.
  ASSERT_TRUE(w.DeleteBookmark(1));
  ASSERT_EQ("127.0.0.1:9/c", highlightedUrl(w));
  pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Delete);
  testsupport::pumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:9/b", "127.0.0.1:9/d"}), listLocations(w));
  EXPECT_EQ(listLocations(w), tableLocations(folder));

  // Ctrl+Space takes the highlight off its row: Delete and Enter then act on nothing.
  clickRow(w, 0);
  w.m_lstBookmarks->grab_focus();
  testsupport::pressKey(*w.m_lstBookmarks, GDK_KEY_space, GDK_CONTROL_MASK);
  ASSERT_TRUE(pumpUntil([&] { return highlighted(w) < 0; })) << "Ctrl+Space did not clear the highlight";
  pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Delete);
  pressKeyOn(*w.m_lstBookmarks, GDK_KEY_Return);
  testsupport::pumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:9/b", "127.0.0.1:9/d"}), listLocations(w));
  EXPECT_EQ(listLocations(w), tableLocations(folder));
  EXPECT_FALSE(w.m_bOutputRunning) << "Enter loaded a bookmark no row shows selected";
}

TEST_F(OperatorInputTest, TypingStopsAtTheLimitButASetUrlIsKeptWhole) {
  const std::string longUrl = "127.0.0.1:9/" + std::string(1500 - 12, 'x');
  ASSERT_EQ(1500u, longUrl.size());
  const std::string arg = "url=" + longUrl;
  // From the command line and from a bookmark.
  CHalvornDlg& w = openWithBookmarks({"127.0.0.1:9/" + std::string(1500 - 12, 'b')}, {arg.c_str()});
  EXPECT_TRUE(longUrl == w.State().url) << w.State().url.size();
  EXPECT_TRUE(longUrl == w.m_editUrl->get_text().raw());
  double x = 0, y = 0;
  testsupport::rowCentre(*w.m_lstBookmarks, 0, x, y);
  testsupport::doubleClickAt(w.m_lstBookmarks->get_bin_window()->gobj(), x, y);
  EXPECT_TRUE(pumpUntil([&] { return w.State().url.size() == 1500 && w.State().url.back() == 'b'; }))
      << w.State().url.size();
  EXPECT_TRUE(w.State().url == w.m_editUrl->get_text().raw()) << "the URL field shows the bookmark whole";

  // Typing at the end of the field (the focus selects all; the caret goes to the end).
  auto typeAtEnd = [&](guint key) {
    w.m_editUrl->grab_focus();
    w.m_editUrl->set_position(-1);
    testsupport::pressKey(*w.m_editUrl, key);
    testsupport::pumpFor(std::chrono::milliseconds(10));
  };
  // A field of 998 characters takes two more, then no more.
  w.m_editUrl->set_text(std::string(CHalvornDlg::kUrlLimit - 2, 'y'));
  for (int i = 0; i < 3; ++i) typeAtEnd(GDK_KEY_z);
  const std::string typed = w.m_editUrl->get_text().raw();
  EXPECT_EQ(static_cast<size_t>(CHalvornDlg::kUrlLimit), typed.size());
  EXPECT_EQ("yzz", typed.substr(typed.size() - 3));
  EXPECT_TRUE(typed == w.State().url) << "what is typed is the state's URL";
  // A field set longer than the limit keeps its text and takes no typing.
  w.m_editUrl->set_text(std::string(1200, 'y'));
  EXPECT_EQ(1200u, w.m_editUrl->get_text().size()) << "the program's own text is not cut";
  typeAtEnd(GDK_KEY_z);
  EXPECT_TRUE(std::string(1200, 'y') == w.m_editUrl->get_text().raw());
}

TEST_F(OperatorInputTest, TheCommandLinesUrlIsLoadedAsGivenWithUrlInsideIt) {
  testsupport::HttpServer http;
  http.addPage("/x.html", "<html><title>X</title></html>");
  const std::string url = http.url("/x.html") + "?returnurl=abc&url=def";
  const std::string arg = "url=" + url;
  CHalvornDlg& w = openWithBookmarks({}, {arg.c_str()});
  EXPECT_EQ(url, w.State().url);
  ASSERT_TRUE(pumpUntil([&] { return w.m_strPageTitle == "X"; }, std::chrono::seconds(30)));
  bool asked = false;
  for (const auto& request : http.requests()) asked |= request.path == "/x.html?returnurl=abc&url=def";
  EXPECT_TRUE(asked) << "the page was not asked for with its query as given";
}

TEST_F(OperatorInputTest, ARedirectKeepsThePreviousTitleForBookmarkThis) {
  testsupport::HttpServer http;
  http.addPage("/first.html",
               "<html><head><title>First page</title>"
               "<script>setTimeout(function () { location.href = '/second.html'; }, 200);</script></head></html>");
  http.addPage("/second.html", "<html><body>no title here</body></html>");
  CHalvornDlg& w = openWithBookmarks({});
  w.m_editUrl->set_text(http.url("/first.html"));
  pressKeyOn(*w.m_editUrl, GDK_KEY_Return);
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (const auto& request : http.requests())
          if (request.path == "/second.html") return w.m_lblStatus->get_text() == "Loaded";
        return false;
      },
      std::chrono::seconds(30)))
      << "the page never moved on";
  testsupport::pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ("First page", w.m_strPageTitle);
  pressKeyOn(*w.m_btnBookmarkThis, GDK_KEY_space);
  ASSERT_TRUE(pumpUntil([&] { return !listLocations(w).empty(); }));
  Glib::ustring name;
  w.m_bookmarkStore->children()[0]->get_value(0, name);
  EXPECT_EQ("First page", name.raw());
}

}  // namespace
