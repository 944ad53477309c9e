#pragma once

// The object layer over SQLite that both programs reach settings.db through.
// Every SQLite failure and every misuse of the layer leaves it as one thrown
// CppSQLite3Exception whose message reads "<code name>[<code>]: <detail>".
// All texts are 8-bit strings exactly as SQLite hands them over.

#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The layer's own failures carry this code, named "CPPSQLITE_ERROR".
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
 public:
  // Builds the message from the code's name, the code and the detail
  // (a null detail reads as an empty text). The detail is copied, not kept.
  CppSQLite3Exception(int code, const char* detail);
  CppSQLite3Exception(const CppSQLite3Exception& other);
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
  virtual ~CppSQLite3Exception();

  int errorCode() const { return m_code; }
  // The text the programs display; never null (an empty text if the message
  // could not be allocated).
  const char* errorMessage() const { return m_message ? m_message : ""; }

  // The name of a result code: "SQLITE_OK" ... "SQLITE_DONE", "CPPSQLITE_ERROR"
  // for 1000, "UNKNOWN_ERROR" for every other code.
  static const char* errorName(int code);

 private:
  int m_code;
  char* m_message;  // from sqlite3_mprintf, may be null
};

// A statement text built with SQLite's own formatter ("%d", "%s", and "%q",
// which doubles every single quote so a value cannot end its literal).
class CppSQLite3SqlText {
 public:
  CppSQLite3SqlText() = default;
  CppSQLite3SqlText(const CppSQLite3SqlText&) = delete;
  CppSQLite3SqlText& operator=(const CppSQLite3SqlText&) = delete;
  ~CppSQLite3SqlText();

  // Frees the current text, then holds the formatted one (null if SQLite
  // could not allocate it).
  const char* format(const char* formatText, ...);
  void clear();

  const char* text() const { return m_text; }
  operator const char*() const { return m_text; }

 private:
  char* m_text = nullptr;
};

// A forward-only query left on its first row (or at its end) by runQuery.
// Move-only: exactly one object finalises the statement.
class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3* connection, sqlite3_stmt* statement, bool atEnd, bool ownsStatement = true);
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other);
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  // Releases the statement; a failure to finalise it is swallowed here.
  virtual ~CppSQLite3Query();

  bool hasStatement() const { return m_statement != nullptr; }
  bool atEnd() const { return m_atEnd; }
  int columnCount() const;
  // Text of a column of the current row, or null for an SQL NULL.
  const char* columnText(int column) const;
  // Finalises an owned statement; a non-zero result is thrown.
  void release();

 private:
  void checkStatement() const;

  sqlite3* m_connection = nullptr;
  sqlite3_stmt* m_statement = nullptr;
  bool m_atEnd = true;
  int m_columnCount = 0;
  bool m_ownsStatement = false;
};

// A whole result held in memory (sqlite3_get_table). Assigning one table to
// another moves the result; the source is left without cells, so its
// operations then throw "Null Results pointer".
class CppSQLite3Table {
 public:
  CppSQLite3Table() = default;
  // Takes ownership of a result array of sqlite3_get_table.
  CppSQLite3Table(char** cells, int rowCount, int columnCount);
  CppSQLite3Table(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table(const CppSQLite3Table&) = delete;
  CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
  virtual ~CppSQLite3Table();

  int rowCount() const;
  // Makes a data row current: 0 <= row <= rowCount() - 1.
  void selectRow(int row);
  // Cells of the current row: null for an SQL NULL.
  const char* cell(int column) const;
  bool cellIsNull(int column) const;
  const char* cellOrEmpty(int column) const;
  void release();

 private:
  void checkResults() const;

  int m_columnCount = 0;
  int m_rowCount = 0;
  int m_currentRow = 0;
  char** m_cells = nullptr;  // column names first, then the rows, row-major
};

// One connection. Each program opens one at start-up and keeps it for its run,
// using it from its user-interface thread only.
class CppSQLite3DB {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 60000;

  CppSQLite3DB() = default;
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  // Opens or creates the file. On failure the handle stays held (until close)
  // and the code is thrown with SQLite's message for it. An object that
  // already holds a connection closes it first.
  void open(const char* path);
  void open(const std::string& path) { open(path.c_str()); }
  void close();

  bool hasTable(const char* name);
  // Runs the text and returns the rows changed by its last statement.
  int runStatement(const char* statement);
  CppSQLite3Query runQuery(const char* statement);
  // Column 0 of the first row read as a decimal integer (NULL reads as 0).
  int queryInteger(const char* statement);
  CppSQLite3Table loadTable(const char* statement);
  sqlite3_stmt* prepareStatement(const char* statement);

  // How long, in milliseconds, a statement waits for the other program's lock
  // before SQLITE_BUSY; handed to SQLite at the next open.
  void setBusyTimeout(int milliseconds) { m_busyTimeoutMs = milliseconds; }
  sqlite3* connection() const { return m_connection; }

 private:
  void checkConnection() const;

  sqlite3* m_connection = nullptr;
  int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
};
