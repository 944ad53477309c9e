#pragma once

// Gives a test its own settings folder: XDG_DATA_HOME points at a fresh
// temporary folder for the life of the object, which is removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace testsupport {

class TempDataFolder {
 public:
  TempDataFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-data.XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    m_path = made ? made : "";
    const char* old = std::getenv("XDG_DATA_HOME");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("XDG_DATA_HOME", m_path.c_str(), 1);
  }
  ~TempDataFolder() {
    if (m_hadOld) setenv("XDG_DATA_HOME", m_old.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  const std::string& path() const { return m_path; }
  std::string korvane() const { return m_path + "/Korvane"; }
  std::string database() const { return korvane() + "/settings.db"; }

 private:
  std::string m_path;
  std::string m_old;
  bool m_hadOld = false;
};

}  // namespace testsupport
