// The keyer and the editor on one settings.db: a lock held by the other
// program is waited for, up to the busy timeout.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <csignal>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/settings_records.h"
#include "tests/db/sqlite_file.h"
#include "tests/support/temp_data_folder.h"

namespace {

using testsupport::queryRows;

constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

// The other program: db_lock_holder takes an exclusive lock on the file,
// reports that it holds it, and keeps it until told to let go plus a hold time.
class LockHolder {
 public:
  // Runs the helper with its stdin and stdout on two pipes. If a pipe or the fork fails, m_pid
  // stays negative, so waitUntilHeld() answers false and finish() answers -1.
  LockHolder(const std::string& path, int holdAfterReleaseMs) {
    // The child may already be gone when finish() writes to it again. With the signal ignored,
    // that write returns an error, which letGo() drops, and does not end the test process.
    signal(SIGPIPE, SIG_IGN);
    int toChild[2], toParent[2];
    // Close-on-exec leaves the child only the copies that dup2 puts on descriptors 0 and 1, since
    // dup2 does not carry the flag over. Otherwise the child would hold a write end of its own
    // stdin and never see it close.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(toParent, O_CLOEXEC) != 0) return;
    const std::string hold = std::to_string(holdAfterReleaseMs);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(toChild[0], STDIN_FILENO);
      dup2(toParent[1], STDOUT_FILENO);
      execl(KORVANE_LOCK_HOLDER, KORVANE_LOCK_HOLDER, path.c_str(), hold.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. It skips the exit handlers inherited from the test process,
      // and the closing pipe makes waitUntilHeld() read end of file and answer false.
      _exit(127);
    }
    // The parent drops the child's ends; with its own copy of the write end open, its read would
    // block forever after a child that died without answering.
    close(toChild[0]);
    close(toParent[1]);
    m_toChild = toChild[1];
    m_fromChild = toParent[0];
  }
  ~LockHolder() { finish(); }

  bool waitUntilHeld() {
    char ready = 'n';
    return m_pid > 0 && read(m_fromChild, &ready, 1) == 1 && ready == 'y';
  }
  void letGo() {
    if (m_toChild >= 0) (void)!write(m_toChild, "g", 1);
  }
  // The child's exit status: 0 when its own transaction was committed.
  int finish() {
    // After the first call m_pid is -1, so the destructor does not wait again when a test has
    // already called finish().
    if (m_pid <= 0) return -1;
    // The child blocks on stdin until a byte comes, so it is released before the wait. If letGo()
    // ran earlier, the second byte is left unread.
    letGo();
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    close(m_toChild);
    close(m_fromChild);
    m_toChild = m_fromChild = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_toChild = -1;
  int m_fromChild = -1;
};

class ConcurrentAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    settings::OpenKeyerDatabase(m_keyer);
    settings::OpenEditorDatabase(m_editor, kEmptyDigest);
    // LockHolder inserts into Marker; without the table its insert fails and it answers 'n'.
    testsupport::executeSql(m_folder.database(), "create table Marker(Who);");
  }

  testsupport::TempDataFolder m_folder;
  CppSQLite3DB m_keyer;
  CppSQLite3DB m_editor;
};

TEST_F(ConcurrentAccessTest, WriteWaitsForTheOtherProgramsLock) {
  struct Writer {
    const char* name;
    std::function<void()> write;
    const char* check;  // query whose single cell must read "1" after the write
  };
  // Both values differ from the defaults (keylevel 255, user 'User'), so a count of 1 can only
  // come from the write under test.
  const Writer writers[] = {
      {"keyer exit", [&] { settings::SaveLastSettings(m_keyer, {0, 1, 0, 99, 0, 0, 0, 0}); },
       "select count(*) from LastSettings where Name = 'keylevel' and iValue = 99"},
      {"editor save", [&] { settings::SaveUsers(m_editor, "O'Neil", kEmptyDigest, "9000"); },
       "select count(*) from Users where Name = 'User' and Auth = 'O''Neil'"},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    testsupport::executeSql(m_folder.database(), "delete from Marker;");
    LockHolder other(m_folder.database(), 1500);
    ASSERT_TRUE(other.waitUntilHeld());
    // Taken before the release, so the child's 1500 ms sleep lies wholly inside the measured time
    // when the write really waits for the lock.
    const auto start = std::chrono::steady_clock::now();
    other.letGo();  // it still holds the lock for 1.5 s from here
    EXPECT_NO_THROW(writer.write());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
        << "the write went through while the other program held its lock";
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(queryRows(m_folder.database(), writer.check)[0][0], "1");
    EXPECT_EQ(queryRows(m_folder.database(), "select Who from Marker")[0][0], "child");
  }
}

TEST_F(ConcurrentAccessTest, LockHeldPastTheTimeoutIsReportedAndLosesNothing) {
  CppSQLite3DB db;
  db.setBusyTimeout(200);
  db.open(m_folder.database());
  {
    // No byte is sent before finish(), so the lock outlasts the 200 ms timeout however slowly the
    // test runs. The hold time of 0 then lets the child commit at once.
    LockHolder other(m_folder.database(), 0);
    ASSERT_TRUE(other.waitUntilHeld());
    try {
      settings::SaveLastSettings(db, {0, 0, 1, 1, 1, 1, 1, 1});
      ADD_FAILURE() << "no exception";
    } catch (const CppSQLite3Exception& error) {
      EXPECT_STREQ(error.errorMessage(), "SQLITE_BUSY[5]: database is locked");
    }
    EXPECT_EQ(other.finish(), 0);
  }
  EXPECT_EQ(queryRows(m_folder.database(), "select Who from Marker")[0][0], "child");
  // The first of the eight saved values is intKey. The refused save would have made it 0, and the
  // default 1 still stands.
  EXPECT_EQ(queryRows(m_folder.database(), "select iValue from LastSettings where Name = 'intKey'")[0][0], "1");
  settings::SaveLastSettings(db, {0, 0, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(queryRows(m_folder.database(), "select iValue from LastSettings where Name = 'intKey'")[0][0], "0");
}

// Creating a table with its default rows meets a reader that does not let go:
// nothing of it is kept, the connection is left outside any transaction, and
// the next start creates the table whole.
TEST(InterruptedCreation, LeavesNoPartTableAndNoOpenTransaction) {
  struct Case {
    const char* table;
    std::function<void(CppSQLite3DB&)> open;
    size_t rows;
  };
  const Case cases[] = {
      {"LastSettings", [](CppSQLite3DB& db) { settings::OpenKeyerDatabase(db); }, 8},
      {"Users", [](CppSQLite3DB& db) { settings::OpenEditorDatabase(db, kEmptyDigest); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    testsupport::TempDataFolder folder;
    std::filesystem::create_directories(folder.korvane());
    testsupport::executeSql(folder.database(),
                            "create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));");
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(folder.database().c_str(), &reader), SQLITE_OK);
    // The open transaction keeps its shared lock after the select. With a rollback journal another
    // connection can still begin to write but cannot commit, so the creation starts and then
    // fails.
    ASSERT_EQ(sqlite3_exec(reader, "begin; select count(*) from Bookmarks;", nullptr, nullptr, nullptr), SQLITE_OK);

    CppSQLite3DB db;
    db.setBusyTimeout(200);
    try {
      c.open(db);
      ADD_FAILURE() << "no exception";
    } catch (const CppSQLite3Exception& error) {
      EXPECT_STREQ(error.errorMessage(), "SQLITE_BUSY[5]: database is locked");
    }
    sqlite3_exec(reader, "commit;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_EQ(testsupport::tableNames(folder.database()), std::vector<std::string>{"Bookmarks"});
    // If the failed creation had left a transaction open, Probe would stay invisible to the
    // separate connection that tableNames() uses.
    db.runStatement("create table Probe(a);");
    EXPECT_EQ(testsupport::tableNames(folder.database()), (std::vector<std::string>{"Bookmarks", "Probe"}))
        << "a later statement of the same connection is committed at once";

    CppSQLite3DB again;
    c.open(again);
    EXPECT_EQ(queryRows(folder.database(), std::string("select * from ") + c.table).size(), c.rows);
  }
}

}  // namespace
