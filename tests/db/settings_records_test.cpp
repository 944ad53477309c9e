// The settings records of both programs against real settings.db files in a
// fresh settings folder.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/settings_records.h"
#include "tests/db/sqlite_file.h"
#include "tests/support/temp_data_folder.h"

namespace {

using testsupport::Cell;
using testsupport::executeSql;
using testsupport::queryRows;
using testsupport::Rows;
using testsupport::tableNames;

constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

using Setting = std::pair<std::string, int>;
// The rows in the order a first start inserts them. Tests compare whole vectors, so a changed
// order fails just as a changed value does.
const std::vector<Setting> kDefaultSettings = {
    {"intKey", 1},      {"extKey", 0},      {"noKey", 0},       {"keylevel", 255},
    {"VideoOutput", 0}, {"VideoFormat", 0}, {"ShowPreview", 0}, {"Zoom", 0},
};

// Collects what the callback receives, in order and with duplicates kept, so that a test sees the
// delivery itself and not a lookup by name.
std::vector<Setting> readSettings(CppSQLite3DB& db) {
  std::vector<Setting> seen;
  settings::ReadLastSettings(db, [&](const std::string& name, int value) { seen.emplace_back(name, value); });
  return seen;
}

// Ordered by UserId because Rows are compared by position; a row inserted later therefore shows up
// at the end.
Rows users(const std::string& path) { return queryRows(path, "select Name, Auth from Users order by UserId"); }

// Turns the outcome of a call into a string, so success and failure are both checked with one
// comparison. Only CppSQLite3Exception is caught; another exception type leaves the function and
// fails the test.
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CppSQLite3Exception& error) {
    return error.errorMessage();
  }
  return "no exception";
}

class SettingsRecordsTest : public testing::Test {
 protected:
  testsupport::TempDataFolder m_folder;
};

TEST_F(SettingsRecordsTest, FirstKeyerStartCreatesFolderFileAndDefaults) {
  // Proves the starting point: the open below has to create the folder as well as the file.
  ASSERT_FALSE(std::filesystem::exists(m_folder.korvane()));
  {
    CppSQLite3DB db;
    settings::OpenKeyerDatabase(db);
    EXPECT_EQ(readSettings(db), kDefaultSettings);
    // There is no Users table yet, so the port passed in as the fallback comes back.
    EXPECT_EQ(settings::ReadServicePort(db, settings::kDefaultServicePort), 8081);
    EXPECT_EQ(settings::LoadBookmarkTable(db).rowCount(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(m_folder.korvane()));
  // Users is absent: a keyer start creates its own two tables and leaves that one to the editor.
  EXPECT_EQ(tableNames(m_folder.database()), (std::vector<std::string>{"Bookmarks", "LastSettings"}));
  EXPECT_EQ(queryRows(m_folder.database(), "select SettingId from LastSettings order by SettingId").size(), 8u);
}

TEST_F(SettingsRecordsTest, LaterStartsKeepTablesAsTheyAre) {
  {
    CppSQLite3DB db;
    settings::OpenKeyerDatabase(db);
    settings::SaveLastSettings(db, {0, 1, 0, 128, -1, -1, 1, 3});
  }
  // With one default row gone, the second start shows whether it tops up an existing table. Seven
  // rows must come back, with the saved values and no Zoom.
  executeSql(m_folder.database(), "delete from LastSettings where Name = 'Zoom';");
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  EXPECT_EQ(readSettings(db), (std::vector<Setting>{{"intKey", 0}, {"extKey", 1}, {"noKey", 0}, {"keylevel", 128},
                                                    {"VideoOutput", -1}, {"VideoFormat", -1}, {"ShowPreview", 1}}));
}

TEST_F(SettingsRecordsTest, DeletedRowIsNeitherReadNorReinserted) {
  {
    CppSQLite3DB db;
    settings::OpenKeyerDatabase(db);
  }
  executeSql(m_folder.database(), "delete from LastSettings where Name = 'keylevel';");
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  for (const Setting& setting : readSettings(db)) EXPECT_NE(setting.first, "keylevel");
  // The save runs updates and no inserts, so 17 for the missing keylevel goes nowhere. VideoFormat
  // comes after keylevel, and its 5 shows that an update matching no row does not stop the rest.
  settings::SaveLastSettings(db, {1, 0, 0, 17, 2, 5, 0, 1});
  EXPECT_EQ(queryRows(m_folder.database(), "select count(*) from LastSettings where Name = 'keylevel'")[0][0], "0");
  EXPECT_EQ(queryRows(m_folder.database(), "select iValue from LastSettings where Name = 'VideoFormat'")[0][0], "5");
}

TEST_F(SettingsRecordsTest, RowsAreReadAsTheyStand) {
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  executeSql(m_folder.database(),
             "delete from LastSettings;"
             "insert into LastSettings(Name, iValue) values ('Zoom', '2abc');"
             "insert into LastSettings(Name, iValue) values (null, 4);"
             "insert into LastSettings(Name, iValue) values ('zoom', null);"
             "insert into LastSettings(Name, iValue) values ('noKey', ' -3');");
  // Text counts by its leading number, so '2abc' gives 2 and ' -3' gives -3; a null value gives 0
  // and a null name an empty string. 'zoom' is passed on beside 'Zoom', so names are neither
  // checked nor merged.
  EXPECT_EQ(readSettings(db), (std::vector<Setting>{{"Zoom", 2}, {"", 4}, {"zoom", 0}, {"noKey", -3}}));
}

TEST_F(SettingsRecordsTest, ServicePortFromUsers) {
  struct Case {
    const char* rows;  // inserted into a fresh Users table
    int port;
  };
  // The fallback 8081 is used only when no row is named exactly 'Port'; 'port' and 'Port ' do not
  // count. A matching row without a leading number gives 0, not the fallback, and of two matching
  // rows the later one wins.
  const Case cases[] = {
      {"('Port', '9000')", 9000},
      {"('Port', 'abc')", 0},
      {"('Port', null)", 0},
      {"('Port', '8082x')", 8082},
      {"('Port', '9000'), ('Port', '9001')", 9001},
      {"('port', '9000'), ('Port ', '9001')", 8081},
      {"('User', 'User')", 8081},
  };
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  EXPECT_EQ(settings::ReadServicePort(db, 8081), 8081) << "without a Users table";
  for (const Case& c : cases) {
    // The table is replaced through another connection while db stays open, so the read also has
    // to cope with a schema that changed under it.
    executeSql(m_folder.database(),
               std::string("drop table if exists Users;"
                           "create table Users(UserId integer primary key, Name char(255), Auth char(128));"
                           "insert into Users (Name, Auth) values ") + c.rows + ";");
    // The port is compared inside the lambda, and failureOf() turns a database exception into a
    // failed comparison, so the remaining cases still run.
    EXPECT_EQ(failureOf([&] { EXPECT_EQ(settings::ReadServicePort(db, 8081), c.port) << c.rows; }), "no exception");
  }
}

TEST_F(SettingsRecordsTest, ExitUpdatesStopAtTheFirstFailure) {
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  // The trigger fires only for the keylevel row, the fourth update, which places the failure in
  // the middle of the save.
  executeSql(m_folder.database(),
             "create trigger refuse before update on LastSettings when new.Name = 'keylevel' "
             "begin select raise(abort, 'refused'); end;");
  EXPECT_EQ(failureOf([&] { settings::SaveLastSettings(db, {0, 0, 1, 9, 3, 3, 1, 2}); }),
            "SQLITE_CONSTRAINT[19]: refused");
  // The updates before the refusal stay (intKey 0, noKey 1), so the save is not one transaction.
  // The refused 9 and the later values 3, 3, 1 and 2 leave no trace.
  EXPECT_EQ(readSettings(db), (std::vector<Setting>{{"intKey", 0}, {"extKey", 0}, {"noKey", 1}, {"keylevel", 255},
                                                    {"VideoOutput", 0}, {"VideoFormat", 0}, {"ShowPreview", 0},
                                                    {"Zoom", 0}}));
}

TEST_F(SettingsRecordsTest, ReadingWithoutTheTableFails) {
  CppSQLite3DB db;
  // Opened directly, because OpenKeyerDatabase() would create the very tables that must be missing
  // here.
  db.open(m_folder.path() + "/empty.db");
  EXPECT_EQ(failureOf([&] { readSettings(db); }), "SQLITE_ERROR[1]: no such table: LastSettings");
  EXPECT_EQ(failureOf([&] { settings::LoadBookmarkTable(db); }), "SQLITE_ERROR[1]: no such table: Bookmarks");
}

TEST_F(SettingsRecordsTest, FolderThatCannotBeMadeFailsTheOpen) {
  // A plain file occupies the folder's path, so the folder cannot be created and no database file
  // can be opened beneath it. The temporary stream closes at the end of the statement.
  std::ofstream(m_folder.korvane()) << "a file where the folder belongs";
  CppSQLite3DB db;
  EXPECT_EQ(failureOf([&] { settings::OpenKeyerDatabase(db); }), "SQLITE_CANTOPEN[14]: unable to open database file");
  EXPECT_EQ(failureOf([&] { settings::OpenEditorDatabase(db, kEmptyDigest); }),
            "SQLITE_CANTOPEN[14]: unable to open database file");
}

TEST_F(SettingsRecordsTest, EditorCreatesUsersOnce) {
  // The second run finds the table in place; if it inserted the defaults again, six rows would be
  // read instead of three.
  for (int run = 0; run < 2; ++run) {
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, kEmptyDigest);
  }
  EXPECT_EQ(users(m_folder.database()), (Rows{{"User", "User"}, {"Password", kEmptyDigest}, {"Port", "8081"}}));
  EXPECT_EQ(tableNames(m_folder.database()), std::vector<std::string>{"Users"});

  // Next to the keyer's tables, in either order of first start.
  CppSQLite3DB keyer;
  settings::OpenKeyerDatabase(keyer);
  EXPECT_EQ(settings::ReadServicePort(keyer, 8081), 8081);
  // Removing one default row separates "the table exists" from "all rows exist": the editor's next
  // start looks at the table alone and does not restore Password.
  executeSql(m_folder.database(), "delete from Users where Name = 'Password';");
  CppSQLite3DB editor;
  settings::OpenEditorDatabase(editor, kEmptyDigest);
  EXPECT_EQ(users(m_folder.database()), (Rows{{"User", "User"}, {"Port", "8081"}})) << "an existing table is kept";
}

TEST_F(SettingsRecordsTest, SaveUsersStoresTypedTextsAsValues) {
  struct Case {
    std::string user, port;
  };
  // Quotes, SQL fragments, empty texts, non-ASCII letters and printf conversions must all come
  // back unchanged. '08081' keeps its leading zero because the port is stored as text.
  const Case cases[] = {
      {"O'Neil", "9000"},
      {"x'; drop table Users; --", "1' or '1'='1"},
      {"", ""},
      {"Jürgen \"J\" %s %d", "08081"},
  };
  CppSQLite3DB db;
  settings::OpenEditorDatabase(db, kEmptyDigest);
  for (const Case& c : cases) {
    settings::SaveUsers(db, c.user, "0123456789ABCDEF0123456789ABCDEF", c.port);
    EXPECT_EQ(users(m_folder.database()),
              (Rows{{"User", c.user}, {"Password", "0123456789ABCDEF0123456789ABCDEF"}, {"Port", c.port}}))
        << c.user;
  }
}

TEST_F(SettingsRecordsTest, SaveUsersAddsOnlyAMissingPortRow) {
  CppSQLite3DB db;
  settings::OpenEditorDatabase(db, kEmptyDigest);
  // The first save finds neither row: User is updated only and stays missing, while Port is
  // inserted with 7000. The second save finds that Port row and changes it to 7001 without adding
  // another.
  executeSql(m_folder.database(), "delete from Users where Name in ('User', 'Port');");
  settings::SaveUsers(db, "admin", kEmptyDigest, "7000");
  settings::SaveUsers(db, "admin", kEmptyDigest, "7001");
  EXPECT_EQ(users(m_folder.database()), (Rows{{"Password", kEmptyDigest}, {"Port", "7001"}}));
}

TEST_F(SettingsRecordsTest, SaveUsersStopsAtTheFirstFailure) {
  CppSQLite3DB db;
  settings::OpenEditorDatabase(db, kEmptyDigest);
  // Password is the second of the three updates, so User is already changed when the refusal comes
  // and Port is still to be written.
  executeSql(m_folder.database(),
             "create trigger refuse before update on Users when new.Name = 'Password' "
             "begin select raise(abort, 'refused'); end;");
  EXPECT_EQ(failureOf([&] { settings::SaveUsers(db, "admin", "00", "7000"); }), "SQLITE_CONSTRAINT[19]: refused");
  EXPECT_EQ(users(m_folder.database()), (Rows{{"User", "admin"}, {"Password", kEmptyDigest}, {"Port", "8081"}}))
      << "the update already run stays, the later ones are skipped";
}

TEST_F(SettingsRecordsTest, BookmarksAreInsertedAsValuesAndDeletedById) {
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  const int first = settings::InsertBookmark(db, "It's", "http://a/'); drop table Bookmarks; --");
  const int second = settings::InsertBookmark(db, "Two", "http://b/");
  // The returned number is the new row's BookmarkId, the same id that DeleteBookmark() takes
  // below.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(queryRows(m_folder.database(), "select Title, Url from Bookmarks order by BookmarkId"),
            (Rows{{Cell("It's"), Cell("http://a/'); drop table Bookmarks; --")}, {Cell("Two"), Cell("http://b/")}}));

  // A delete returns the title of the removed row, and nullopt when no row has that id.
  EXPECT_EQ(settings::DeleteBookmark(db, first), std::optional<std::string>("It's"));
  EXPECT_EQ(settings::DeleteBookmark(db, first), std::nullopt) << "already gone";
  EXPECT_EQ(settings::DeleteBookmark(db, 999), std::nullopt);
  executeSql(m_folder.database(), "update Bookmarks set Title = null;");
  // A null title comes back as an empty string, so a row that was deleted stays distinct from
  // nullopt, which means there was none.
  EXPECT_EQ(settings::DeleteBookmark(db, second), std::optional<std::string>(""));
  EXPECT_TRUE(queryRows(m_folder.database(), "select * from Bookmarks").empty());

  executeSql(m_folder.database(), "drop table Bookmarks;");
  // A missing table raises an exception and is not reported as "no such bookmark".
  EXPECT_NE(failureOf([&] { settings::DeleteBookmark(db, 1); }), "no exception");
  EXPECT_NE(failureOf([&] { settings::InsertBookmark(db, "t", "u"); }), "no exception");
}

TEST_F(SettingsRecordsTest, CredentialsReadTheLastUserAndPasswordRows) {
  struct Case {
    const char* rows;
    // nullopt means that no row has the name; an empty string means that the row exists with a
    // null Auth.
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"('User', 'op'), ('Password', 'ABC'), ('Port', '1')", "op", "ABC"},
      {"('User', 'a'), ('User', 'b'), ('Password', null)", "b", ""},
      {"('user', 'a'), ('Password ', 'x')", std::nullopt, std::nullopt},  // names are exact
      {"('Port', '1')", std::nullopt, std::nullopt},
  };
  CppSQLite3DB db;
  settings::OpenKeyerDatabase(db);
  // Unlike ReadServicePort(), which falls back to a default, reading credentials without the table
  // is an error.
  EXPECT_NE(failureOf([&] { settings::ReadCredentials(db); }), "no exception") << "without a Users table";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    executeSql(m_folder.database(),
               std::string("drop table if exists Users;"
                           "create table Users(UserId integer primary key, Name char(255), Auth char(128));"
                           "insert into Users (Name, Auth) values ") + c.rows + ";");
    const settings::StoredCredentials stored = settings::ReadCredentials(db);
    EXPECT_EQ(stored.user, c.user);
    EXPECT_EQ(stored.passwordDigest, c.password);
  }
}

}  // namespace
