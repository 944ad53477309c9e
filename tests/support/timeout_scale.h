#pragma once

// Time-outs of waits for something that does happen, given time. An
// instrumented build (scripts/test --sanitize=...) runs several times slower;
// scripts/test then names the factor in KORVANE_TIMEOUT_SCALE, and every such
// time-out is stretched by it. A span that must pass without an event, waited
// for through the same helpers, is stretched too: that only makes it stricter.
// underSanitizer() tells a test that such a run is under way.

#include <chrono>
#include <cstdlib>

namespace testsupport {

// The factor from KORVANE_TIMEOUT_SCALE, 1 when unset or not a number in [1, 100].
inline double timeoutScale() {
  static const double scale = [] {
    const char* text = std::getenv("KORVANE_TIMEOUT_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
  }();
  return scale;
}

// True in an instrumented build's run (scripts/test --sanitize=... names the
// sanitizer in KORVANE_SANITIZE). A rate or a latency measured there is the
// sanitizer's, so tests leave such figures out and keep their checks of
// order and content.
inline bool underSanitizer() {
  const char* text = std::getenv("KORVANE_SANITIZE");
  return text && *text;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> timeout) {
  const double ms = std::chrono::duration<double, std::milli>(timeout).count() * timeoutScale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace testsupport
