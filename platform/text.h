#pragma once

#include <string>
#include <string_view>

namespace platform {

// Texts between the windows and the database. The system's 8-bit code page is
// UTF-8 here, so window text goes to the database unchanged; text coming back
// from the database may hold any bytes, and is made valid UTF-8 before a widget
// or the wire sees it (invalid sequences become U+FFFD).
inline std::string toAnsi(std::string_view windowText) { return std::string(windowText); }
std::string fromAnsi(std::string_view databaseText);
inline std::string fromAnsi(const char* databaseText) {
  return databaseText ? fromAnsi(std::string_view(databaseText)) : std::string();
}

// Comparisons without regard to case, for all of Unicode (GLib's case
// folding: "ÉCRAN" equals "écran", "STRASSE" equals "straße"). Invalid UTF-8
// bytes compare as U+FFFD.
std::string foldCase(std::string_view text);
bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace platform
