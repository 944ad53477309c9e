#include "platform/data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace platform {

std::string localAppDataFolder() {
  // Only absolute paths count (as the XDG base directory rules say): a relative
  // one would put settings.db wherever the program happens to be started.
  auto absolute = [](const char* path) { return path && path[0] == '/'; };
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); absolute(xdg)) return xdg;
  const char* home = std::getenv("HOME");
  std::string homeDir = absolute(home) ? home : "";
  if (homeDir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) homeDir = pw->pw_dir;
  }
  return homeDir + "/.local/share";
}

bool createDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && std::filesystem::is_directory(path, ec);
}

std::string korvaneDataFolder() { return localAppDataFolder() + "/Korvane"; }

std::string settingsDatabasePath() { return korvaneDataFolder() + "/settings.db"; }

}  // namespace platform
