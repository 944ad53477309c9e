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

std::string foldCase(std::string_view text) {
  // g_utf8_casefold needs valid UTF-8; a stray byte folds as U+FFFD.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* folded = g_utf8_casefold(valid, -1);
  std::string result(folded);
  g_free(folded);
  g_free(valid);
  return result;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // Folding may change a text's length (U+00DF folds to "ss"), so both sides
  // are folded whole before the prefix is compared.
  const std::string foldedText = foldCase(text);
  const std::string foldedPrefix = foldCase(prefix);
  return foldedText.compare(0, foldedPrefix.size(), foldedPrefix) == 0;
}

}  // namespace platform
