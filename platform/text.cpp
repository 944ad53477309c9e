#include "platform/text.h"

#include <glib.h>

namespace platform {

std::string fromAnsi(std::string_view databaseText) {
  if (g_utf8_validate(databaseText.data(), static_cast<gssize>(databaseText.size()), nullptr))
    return std::string(databaseText);
  gchar* valid = g_utf8_make_valid(databaseText.data(), static_cast<gssize>(databaseText.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

static char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform
