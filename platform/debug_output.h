#pragma once

#include <string_view>

namespace platform {

// The system's debugger output: written to stderr only when the environment
// variable KORVANE_DEBUG is non-empty, otherwise dropped. Never a file, never the user.
bool debugOutputEnabled();
void debugOutput(std::string_view text);
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
