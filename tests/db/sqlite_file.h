/*
 * Runs SQL on a database file given by its path, through a connection opened for that one call and
 * closed before it returns. No lock or transaction therefore outlives a call, and a query sees
 * only what other connections have committed. Rejected SQL is thrown as std::runtime_error with
 * SQLite's message.
 */
#pragma once

// Reads and writes a database file with SQLite itself, beside the layer under
// test, so that what the layer stored is checked by an independent reader.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace testsupport {

using Cell = std::optional<std::string>;  // nullopt: SQL NULL
using Rows = std::vector<std::vector<Cell>>;

inline Rows queryRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a handle even when the open fails, and it must still be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_busy_timeout(db, 60000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    // Copied first, because the message belongs to the connection being closed.
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(error);
  }
  Rows rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const unsigned char* text = sqlite3_column_text(statement, column);
      // The text pointer is valid only until the next step, so it is copied into the cell; a null
      // pointer stands for SQL NULL.
      row.push_back(text ? Cell(reinterpret_cast<const char*>(text)) : std::nullopt);
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

inline void executeSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  char* error = nullptr;
  int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied so that the buffer and the connection are released before the throw.
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (result != SQLITE_OK) throw std::runtime_error(message);
}

inline std::vector<std::string> tableNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& row : queryRows(path, "select name from sqlite_master where type='table' order by name"))
    names.push_back(*row[0]);
  return names;
}

}  // namespace testsupport
