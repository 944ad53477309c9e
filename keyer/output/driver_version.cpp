#include "keyer/output/driver_version.h"

#include <cstdio>

std::uint32_t DriverVersionValue(const std::string& text) {
  int a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
  // Packed in unsigned arithmetic: out-of-range parts wrap as they would in
  // the 32-bit value, without undefined behaviour.
  return PackDriverVersion(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                           static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(d));
}
