#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Reads a decimal integer the way C's atoi does: leading white space skipped,
// an optional sign, digits up to the first other character; no digits read as 0.
// Values beyond the int range are clamped to it instead of being undefined.
int readDecimal(std::string_view text);
inline int readDecimal(const char* text) { return text ? readDecimal(std::string_view(text)) : 0; }

// The same as atoll does, for 64-bit values such as SQLite row ids; clamped
// to the 64-bit range.
std::int64_t readDecimal64(std::string_view text);
inline std::int64_t readDecimal64(const char* text) { return text ? readDecimal64(std::string_view(text)) : 0; }

}  // namespace platform
