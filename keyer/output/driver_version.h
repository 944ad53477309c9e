#pragma once

#include <cstdint>
#include <string>

// The card driver versions the keyer accepts: the one it was built against,
// 7.9.0.0, exactly, or 9.2.0.0 and later.

constexpr std::uint32_t PackDriverVersion(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return ((a * 256 + b) * 256 + c) * 256 + d;
}

constexpr std::uint32_t kBuiltDriverVersion = PackDriverVersion(7, 9, 0, 0);
constexpr std::uint32_t kFirstLaterDriverVersion = PackDriverVersion(9, 2, 0, 0);

// "a.b.c.d" packed as ((a·256 + b)·256 + c)·256 + d in 32 bits; reading stops
// at the first part that is not a number, and missing parts count as 0.
std::uint32_t DriverVersionValue(const std::string& text);

constexpr bool IsAcceptedDriverVersion(std::uint32_t value) {
  return value == kBuiltDriverVersion || value >= kFirstLaterDriverVersion;
}
