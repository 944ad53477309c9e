/*
 * Holds one SQL text formatted by SQLite's own printf; each format call frees the previous text,
 * so pointers returned earlier dangle.
 */
#include "db/cppsqlite3.h"

#include <cstdarg>

#include <sqlite3.h>

CppSQLite3SqlText::~CppSQLite3SqlText() { clear(); }

const char* CppSQLite3SqlText::format(const char* formatText, ...) {
  clear();
  va_list arguments;
  va_start(arguments, formatText);
  m_text = sqlite3_vmprintf(formatText, arguments);
  va_end(arguments);
  return m_text;
}

void CppSQLite3SqlText::clear() {
  sqlite3_free(m_text);
  m_text = nullptr;
}
