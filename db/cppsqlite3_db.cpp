#include "db/cppsqlite3.h"

#include <sqlite3.h>

#include "platform/decimal.h"

namespace {
constexpr char kNotOpen[] = "Database not open";
constexpr char kNullStatement[] = "Null Virtual Machine pointer";
constexpr char kInvalidScalar[] = "Invalid scalar query";
// %q doubles any single quote in the name, so the name stays a literal.
// Compilations of one query when another connection keeps changing the schema.
constexpr int kSchemaAttempts = 5;
constexpr char kTableCountQuery[] = "select count(*) from sqlite_master where type='table' and name='%q'";

// Throws a failure whose detail SQLite allocated (sqlite3_exec, sqlite3_get_table);
// the detail is copied into the message and freed before the throw.
[[noreturn]] void throwOwnedDetail(int code, char* detail) {
  CppSQLite3Exception failure(code, detail);
  sqlite3_free(detail);
  throw failure;
}
}  // namespace

CppSQLite3DB::~CppSQLite3DB() { close(); }

void CppSQLite3DB::open(const char* path) {
  close();
  int result = sqlite3_open(path, &m_connection);
  // The handle is kept even on failure; close releases it.
  if (result != SQLITE_OK) throw CppSQLite3Exception(result, sqlite3_errmsg(m_connection));
  sqlite3_busy_timeout(m_connection, m_busyTimeoutMs);
}

void CppSQLite3DB::close() {
  if (!m_connection) return;
  sqlite3_close(m_connection);
  m_connection = nullptr;
}

void CppSQLite3DB::checkConnection() const {
  if (!m_connection) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen);
}

bool CppSQLite3DB::hasTable(const char* name) {
  CppSQLite3SqlText query;
  query.format(kTableCountQuery, name);
  return queryInteger(query) > 0;
}

int CppSQLite3DB::runStatement(const char* statement) {
  checkConnection();
  char* detail = nullptr;
  int result = sqlite3_exec(m_connection, statement, nullptr, nullptr, &detail);
  if (result != SQLITE_OK) throwOwnedDetail(result, detail);
  return sqlite3_changes(m_connection);
}

CppSQLite3Query CppSQLite3DB::runQuery(const char* statement) {
  checkConnection();
  for (int attempt = 1;; ++attempt) {
    sqlite3_stmt* compiled = prepareStatement(statement);
    // A text without a statement (empty, or only a comment) compiles to nothing:
    // the query then has no statement, which its readers report.
    if (!compiled) return CppSQLite3Query(m_connection, nullptr, true);
    int result = sqlite3_step(compiled);
    if (result == SQLITE_DONE) return CppSQLite3Query(m_connection, compiled, true);
    if (result == SQLITE_ROW) return CppSQLite3Query(m_connection, compiled, false);
    // The legacy interface's step answers a generic error; finalising gives the real one.
    result = sqlite3_finalize(compiled);
    // A statement compiled against a schema that the other program has changed
    // since this connection last read it is compiled again, as the newer
    // interface would do by itself; any other failure is thrown.
    if (result == SQLITE_SCHEMA && attempt < kSchemaAttempts) continue;
    throw CppSQLite3Exception(result, sqlite3_errmsg(m_connection));
  }
}

int CppSQLite3DB::queryInteger(const char* statement) {
  CppSQLite3Query query = runQuery(statement);
  if (!query.hasStatement()) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNullStatement);
  if (query.atEnd() || query.columnCount() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, kInvalidScalar);
  int value = platform::readDecimal(query.columnText(0));
  query.release();
  return value;
}

CppSQLite3Table CppSQLite3DB::loadTable(const char* statement) {
  checkConnection();
  char** cells = nullptr;
  int rows = 0;
  int columns = 0;
  char* detail = nullptr;
  int result = sqlite3_get_table(m_connection, statement, &cells, &rows, &columns, &detail);
  if (result != SQLITE_OK) {
    sqlite3_free_table(cells);
    throwOwnedDetail(result, detail);
  }
  return CppSQLite3Table(cells, rows, columns);
}

sqlite3_stmt* CppSQLite3DB::prepareStatement(const char* statement) {
  checkConnection();
  sqlite3_stmt* compiled = nullptr;
  int result = sqlite3_prepare(m_connection, statement, -1, &compiled, nullptr);
  if (result != SQLITE_OK) throw CppSQLite3Exception(result, "");
  return compiled;
}
