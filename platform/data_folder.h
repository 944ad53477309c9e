#pragma once

#include <string>

namespace platform {

// The per-user local application-data folder: $XDG_DATA_HOME, else
// ~/.local/share; a relative $XDG_DATA_HOME or $HOME is ignored.
std::string localAppDataFolder();

// Creates the folder (and any missing parents). An existing folder is no error;
// like the rest of start-up, the caller does not look at the result.
bool createDirectory(const std::string& path);

// localAppDataFolder() + "/Korvane", the folder both programs keep settings.db in.
std::string korvaneDataFolder();

// korvaneDataFolder() + "/settings.db".
std::string settingsDatabasePath();

}  // namespace platform
