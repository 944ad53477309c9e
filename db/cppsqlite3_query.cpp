/*
 * Holds a compiled statement, gives out the columns of its current row and finalises it at most
 * once. Ownership travels with moves, and both assignment and destruction go through release.
 * Nothing here steps the statement, so the row stays the one it was on at construction.
 */
#include "db/cppsqlite3.h"

#include <utility>

#include <sqlite3.h>

namespace {
constexpr char kNullStatement[] = "Null Virtual Machine pointer";
constexpr char kInvalidField[] = "Invalid field index requested";
}  // namespace

CppSQLite3Query::CppSQLite3Query(sqlite3* connection, sqlite3_stmt* statement, bool atEnd, bool ownsStatement)
    : m_connection(connection),
      m_statement(statement),
      m_atEnd(atEnd),
      m_columnCount(statement ? sqlite3_column_count(statement) : 0),
      m_ownsStatement(ownsStatement) {}

// The source loses its statement, so its destructor finalises nothing and its column accessors
// throw.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_connection(other.m_connection),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_atEnd(other.m_atEnd),
      m_columnCount(other.m_columnCount),
      m_ownsStatement(std::exchange(other.m_ownsStatement, false)) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) {
  if (this != &other) {
    // If this throws, the source has not been touched and still owns its statement.
    release();
    m_connection = other.m_connection;
    m_statement = std::exchange(other.m_statement, nullptr);
    m_atEnd = other.m_atEnd;
    m_columnCount = other.m_columnCount;
    m_ownsStatement = std::exchange(other.m_ownsStatement, false);
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    release();
  } catch (const CppSQLite3Exception&) {
    // A destructor has nobody to report to; the statement is finalised either way.
  }
}

void CppSQLite3Query::checkStatement() const {
  if (!m_statement) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNullStatement);
}

int CppSQLite3Query::columnCount() const {
  checkStatement();
  return m_columnCount;
}

const char* CppSQLite3Query::columnText(int column) const {
  checkStatement();
  if (column < 0 || column >= m_columnCount) throw CppSQLite3Exception(CPPSQLITE_ERROR, kInvalidField);
  // The text belongs to SQLite and is gone once the statement is finalised, so callers copy or use
  // it before release.
  return reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
}

void CppSQLite3Query::release() {
  // A query that does not own its statement keeps it after release and can still be read.
  if (!m_statement || !m_ownsStatement) return;
  // sqlite3_finalize frees the statement whatever it answers, so it is
  // forgotten before a failure is thrown.
  int result = sqlite3_finalize(std::exchange(m_statement, nullptr));
  // The message is read from the connection, which must therefore still be open here.
  if (result != SQLITE_OK) throw CppSQLite3Exception(result, sqlite3_errmsg(m_connection));
}
