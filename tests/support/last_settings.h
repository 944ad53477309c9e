#pragma once

// Reads one LastSettings value straight from a settings file, as a test checks
// what the keyer left there.

#include <string>

#include "db/cppsqlite3.h"
#include "platform/decimal.h"

namespace testsupport {

// The value of the row of that name, or kNoSuchRow when there is none.
constexpr int kNoSuchRow = -12345;

inline int readLastSetting(const std::string& database, const char* name) {
  CppSQLite3DB db;
  db.open(database);
  CppSQLite3SqlText query;
  query.format("select iValue from LastSettings where Name = '%q';", name);
  CppSQLite3Table table = db.loadTable(query);
  if (table.rowCount() == 0) return kNoSuchRow;
  table.selectRow(0);
  return platform::readDecimal(table.cell(0));
}

}  // namespace testsupport
