/*
 * Writes diagnostic text to stderr when KORVANE_DEBUG is non-empty. A formatted message is first
 * built as one string and then written under a lock, so messages from several threads do not mix.
 */
#include "platform/debug_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

bool debugOutputEnabled() {
  // Evaluated on the first call only; later changes to the environment have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("KORVANE_DEBUG");
    return value && *value;
  }();
  return enabled;
}

void debugOutput(std::string_view text) {
  if (!debugOutputEnabled()) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void debugPrintf(const char* format, ...) {
  if (!debugOutputEnabled()) return;
  va_list args;
  va_start(args, format);
  // Measuring uses up its argument list, so it works on a copy and args stays fresh for the second
  // pass.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    debugOutput(text);
  }
  va_end(args);
}

}  // namespace platform
