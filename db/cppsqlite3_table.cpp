/*
 * Owns a result array in the layout of sqlite3_get_table and reads it as text, one selected row at
 * a time. Cell reads go through cell(), which checks the array, the column and the row before
 * indexing; selectRow changes the row it uses, which starts at 0. Moving hands the array over, so
 * a single table frees it.
 */
#include "db/cppsqlite3.h"

#include <utility>

#include <sqlite3.h>

namespace {
constexpr char kNullResults[] = "Null Results pointer";
constexpr char kInvalidRow[] = "Invalid row index requested";
constexpr char kInvalidField[] = "Invalid field index requested";
}  // namespace

CppSQLite3Table::CppSQLite3Table(char** cells, int rowCount, int columnCount)
    : m_columnCount(columnCount), m_rowCount(rowCount), m_currentRow(0), m_cells(cells) {}

// The source keeps a null array, so its destructor frees nothing and its accessors throw.
CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept
    : m_columnCount(std::exchange(other.m_columnCount, 0)),
      m_rowCount(std::exchange(other.m_rowCount, 0)),
      m_currentRow(std::exchange(other.m_currentRow, 0)),
      m_cells(std::exchange(other.m_cells, nullptr)) {}

CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
  // Assigning a table to itself must not free the cells it is about to keep.
  if (this != &other) {
    release();
    m_cells = std::exchange(other.m_cells, nullptr);
    m_rowCount = std::exchange(other.m_rowCount, 0);
    m_columnCount = std::exchange(other.m_columnCount, 0);
    m_currentRow = std::exchange(other.m_currentRow, 0);
  }
  return *this;
}

CppSQLite3Table::~CppSQLite3Table() { release(); }

void CppSQLite3Table::checkResults() const {
  if (!m_cells) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNullResults);
}

int CppSQLite3Table::rowCount() const {
  checkResults();
  return m_rowCount;
}

void CppSQLite3Table::selectRow(int row) {
  checkResults();
  // On an empty result the highest index is -1, so even row 0 is refused.
  if (row < 0 || row > m_rowCount - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, kInvalidRow);
  m_currentRow = row;
}

// With 3 columns, row 1 and column 2 read entry (1 + 1) * 3 + 2 = 8. A null return means SQL NULL,
// not an error.
const char* CppSQLite3Table::cell(int column) const {
  checkResults();
  if (column < 0 || column > m_columnCount - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, kInvalidField);
  // Only reachable for a result without rows, whose array holds no row to read.
  if (m_currentRow > m_rowCount - 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, kInvalidRow);
  // The first m_columnCount entries are the column names.
  return m_cells[(m_currentRow + 1) * m_columnCount + column];
}

bool CppSQLite3Table::cellIsNull(int column) const { return cell(column) == nullptr; }

const char* CppSQLite3Table::cellOrEmpty(int column) const {
  const char* text = cell(column);
  return text ? text : "";
}

void CppSQLite3Table::release() {
  if (m_cells) sqlite3_free_table(std::exchange(m_cells, nullptr));
}
