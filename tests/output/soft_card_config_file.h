#pragma once

// Points the software card driver at a configuration of the test's own for
// the life of the object (KORVANE_SOFTCARD_CONFIG), and restores the previous
// setting afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace testsupport {

class SoftCardConfigFile {
 public:
  // json: the file's text; std::nullopt names a file that does not exist.
  explicit SoftCardConfigFile(const std::optional<std::string>& json) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-softcard.XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    m_path = pattern;
    if (json) {
      std::ofstream(m_path, std::ios::binary | std::ios::trunc) << *json;
    } else {
      std::filesystem::remove(m_path);
    }
    const char* old = std::getenv(kVariable);
    if (old) m_old = old;
    setenv(kVariable, m_path.c_str(), 1);
  }
  ~SoftCardConfigFile() {
    if (m_old) setenv(kVariable, m_old->c_str(), 1); else unsetenv(kVariable);
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
  }
  SoftCardConfigFile(const SoftCardConfigFile&) = delete;
  SoftCardConfigFile& operator=(const SoftCardConfigFile&) = delete;

  const std::string& path() const { return m_path; }

 private:
  static constexpr const char* kVariable = "KORVANE_SOFTCARD_CONFIG";
  std::string m_path;
  std::optional<std::string> m_old;
};

// Uses the driver's built-in default for the life of the object.
class DefaultSoftCardConfig {
 public:
  DefaultSoftCardConfig() {
    const char* old = std::getenv(kVariable);
    if (old) m_old = old;
    unsetenv(kVariable);
  }
  ~DefaultSoftCardConfig() {
    if (m_old) setenv(kVariable, m_old->c_str(), 1);
  }

 private:
  static constexpr const char* kVariable = "KORVANE_SOFTCARD_CONFIG";
  std::optional<std::string> m_old;
};

}  // namespace testsupport
