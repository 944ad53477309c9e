#pragma once

// Keys typed through the X server (xdotool) into a program's window under the
// test display. Without a window manager a window that another test presents
// takes the X input focus at once, and keys typed then go to that window.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// The window that has the X input focus, as xdotool names it ("" when none).
inline std::string focusedWindow() {
  std::string found;
  if (FILE* p = popen("xdotool getwindowfocus 2>/dev/null", "r")) {
    char line[64] = {};
    if (fgets(line, sizeof line, p)) found = line;
    pclose(p);
  }
  return found.substr(0, found.find('\n'));
}

// Focuses the window and runs the xdotool commands `keys` on it (for example
// "key ctrl+a type 'text'"), again until the window kept the focus
// throughout (nothing but this gives it back). `keys` must give the same
// result when typed again. False when xdotool failed, or the focus was taken
// at every try.
inline bool typeKeepingFocus(const std::string& window, const std::string& keys, int attempts = 5) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (std::system(("xdotool windowfocus --sync " + window + " " + keys).c_str()) != 0) return false;
    if (focusedWindow() == window) return true;
  }
  return false;
}

}  // namespace testsupport
