// The remote commands byte for byte, through a real main window on software
// cards and a WebSocket client on loopback. Each table runs in order: a case
// sees the state the cases before it left.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/soft_card_config.h"
#include "keyer/preview/preview_thread.h"
#include "tests/support/http_server.h"
#include "tests/remote/remote_test_window.h"

namespace {

using namespace std::chrono_literals;

// One step of a table: a request, the complete list of replies it must cause, and an optional look
// at the window afterwards. The tests hand tables of these to run(), which sends the requests one
// after another over the same connection, so a step can rely on the settings made by those before
// it. kNone and One() supply the expected lists, and Reply() adds the opening the replies share.
// Effects that outlast the table, such as database rows and message boxes, are checked after run()
// returns.
struct Case {
  std::string request;
  std::vector<std::string> expected;  // empty: no reply
  // Runs after the replies have been compared, so it sees the window as the handled request left
  // it. Left out, it is null and run() skips it.
  std::function<void(CHalvornDlg&)> check = nullptr;
};

class RemoteCommandTest : public RemoteWindowTest {
 protected:
  // Sends the requests in order and compares whole lists of replies, so a surplus reply fails a
  // case just as a missing one does. A failed case doesn't stop the table; the cases after it may
  // then fail too, because they build on its state.
  void run(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // The index tells apart cases that send the same request, such as the repeated getKeyLevel.
      SCOPED_TRACE("case " + std::to_string(i) + ": " + c.request);
      EXPECT_EQ(replies(c.request), c.expected);
      if (c.check) c.check(*dlg);
    }
  }
};

// Expects silence, which differs from a reply with "succeed" : false: the client is told nothing
// at all.
const std::vector<std::string> kNone;

// Expects exactly one reply, given without the common opening.
std::vector<std::string> One(const std::string& rest) { return {Reply(rest)}; }

// The URL goes in as it stands, so callers pass it already escaped for JSON: a"b\c has to be
// written as a\"b\\c.
std::string Url(const std::string& url) { return R"(getCurrentUrl" , "succeed" : true , "data" : ")" + url + "\"}"; }

// Separates messages that are ignored from commands that are unknown. The values of type and id
// match in any letter case, but the member names must be exact, so "Type" gets no answer. A
// well-formed request with an unknown id is the one kind of bad message here that is answered. The
// deeply nested texts must not exhaust the stack: the one with 500000 closed levels is valid JSON
// and is answered, as getCurrentUrl has no use for its data.
TEST_F(RemoteCommandTest, RequestsThatAreNotCommandsGetNoReply) {
  openRemote();
  connectAuthenticated();
  run({
      {Request("getCurrentUrl"), One(Url(""))},
      {R"({"type" : "REQUEST", "id" : "GETCURRENTURL"})", One(Url(""))},
      {R"({"Type" : "request", "id" : "getCurrentUrl"})", kNone},
      {R"({"type" : "response", "id" : "getCurrentUrl"})", kNone},
      {R"({"type" : 1, "id" : "getCurrentUrl"})", kNone},
      {R"({"type" : "request"})", kNone},
      {R"({"type" : "request", "id" : 5})", kNone},
      {R"({"type" : "request", "id" : "noSuchCommand"})", One(R"(noSuchCommand" , "succeed" : false , "error" : "Unknown command"})")},
      {R"(["request", "getCurrentUrl"])", kNone},
      {"getCurrentUrl", kNone},
      {Request("getCurrentUrl") + Request("getCurrentUrl"), kNone},  // two objects in one message
      // A text ends at its first zero byte.
      {Request("getCurrentUrl") + std::string(1, '\0') + "{", One(Url(""))},
      {std::string(R"({"type" : "req)") + std::string(1, '\0') + R"(uest", "id" : "getCurrentUrl"})", kNone},
      {"{\"type\" : \"request\", \"id\" : \"getCurrentUrl\", \"data\" : \"caf\xE9\"}", kNone},  // not UTF-8
      // Nesting far deeper than any request has, open and closed.
      {std::string(1000000, '['), kNone},
      {R"({"type" : "request", "id" : "getCurrentUrl", "data" : )" + std::string(500000, '[') +
           std::string(500000, ']') + "}",
       One(Url(""))},
  });
}

TEST_F(RemoteCommandTest, CommandsAnswerWithTheirTemplates) {
  openRemote();
  connectAuthenticated();
  // The load notifications come from the page loading; they are not replies.
  run({
      // The URL field.
      {Request("loadUrl", R"("http://127.0.0.1:9/a\"b\\c")"), kNone,
       [](CHalvornDlg& w) { EXPECT_EQ(w.State().url, "http://127.0.0.1:9/a\"b\\c"); }},
      {Request("getCurrentUrl"), One(Url(R"(http://127.0.0.1:9/a\"b\\c)"))},
      {Request("loadUrl", R"("http://127.0.0.1:9/\u03a9mega/caf\u00e9")"), kNone},
      {Request("getCurrentUrl"), One(Url("http://127.0.0.1:9/\xCE\xA9mega/caf\xC3\xA9"))},
      {Request("loadUrl"), kNone},
      {Request("loadUrl", "5"), kNone},
      {Request("getCurrentUrl"), One(Url("http://127.0.0.1:9/\xCE\xA9mega/caf\xC3\xA9"))},

      // Cards and formats.
      {Request("getCurrentCaptureDevice"),
       One(R"(getCurrentCaptureDevice" , "succeed" : true , "data" : "Software Card 1"})")},
      {Request("getCaptureDeviceList"),
       One(R"(getCaptureDeviceList" , "succeed" : true , "data" : ["Software Card 1", "Inside \"Keyer\" Card"]})")},
      {Request("getCurrentVideoMode"), One(R"(getCurrentVideoMode" , "succeed" : true , "data" : "1080i50"})")},
      {Request("getVideoModeList"),
       One(R"(getVideoModeList" , "succeed" : true , "data" : ["1080i50", "1080i59.94", "PAL"]})")},
      {Request("setVideoMode", R"("pal")"), One(R"(setVideoMode" , "succeed" : true})")},
      {Request("getCurrentVideoMode"), One(R"(getCurrentVideoMode" , "succeed" : true , "data" : "PAL"})")},
      {Request("setVideoMode", R"("720p")"), One(R"(setVideoMode" , "succeed" : false})")},
      {Request("getCurrentVideoMode"), One(R"(getCurrentVideoMode" , "succeed" : true , "data" : "PAL"})")},
      {Request("setVideoMode"), kNone},
      {Request("setVideoMode", "5"), kNone},

      // Keying.
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : true, "data" : "internalKeying"})")},
      {Request("setKeyMode", R"("NOKEYING")"), One(R"(setKeyMode" , "succeed" : true})"),
       [](CHalvornDlg& w) {
         EXPECT_EQ(w.CheckedKeyingButton(), 1013);
         EXPECT_EQ(w.State().keyingMode, noKeying);
         EXPECT_FALSE(w.m_sldKeyLevel->get_sensitive());
       }},
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : true, "data" : "noKeying"})")},
      {Request("setKeyMode", R"("externalKeying")"), One(R"(setKeyMode" , "succeed" : true})"),
       [](CHalvornDlg& w) {
         EXPECT_EQ(w.State().keyingMode, externalKeying);
         EXPECT_TRUE(w.m_sldKeyLevel->get_sensitive());
       }},
      {Request("setKeyMode", R"("lumaKeying")"), One(R"(setKeyMode" , "succeed" : false})")},
      {Request("setKeyMode", "2"), kNone},
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : true, "data" : "externalKeying"})")},

      // Key level: limited to the slider's range; only JSON integers.
      {Request("getKeyLevel"), One(R"(getKeyLevel" , "succeed" : true, "data" : "255"})")},
      {Request("setKeyLevel", "300"), One(R"(setKeyLevel" , "succeed" : true})")},
      {Request("getKeyLevel"), One(R"(getKeyLevel" , "succeed" : true, "data" : "255"})")},
      {Request("setKeyLevel", "-5"), One(R"(setKeyLevel" , "succeed" : true})"),
       [](CHalvornDlg& w) {
         EXPECT_EQ(w.State().keyLevel, 0);
         // The reply leaves before the controls are drawn; they follow within a frame or two.
         EXPECT_TRUE(testsupport::pumpUntil([&] { return w.m_sldKeyLevel->get_value() == 0; }, 5s));
         EXPECT_EQ(w.m_lblKeyLevel->get_text(), "Key Level:(0)");
       }},
      {Request("setKeyLevel", "12.5"), kNone},
      {Request("setKeyLevel", R"("12")"), kNone},
      {Request("setKeyLevel", "4294967296"), kNone},
      {Request("setKeyLevel"), kNone},
      {Request("getKeyLevel"), One(R"(getKeyLevel" , "succeed" : true, "data" : "0"})")},
      {Request("setKeyLevel", "100"), One(R"(setKeyLevel" , "succeed" : true})")},
      {Request("getKeyLevel"), One(R"(getKeyLevel" , "succeed" : true, "data" : "100"})")},

      // Bookmarks.
      {Request("GetBookmarkList"), One(R"(getBookmarkList" , "succeed" : true , "data" : []})")},
      {Request("saveBookmark", R"("http://example.com/\"q\"")"),
       One(R"(saveBookmark" , "succeed" : true , "data" : { "id" : "1", "url" : "http://example.com/\"q\""}})")},
      {Request("saveBookmark", R"("http://example.com/b")"),
       One(R"(saveBookmark" , "succeed" : true , "data" : { "id" : "2", "url" : "http://example.com/b"}})")},
      {Request("saveBookmark"), kNone},
      {Request("getbookmarklist"),
       One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "http://example.com/\"q\""}, )"
           R"({"id" : "2", "url" : "http://example.com/b"}]})")},
      {Request("deleteBookmark", R"("0")"), kNone},
      {Request("deleteBookmark", R"("abc")"), kNone},
      {Request("deleteBookmark", R"("99")"), kNone},
      {Request("deleteBookmark", "1"), kNone},
      {Request("deleteBookmark", R"(" +1 and more")"), One(R"(deleteBookmark" , "succeed" : true, "data" : "1"})")},
      {Request("GetBookmarkList"),
       One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "2", "url" : "http://example.com/b"}]})")},

      // Local preview.
      {Request("getLocalPreviewStatus"), One(R"(getLocalPreviewStatus" , "succeed" : true, "data" : false})")},
      {Request("toggleLocalPreviewStatus"), One(R"(toggleLocalPreviewZoom" , "succeed" : true})"),
       [](CHalvornDlg& w) {
         EXPECT_TRUE(w.State().previewShown);
         EXPECT_TRUE(w.m_chkShowPreview->get_active());
       }},
      {Request("getLocalPreviewStatus"), One(R"(getLocalPreviewStatus" , "succeed" : true, "data" : true})")},
      {Request("toggleLocalPreviewStatus"), One(R"(toggleLocalPreviewZoom" , "succeed" : true})")},
      {Request("getLocalPreviewStatus"), One(R"(getLocalPreviewStatus" , "succeed" : true, "data" : false})")},
      {Request("getLocalPreviewZoom"), One(R"(getLocalPreviewZoom" , "succeed" : true, "data" : 100})")},
      {Request("setLocalPreviewZoom", R"("2")"), One(R"(setLocalPreviewZoom" , "succeed" : true})")},
      {Request("getLocalPreviewZoom"), One(R"(getLocalPreviewZoom" , "succeed" : true, "data" : 25})")},
      {Request("setLocalPreviewZoom", R"("9")"), kNone},
      {Request("setLocalPreviewZoom", "50"), kNone},
      {Request("getLocalPreviewZoom"), One(R"(getLocalPreviewZoom" , "succeed" : true, "data" : 25})")},

      // The page.
      {Request("executeJavascript", R"("document.title")"), One(R"(executeJavascript" , "succeed" : true})")},
      {Request("executeJavascript"), kNone},
  });
  // Only the bookmark of id 2 is left in the table.
  CppSQLite3DB db;
  db.open(folder.database());
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks where BookmarkId = 1;"), 0);
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks where BookmarkId = 2;"), 1);

  const std::string status = Reply(
      R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": ")"
      "http://127.0.0.1:9/\xCE\xA9mega/caf\xC3\xA9"
      R"(", "currentVideoCaptureDevice" : "Software Card 1", "currentVideoMode" : "PAL", )"
      R"("currentKeyingMode" : "externalKeying", "currentKeyLevel" : "100", "currentLocalPreviewZoom" : "25", )"
      R"("currentLocalPreviewStatus" : "false", "currentAudioDevice" : ")" +
      dlg->State().currentAudioDevice + "\"}}");
  EXPECT_EQ(client->request(Request("trevalonStatus")), status);
}

// Loads a page from a local server and follows the two notifications to the client. They share the
// id loadUrl and differ in their data.
TEST_F(RemoteCommandTest, ARemoteLoadIsFollowedByItsTwoNotifications) {
  testsupport::HttpServer http;
  http.addPage("/page", "<html><head><title>On air</title></head><body>Keyed</body></html>");
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  // Sent without waiting for a reply, since the messages that follow are then taken one at a time
  // and their order is part of the test.
  client->send(Request("loadUrl", "\"" + http.url("/page") + "\""));
  EXPECT_EQ(client->next(), Reply(R"(loadUrl" , "data" : "loading"})"));
  // Waits longer than for the first one, because the page must be fetched and loaded before this
  // notification can come.
  EXPECT_EQ(client->next(30s), Reply(R"(loadUrl" , "data" : "loaded"})"));
  // A remote load also starts the output, just as the Go button does.
  EXPECT_TRUE(w.m_bOutputRunning);
  EXPECT_EQ(client->request(Request("getCurrentUrl")), Reply(Url(http.url("/page"))));
}

// Removes the table behind the running window's back, so that the bookmark commands fail in the
// database and not in checking their data.
TEST_F(RemoteCommandTest, ABookmarkTheTableRefusesGetsNoReply) {
  openRemote();
  connectAuthenticated();
  {
    // A second connection to the same file; it goes out of scope before the first command is sent.
    CppSQLite3DB other;
    other.open(folder.database());
    other.runStatement("drop table Bookmarks;");
  }
  // Neither an id nor success can be claimed; the failures are reported to the operator.
  run({
      {Request("saveBookmark", R"("http://127.0.0.1:9/")"), kNone},
      {Request("deleteBookmark", R"("1")"), kNone},
      {Request("GetBookmarkList"), One(R"(getBookmarkList" , "succeed" : true , "data" : []})")},
  });
  // More than one failure may have been reported, so each box is checked for its text, while a
  // single box that does not block is enough for the flag.
  bool reportedWithoutBlocking = false;
  for (const auto& box : boxes.boxes()) {
    EXPECT_EQ(box.caption, "Error");
    EXPECT_NE(box.text.find("no such table: Bookmarks"), std::string::npos) << box.text;
    reportedWithoutBlocking |= !box.blocking;
  }
  EXPECT_TRUE(reportedWithoutBlocking);  // the delete's failure
}

// 4294967297 is 2^32 + 1, so cut to 32 bits it would be 1. Deleting "1" must therefore find
// nothing, after the full id has been deleted. SQLite gives a new row the largest id plus one,
// which makes the saved bookmark 4294967298.
TEST_F(RemoteCommandTest, BookmarkIdsBeyond32BitsGoThroughWhole) {
  // Has to come before openRemote(), so that the window finds the table with its large id already
  // there.
  prepareDatabase({"create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));",
                   "insert into Bookmarks values (4294967297, 'Big', 'http://a/big');"});
  openRemote();
  connectAuthenticated();
  run({
      {Request("GetBookmarkList"),
       One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "4294967297", "url" : "http://a/big"}]})")},
      {Request("saveBookmark", R"("http://a/next")"),
       One(R"(saveBookmark" , "succeed" : true , "data" : { "id" : "4294967298", "url" : "http://a/next"}})")},
      {Request("deleteBookmark", R"("4294967297")"), One(R"(deleteBookmark" , "succeed" : true, "data" : "4294967297"})")},
      {Request("deleteBookmark", R"("1")"), kNone},
      {Request("GetBookmarkList"),
       One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "4294967298", "url" : "http://a/next"}]})")},
  });
  CppSQLite3DB db;
  db.open(folder.database());
  // One row was there, one was saved and one deleted, which leaves one; the next query makes sure
  // it is the right one.
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks;"), 1);
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks where BookmarkId = 4294967298;"), 1);
}

TEST_F(RemoteCommandTest, DeleteBookmarkRemovesTheRowOfItsIdAmongRowsOfTheSameTitle) {
  prepareDatabase({"create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));",
                   "insert into Bookmarks values (1, 'Same', 'http://a/1');",
                   "insert into Bookmarks values (2, 'Same', 'http://a/2');",
                   "insert into Bookmarks values (3, 'Same', 'http://a/3');"});
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  run({
      {Request("deleteBookmark", R"("2")"), One(R"(deleteBookmark" , "succeed" : true, "data" : "2"})")},
      {Request("GetBookmarkList"),
       One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "http://a/1"}, )"
           R"({"id" : "3", "url" : "http://a/3"}]})")},
  });
  // The window's list shows what the table holds.
  std::vector<std::int64_t> listed;
  for (const auto& item : w.GetBookmarkList()) listed.push_back(item.id);
  EXPECT_EQ((std::vector<std::int64_t>{1, 3}), listed);
  CppSQLite3DB db;
  db.open(folder.database());
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks where BookmarkId in (1, 3);"), 2);
  EXPECT_EQ(db.queryInteger("select count(*) from Bookmarks;"), 2);
}

// addBookmark, beside the Part's saveBookmark: the client's title goes into
// the window's list and the table in place of the page's.
TEST_F(RemoteCommandTest, AddBookmarkStoresTheClientsTitle) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  const std::string title = "Wahl \xC3\xBC \"live\"";
  const std::string titleAsJson = "Wahl \xC3\xBC \\\"live\\\"";
  run({
      {Request("addBookmark", R"({"url" : "http://a/wahl", "title" : "Wahl \u00fc \"live\""})"),
       One(R"(addBookmark" , "succeed" : true , "data" : { "id" : "1", "url" : "http://a/wahl", "title" : ")" + titleAsJson +
           "\"}}")},
      {Request("addBookmark", R"({"url" : "http://a/none"})"), kNone},
      {Request("GetBookmarkList"), One(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "http://a/wahl"}]})")},
  });
  ASSERT_EQ(w.m_bookmarkStore->children().size(), 1u);
  Glib::ustring shown;
  w.m_bookmarkStore->children()[0].get_value(0, shown);
  EXPECT_EQ(shown.raw(), title);
  {
    CppSQLite3DB db;
    db.open(folder.database());
    CppSQLite3Table table = db.loadTable("select Title, Url from Bookmarks;");
    ASSERT_EQ(table.rowCount(), 1);
    table.selectRow(0);
    EXPECT_EQ(std::string(table.cellOrEmpty(0)), title);
    EXPECT_EQ(std::string(table.cellOrEmpty(1)), "http://a/wahl");
    db.runStatement("drop table Bookmarks;");
  }
  // A row the table refuses: a refusal, and no row in the list.
  run({{Request("addBookmark", R"({"url" : "http://a/b", "title" : "B"})"), One(R"(addBookmark" , "succeed" : false})")}});
  EXPECT_EQ(w.m_bookmarkStore->children().size(), 1u);
}

// A URL that is too long is answered with "succeed" : false, unlike missing data, which gets no
// reply. Nothing may be stored or started before the length is checked.
TEST_F(RemoteCommandTest, ARemoteUrlLongerThan64KiBIsRefusedAndNothingChanges) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  // 65536 letters after the 19 characters of the address make 65555 bytes, just over the limit of
  // 65536. The outer quotes belong to the JSON and not to the URL.
  const std::string tooLong = "\"http://127.0.0.1:9/" + std::string(64 * 1024, 'x') + "\"";
  run({
      {Request("saveBookmark", tooLong), One(R"(saveBookmark" , "succeed" : false})")},
      {Request("loadUrl", tooLong), One(R"(loadUrl" , "succeed" : false})")},
      {Request("GetBookmarkList"), One(R"(getBookmarkList" , "succeed" : true , "data" : []})")},
  });
  // The list in the table has shown that no bookmark was saved. These checks cover the load: the
  // URL field is untouched, the output is off and the operator is not bothered.
  EXPECT_EQ(w.State().url, "");
  EXPECT_FALSE(w.m_bOutputRunning);
  EXPECT_TRUE(boxes.boxes().empty());
}

// A card is chosen by the beginning of its name in any letter case: "INSIDE" finds the second card
// and "soft" the first. The mode list and the keying modes that are allowed change with it, which
// the requests between the two selections show.
TEST_F(RemoteCommandTest, CardCommandsFollowTheSelectedCard) {
  openRemote();
  connectAuthenticated();
  // Makes a check that the selected card has the given name. The lambda keeps the pointer and not
  // a copy, which is enough for the string literals passed below, as they live as long as the
  // program.
  auto device = [](const char* name) {
    return [name](CHalvornDlg& w) {
      // Leaves the check when no card is selected, before the next line would follow the null
      // pointer.
      ASSERT_NE(w.m_pCurrentDevice, nullptr);
      EXPECT_EQ(w.m_pCurrentDevice->modelName, name);
    };
  };
  run({
      {Request("setCaptureDevice", R"("INSIDE")"), One(R"(setCaptureDevice" , "succeed" : true})"),
       device("Inside \"Keyer\" Card")},
      {Request("getCurrentCaptureDevice"),
       One(R"(getCurrentCaptureDevice" , "succeed" : true , "data" : "Inside \"Keyer\" Card"})")},
      {Request("getVideoModeList"), One(R"(getVideoModeList" , "succeed" : true , "data" : ["NTSC"]})")},
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : true, "data" : "internalKeying"})")},
      // The card keys internally only: external keying is refused and nothing changes.
      {Request("setKeyMode", R"("externalKeying")"), One(R"(setKeyMode" , "succeed" : false})"),
       [](CHalvornDlg& w) { EXPECT_EQ(w.CheckedKeyingButton(), 1014); }},
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : true, "data" : "internalKeying"})")},
      {Request("setKeyMode", R"("noKeying")"), One(R"(setKeyMode" , "succeed" : true})")},
      // A text that begins no name: false, and the selection stays.
      {Request("setCaptureDevice", R"("zzz")"), One(R"(setCaptureDevice" , "succeed" : false})"),
       device("Inside \"Keyer\" Card")},
      {Request("setCaptureDevice"), kNone},
      {Request("setCaptureDevice", "1"), kNone},
      {Request("setCaptureDevice", R"("soft")"), One(R"(setCaptureDevice" , "succeed" : true})"),
       device("Software Card 1")},
      {Request("getVideoModeList"),
       One(R"(getVideoModeList" , "succeed" : true , "data" : ["1080i50", "1080i59.94", "PAL"]})")},
  });
}

// With no card, queries for a name answer an empty string and those for a list an empty array,
// whereas the key mode and level have no value to give and report failure. Choosing a card or a
// video mode fails as well.
TEST_F(RemoteCommandTest, WithoutACardTheCardCommandsAnswerTheirFallbacks) {
  openRemote(kNoCards);
  connectAuthenticated();
  run({
      {Request("getCurrentCaptureDevice"), One(R"(getCurrentCaptureDevice" , "succeed" : true , "data" : ""})")},
      {Request("getCaptureDeviceList"), One(R"(getCaptureDeviceList" , "succeed" : true , "data" : []})")},
      {Request("getCurrentVideoMode"), One(R"(getCurrentVideoMode" , "succeed" : true , "data" : ""})")},
      {Request("getVideoModeList"), One(R"(getVideoModeList" , "succeed" : true , "data" : []})")},
      {Request("getKeyMode"), One(R"(getKeyMode" , "succeed" : false})")},
      {Request("getKeyLevel"), One(R"(getKeyLevel" , "succeed" : false})")},
      {Request("setCaptureDevice", R"("Software")"), One(R"(setCaptureDevice" , "succeed" : false})")},
      {Request("setVideoMode", R"("PAL")"), One(R"(setVideoMode" , "succeed" : false})")},
      // Without a card every mode is allowed.
      {Request("setKeyMode", R"("externalKeying")"), One(R"(setKeyMode" , "succeed" : true})")},
  });
  // The key mode stays empty although setting it has just succeeded, because the status reports
  // keying for a card and there is none. The zoom and the preview state don't depend on a card and
  // keep their values.
  EXPECT_EQ(client->request(Request("trevalonStatus")),
            Reply(R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": "", )"
                  R"("currentVideoCaptureDevice" : "", "currentVideoMode" : "", "currentKeyingMode" : "", )"
                  R"("currentKeyLevel" : "", "currentLocalPreviewZoom" : "100", "currentLocalPreviewStatus" : "false", )"
                  R"("currentAudioDevice" : ")" +
                  dlg->State().currentAudioDevice + "\"}}"));
}

// Audio devices are matched by their full name with its letter case, unlike cards: "desk speakers"
// gets no reply and leaves the selection alone. "Desk Speakers" is also the beginning of the USB
// device's name, so an inexact search could pick the wrong one.
TEST_F(RemoteCommandTest, AudioDevicesAreListedAndSetByTheirExactName) {
  // The test needs a sound server of its own; on a machine without one it is skipped and does not
  // count as failed.
  if (!sound.running()) GTEST_SKIP() << "no PulseAudio server for the test: " << sound.failure();
  // The USB device comes first, so a search by prefix alone would pick it.
  ASSERT_TRUE(sound.addNullSink("desk_usb", "Desk Speakers (USB)"));
  ASSERT_TRUE(sound.addNullSink("desk", "Desk Speakers"));
  ASSERT_TRUE(sound.addNullSink("monitors", "Studio Monitors"));
  // Fixes which device is current at the start, so the first getCurrentAudioDevice has a known
  // answer that differs from the device chosen later.
  ASSERT_TRUE(sound.pactl({"set-default-sink", "monitors"}));
  openRemote();
  connectAuthenticated();
  run({
      {Request("getAudioDeviceList"),
       One(R"x(getAudioDeviceList" , "succeed" : true , "data" : ["Desk Speakers", "Desk Speakers (USB)", "Studio Monitors"]})x")},
      {Request("getCurrentAudioDevice"), One(R"(getCurrentAudioDevice" , "succeed" : true , "data" : "Studio Monitors"})")},
      {Request("setAudioDevice", R"("Desk Speakers")"), One(R"(setAudioDevice" , "succeed" : true})"),
       [](CHalvornDlg& w) { EXPECT_EQ(w.State().audioDevices.selectedText(), "Desk Speakers"); }},
      {Request("getCurrentAudioDevice"), One(R"(getCurrentAudioDevice" , "succeed" : true , "data" : "Desk Speakers"})")},
      {Request("setAudioDevice", R"("desk speakers")"), kNone},
      {Request("setAudioDevice", R"("Nowhere")"), kNone},
      {Request("setAudioDevice", "1"), kNone},
      {Request("getCurrentAudioDevice"), One(R"(getCurrentAudioDevice" , "succeed" : true , "data" : "Desk Speakers"})")},
  });
  // The selection must also reach the sound server as its default sink. The change may take effect
  // after the reply has been sent, so the test keeps the main loop running until it shows.
  EXPECT_TRUE(testsupport::pumpUntil([&] { return sound.defaultSink() == "desk"; }));
}

// The request does no more than leave a mark for the preview, and only for base64 and PNG, in any
// letter case. Another format, a missing encoding or data that is not an object leaves the flag
// down. None of the cases gets a reply here.
TEST_F(RemoteCommandTest, APreviewImageRequestRaisesTheSnapshotFlagOnly) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  // Must hold before the next line, which reaches through this pointer for the flag.
  ASSERT_NE(w.m_pPreviewThread, nullptr);
  // A reference, so the loop can clear and read the very flag that the request raises.
  int& flag = w.m_pPreviewThread->m_wndPreview.m_bCopyPreview;
  struct Snapshot {
    std::string data;
    bool raises;
  };
  const Snapshot cases[] = {
      {R"({"encoding" : "BASE64", "imageFormat" : "Png"})", true},
      {R"({"encoding" : "base64", "imageFormat" : "jpeg"})", false},
      {R"({"encoding" : "hex", "imageFormat" : "png"})", false},
      {R"({"imageFormat" : "png"})", false},
      {R"("base64")", false},
  };
  for (const Snapshot& c : cases) {
    SCOPED_TRACE(c.data);
    // Cleared before each request; otherwise the flag raised by the first case would still be up
    // in those that must not raise it.
    flag = 0;
    // The reply comes from the preview with a later frame; output is off here.
    EXPECT_TRUE(replies(Request("getPreviewImage", c.data)).empty());
    EXPECT_EQ(flag, c.raises ? 1 : 0);
  }
  // Leaves no snapshot pending when the window is closed, even if one of the cases raised the flag
  // against expectation.
  flag = 0;
}

}  // namespace

namespace {

// A start that fails while a remote request is handled tells the operator
// with a box that does not block: the service and the window go on at once.
TEST_F(RemoteCommandTest, AStartFailureDuringARemoteLoadIsReportedWithoutBlocking) {
  // Describes a single card whose "fail" list names the step that enables the video output, so the
  // start gets as far as that step and fails there. The step's name comes from the constant, which
  // keeps the test in line with the software card.
  const std::string cards = std::string(R"({"driverVersion": "10.0.0.0", "cards": [{"modelName": "Failing Card", )") +
                            R"("internalKeying": true, "modes": ["PAL"], "fail": [")" + SoftCardStep::kEnableVideoOutput +
                            R"("]}]})";
  CHalvornDlg& w = openRemote(cards.c_str());
  connectAuthenticated();
  // The failed start sends the client no reply, and the new URL stays in place, as the second
  // request shows.
  run({
      {Request("loadUrl", R"("http://127.0.0.1:9/")"), kNone},
      {Request("getCurrentUrl"), One(R"(getCurrentUrl" , "succeed" : true , "data" : "http://127.0.0.1:9/"})")},
  });
  // A copy of the list, so its entries remain readable whatever happens to the recorder
  // afterwards.
  const auto shown = boxes.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Unable to Enable Video Output");
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_FALSE(shown[0].blocking);
  EXPECT_FALSE(w.m_bOutputRunning);

  // The same failure from the window's own Go button is modal, as before.
  boxes.clear();
  // Takes the same path to the failing start, this time outside a remote request. The list was
  // cleared just before, so the one box counted next must come from this click.
  w.m_btnGo->clicked();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_TRUE(boxes.boxes()[0].blocking);
  EXPECT_FALSE(w.m_bOutputRunning);
}

}  // namespace
