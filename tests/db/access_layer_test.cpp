// The SQLite access layer against real database files.

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/cppsqlite3.h"
#include "tests/db/sqlite_file.h"
#include "tests/support/temp_data_folder.h"

namespace {

using testsupport::queryRows;

// Runs the call and returns the layer's failure as "code|message".
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CppSQLite3Exception& error) {
    // The message already holds the name and the code, so the code shows up twice, as in
    // 14|SQLITE_CANTOPEN[14]: and the detail.
    return std::to_string(error.errorCode()) + "|" + error.errorMessage();
  }
  // Other kinds of exception are not caught and fail the test that made the call.
  return "no exception";
}

// Gives each test a new database file with three rows, Ids 1 to 3, whose middle row has null in
// both Name and Value. The tests read it through m_db and, where the file itself matters, through
// helpers that take its path.
class AccessLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    m_path = m_folder.path() + "/layer.db";
    m_db.open(m_path);
    // One call runs all four statements, so runStatement must not stop after the first.
    m_db.runStatement(
        "create table T(Id integer primary key, Name char(20), Value int);"
        "insert into T(Name, Value) values ('one', 1);"
        "insert into T(Name, Value) values (null, null);"
        "insert into T(Name, Value) values ('three', 3);");
  }

  // Members are destroyed in reverse order, so the connection closes before the folder that holds
  // its file goes.
  testsupport::TempDataFolder m_folder;
  std::string m_path;
  CppSQLite3DB m_db;
};

// Pins the names of the primary codes and of 1000, the layer's own code. Values outside the table,
// such as 26, 99 and -1, must give a name too, never a null pointer.
TEST(AccessLayerNames, ErrorNameOfEveryCode) {
  const std::pair<int, const char*> cases[] = {
      {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},      {2, "SQLITE_INTERNAL"}, {3, "SQLITE_PERM"},
      {4, "SQLITE_ABORT"},       {5, "SQLITE_BUSY"},       {6, "SQLITE_LOCKED"},   {7, "SQLITE_NOMEM"},
      {8, "SQLITE_READONLY"},    {9, "SQLITE_INTERRUPT"},  {10, "SQLITE_IOERR"},   {11, "SQLITE_CORRUPT"},
      {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},      {14, "SQLITE_CANTOPEN"}, {15, "SQLITE_PROTOCOL"},
      {16, "SQLITE_EMPTY"},      {17, "SQLITE_SCHEMA"},    {18, "SQLITE_TOOBIG"},  {19, "SQLITE_CONSTRAINT"},
      {20, "SQLITE_MISMATCH"},   {21, "SQLITE_MISUSE"},    {22, "SQLITE_NOLFS"},   {23, "SQLITE_AUTH"},
      {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},     {100, "SQLITE_ROW"},    {101, "SQLITE_DONE"},
      {1000, "CPPSQLITE_ERROR"}, {26, "UNKNOWN_ERROR"},    {99, "UNKNOWN_ERROR"},  {-1, "UNKNOWN_ERROR"},
      {261, "UNKNOWN_ERROR"},  // an extended code is not its primary one
  };
  for (const auto& [code, name] : cases) EXPECT_STREQ(CppSQLite3Exception::errorName(code), name) << code;
}

// The message is built as name[code]: detail. A null detail is allowed and leaves the text ending
// after the colon and space.
TEST(AccessLayerNames, MessageFormatAndCopies) {
  CppSQLite3Exception original(5, "database is locked");
  EXPECT_EQ(original.errorCode(), 5);
  EXPECT_STREQ(original.errorMessage(), "SQLITE_BUSY[5]: database is locked");
  EXPECT_STREQ(CppSQLite3Exception(1000, nullptr).errorMessage(), "CPPSQLITE_ERROR[1000]: ");

  CppSQLite3Exception copy(original);
  CppSQLite3Exception assigned(1, "other");
  assigned = original;
  for (const CppSQLite3Exception* duplicate : {&copy, &assigned}) {
    EXPECT_EQ(duplicate->errorCode(), 5);
    EXPECT_STREQ(duplicate->errorMessage(), original.errorMessage());
    // This compares the two pointers, not the texts: a shared buffer would be left dangling when
    // one of the exceptions is destroyed.
    EXPECT_NE(duplicate->errorMessage(), original.errorMessage()) << "a copy owns its own message";
  }
}

// text() is null until something has been formatted and again after clear(). The %q conversion
// doubles single quotes inside a value; the quotes around it come from the format itself.
TEST(AccessLayerNames, SqlTextFormatsQuotesAndClears) {
  CppSQLite3SqlText text;
  EXPECT_EQ(text.text(), nullptr);
  EXPECT_STREQ(text.format("values (%d, '%s');", -7, "abc"), "values (-7, 'abc');");
  EXPECT_STREQ(text.format("'%q'", "O'Neil"), "'O''Neil'") << "reformatting replaces the text";
  text.clear();
  EXPECT_EQ(text.text(), nullptr);
}

// Without a connection the layer must throw its own code 1000 with one fixed message, whichever
// operation is called.
TEST(AccessLayerNames, NeverOpenedConnectionRefusesEveryOperation) {
  CppSQLite3DB db;
  const std::string notOpen = "1000|CPPSQLITE_ERROR[1000]: Database not open";
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"hasTable", [&] { db.hasTable("T"); }},
      {"runStatement", [&] { db.runStatement("create table X(a);"); }},
      {"runQuery", [&] { db.runQuery("select 1;"); }},
      {"queryInteger", [&] { db.queryInteger("select 1;"); }},
      {"loadTable", [&] { db.loadTable("select 1;"); }},
      {"prepareStatement", [&] { db.prepareStatement("select 1;"); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(failureOf(operation), notOpen) << name;
  EXPECT_EQ(db.connection(), nullptr);
}

// SQLite hands out a handle even when opening fails, and the layer keeps it, so connection() is
// not a sign of success. The handle has to be released with close().
TEST(AccessLayerNames, OpenFailureKeepsHandleUntilClose) {
  testsupport::TempDataFolder folder;
  CppSQLite3DB db;
  EXPECT_EQ(failureOf([&] { db.open(folder.path() + "/missing/folder/x.db"); }),
            "14|SQLITE_CANTOPEN[14]: unable to open database file");
  EXPECT_NE(db.connection(), nullptr);
  // The held handle is not usable; its statements fail instead of reporting success.
  EXPECT_NE(failureOf([&] { db.runStatement("create table X(a);"); }), "no exception");
  db.close();
  EXPECT_EQ(db.connection(), nullptr);
  // After close() the failure is the layer's own again, the same as for a connection that was
  // never opened.
  EXPECT_EQ(failureOf([&] { db.runStatement("create table X(a);"); }),
            "1000|CPPSQLITE_ERROR[1000]: Database not open");
}

// Opening on a connection already in use replaces the first file: its table T is gone from view,
// and the new table lands in second.db, which is read back separately by its path.
TEST_F(AccessLayerTest, OpeningAgainSwitchesToTheNewFile) {
  m_db.open(m_folder.path() + "/second.db");
  EXPECT_FALSE(m_db.hasTable("T"));
  m_db.runStatement("create table S(a);");
  EXPECT_EQ(testsupport::tableNames(m_folder.path() + "/second.db"), std::vector<std::string>{"S"});
}

TEST_F(AccessLayerTest, HasTable) {
  EXPECT_TRUE(m_db.hasTable("T"));
  EXPECT_FALSE(m_db.hasTable("Missing"));
  // Pasted unescaped into the query, this name would close the literal and make the condition true
  // for any table.
  EXPECT_FALSE(m_db.hasTable("t' or '1'='1")) << "a name is only ever a literal";
  // A name of 200 characters must reach the query whole; a cut one would not be found.
  std::string longName(200, 'x');
  m_db.runStatement(("create table " + longName + "(a);").c_str());
  EXPECT_TRUE(m_db.hasTable(longName.c_str()));
}

// The second connection adds and drops a table while m_db stays open, so a schema m_db has already
// read must be noticed as outdated, in both directions.
TEST_F(AccessLayerTest, SchemaChangedByAnotherConnectionIsSeen) {
  EXPECT_FALSE(m_db.hasTable("Other"));
  testsupport::executeSql(m_path, "create table Other(a); insert into Other values (5);");
  EXPECT_TRUE(m_db.hasTable("Other"));
  testsupport::executeSql(m_path, "drop table Other;");
  EXPECT_FALSE(m_db.hasTable("Other"));
  // Ordinary queries on the old table still work after the two schema changes.
  EXPECT_EQ(m_db.queryInteger("select count(*) from T;"), 3);
}

// The cases build on one another. After the insert the values are 1, null, 3 and 4, so the second
// update changes 3 rows; deleting 'four' then leaves 2 rows with Value 0.
TEST_F(AccessLayerTest, RunStatementCountsChangedRows) {
  const std::pair<const char*, int> cases[] = {
      {"update T set Value = 9 where Name = 'none';", 0},
      {"insert into T(Name, Value) values ('four', 4);", 1},
      {"update T set Value = 0 where Value is not null;", 3},
      {"delete from T where Name = 'four';", 1},
  };
  for (const auto& [statement, changed] : cases) EXPECT_EQ(m_db.runStatement(statement), changed) << statement;
  EXPECT_EQ(queryRows(m_path, "select count(*) from T where Value = 0")[0][0], "2");
}

// Whether the detail is filled depends on the call and on when it fails: runStatement and
// loadTable pass on SQLite's text even for a missing table, while the other calls leave it empty
// until the statement runs. Id 1 is taken by the fixture's first row, and abs() of the smallest
// 64-bit integer has no 64-bit result.
TEST_F(AccessLayerTest, FailuresCarryCodeAndDetail) {
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { m_db.runStatement("insert into Nope values (1);"); }, "1|SQLITE_ERROR[1]: no such table: Nope"},
      {[&] { m_db.runStatement("insert into T(Id) values (1);"); },
       "19|SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: T.Id"},
      {[&] { m_db.loadTable("select * from Nope;"); }, "1|SQLITE_ERROR[1]: no such table: Nope"},
      // A statement that does not compile carries no detail.
      {[&] { m_db.runQuery("selec 1;"); }, "1|SQLITE_ERROR[1]: "},
      {[&] { m_db.queryInteger("select count(*) from Nope;"); }, "1|SQLITE_ERROR[1]: "},
      {[&] { m_db.prepareStatement("select from;"); }, "1|SQLITE_ERROR[1]: "},
      // One that fails while running reports the specific code and SQLite's text.
      {[&] { m_db.runQuery("insert into T(Id) values (1);"); },
       "19|SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: T.Id"},
      {[&] { m_db.queryInteger("select abs(-9223372036854775808);"); }, "1|SQLITE_ERROR[1]: integer overflow"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(failureOf(call), expected);
  // Read through the path, so the count comes from the file and not from the state of m_db.
  EXPECT_EQ(queryRows(m_path, "select count(*) from T")[0][0], "3") << "a failed statement changes nothing";
}

// The cell is converted by SQLite's rules: leading spaces are skipped and the number ends at the
// first other character, so ' -42abc' gives -42. Text without a number and null both give 0, which
// callers cannot tell from a real 0.
TEST_F(AccessLayerTest, QueryIntegerReadsTheFirstCell) {
  const std::pair<const char*, int> values[] = {
      {"select count(*) from T;", 3},
      {"select Value from T where Name = 'three';", 3},
      {"select ' -42abc';", -42},
      {"select 'abc';", 0},
      {"select null;", 0},
  };
  for (const auto& [query, value] : values) EXPECT_EQ(m_db.queryInteger(query), value) << query;

  // Two kinds of failure are kept apart: a statement that yields no row is no scalar query, while
  // empty text or a lone comment compiles to no statement at all.
  const std::pair<const char*, const char*> failures[] = {
      {"select Value from T where 0;", "1000|CPPSQLITE_ERROR[1000]: Invalid scalar query"},
      {"create table U(a);", "1000|CPPSQLITE_ERROR[1000]: Invalid scalar query"},
      {"", "1000|CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {"-- only a comment", "1000|CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
  };
  for (const auto& [query, failure] : failures) EXPECT_EQ(failureOf([&] { m_db.queryInteger(query); }), failure) << query;
}

TEST_F(AccessLayerTest, QueryOnItsFirstRowOrAtItsEnd) {
  CppSQLite3Query first = m_db.runQuery("select Name, Value from T order by Id;");
  // runQuery has already stepped to the first row, so its columns can be read at once; an empty
  // result is at its end from the start.
  EXPECT_FALSE(first.atEnd());
  EXPECT_EQ(first.columnCount(), 2);
  EXPECT_STREQ(first.columnText(0), "one");
  // With two columns the valid indexes are 0 and 1; these are the nearest ones outside.
  for (int column : {-1, 2})
    EXPECT_EQ(failureOf([&] { first.columnText(column); }), "1000|CPPSQLITE_ERROR[1000]: Invalid field index requested");

  // Moving hands over the statement together with its current row and leaves the source without
  // one.
  CppSQLite3Query moved = std::move(first);
  EXPECT_STREQ(moved.columnText(1), "1");
  moved.release();
  // A query that was moved from and one that was released must refuse calls in the same way.
  for (const CppSQLite3Query* gone : {&first, &moved})
    EXPECT_EQ(failureOf([&] { gone->columnCount(); }), "1000|CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");

  EXPECT_TRUE(m_db.runQuery("select * from T where 0;").atEnd());
}

// A null cell comes back as a null pointer from cell() and as empty text from cellOrEmpty(), so
// only cell() and cellIsNull() tell null from an empty string.
TEST_F(AccessLayerTest, TableCellsAndNulls) {
  CppSQLite3Table table = m_db.loadTable("select Name, Value from T order by Id;");
  ASSERT_EQ(table.rowCount(), 3);
  EXPECT_STREQ(table.cell(0), "one") << "row 0 is current after loading, past the column names";
  table.selectRow(1);
  EXPECT_EQ(table.cell(0), nullptr);
  EXPECT_TRUE(table.cellIsNull(1));
  EXPECT_STREQ(table.cellOrEmpty(1), "");
  table.selectRow(2);
  EXPECT_STREQ(table.cellOrEmpty(0), "three");
  EXPECT_FALSE(table.cellIsNull(1));

  // The table has rows 0 to 2 and columns 0 to 1; the values tried are the nearest on either side.
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[&] { table.selectRow(-1); }, "Invalid row index requested"},
      {[&] { table.selectRow(3); }, "Invalid row index requested"},
      {[&] { table.cell(-1); }, "Invalid field index requested"},
      {[&] { table.cell(2); }, "Invalid field index requested"},
  };
  for (const auto& [call, detail] : failures) EXPECT_EQ(failureOf(call), std::string("1000|CPPSQLITE_ERROR[1000]: ") + detail);
  EXPECT_STREQ(table.cell(0), "three") << "a refused selection keeps the current row";
}

// With no rows even index 0 is out of range. Reading a cell must fail as well, though its message
// is left open here.
TEST_F(AccessLayerTest, EmptyResultHasNoRowToSelect) {
  CppSQLite3Table table = m_db.loadTable("select * from T where 0;");
  EXPECT_EQ(table.rowCount(), 0);
  EXPECT_EQ(failureOf([&] { table.selectRow(0); }), "1000|CPPSQLITE_ERROR[1000]: Invalid row index requested");
  EXPECT_NE(failureOf([&] { table.cell(0); }), "no exception");
}

TEST_F(AccessLayerTest, AssignedTableLeavesItsSourceEmpty) {
  CppSQLite3Table source = m_db.loadTable("select Name from T order by Id;");
  source.selectRow(2);
  CppSQLite3Table target = m_db.loadTable("select 1;");
  // The target's own one-row result is replaced by the three rows moved in.
  target = std::move(source);
  EXPECT_EQ(target.rowCount(), 3);
  EXPECT_STREQ(target.cell(0), "three") << "the current row moves with the cells";

  const std::string nullResults = "1000|CPPSQLITE_ERROR[1000]: Null Results pointer";
  // The source has no cells left, so all five accessors must throw instead of following a null
  // pointer.
  const std::function<void()> operations[] = {
      [&] { source.rowCount(); }, [&] { source.selectRow(0); }, [&] { source.cell(0); },
      [&] { source.cellIsNull(0); }, [&] { source.cellOrEmpty(0); },
  };
  for (const auto& operation : operations) EXPECT_EQ(failureOf(operation), nullResults);

  // The alias names the same object, so this is a move onto itself. Releasing the old cells before
  // taking the new ones would lose them here.
  CppSQLite3Table& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.rowCount(), 3) << "assigning a table to itself keeps its cells";
  target.release();
  EXPECT_EQ(failureOf([&] { target.rowCount(); }), nullResults);
  // A table that was never loaded behaves like a released one.
  EXPECT_EQ(failureOf([] { CppSQLite3Table().rowCount(); }), nullResults);
}

}  // namespace
