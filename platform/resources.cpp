/*
 * Resolves a resource name by trying candidate folders in turn on each call. The environment
 * override and the final fallback are returned without checking that the file exists.
 */
#include "platform/resources.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

std::string resourcePath(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* dir = std::getenv("KORVANE_RESOURCE_DIR"); dir && *dir) return (fs::path(dir) / name).string();
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // An executable at /opt/k/bin/app gives /opt/k/share/korvane followed by the name.
    fs::path installed = exe.parent_path().parent_path() / "share" / "korvane" / name;
    if (fs::exists(installed, ec)) return installed.string();
  }
  fs::path source = fs::path(KORVANE_SOURCE_RESOURCES) / name;
  if (fs::exists(source, ec)) return source.string();
  return (fs::path(KORVANE_INSTALL_RESOURCES) / name).string();
}

}  // namespace platform
