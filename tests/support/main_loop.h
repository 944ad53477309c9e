#pragma once

// Runs the default main context until a condition holds or the time-out
// (stretched for instrumented builds) passes.

#include <chrono>
#include <functional>

#include <glib.h>

#include "tests/support/timeout_scale.h"

namespace testsupport {

inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

inline void pumpFor(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
}

// As pumpUntil, for a condition that is costly to look at: looked at once
// every `lookEvery`, the loop running freely in between. Each turn of the loop
// dispatches only its most urgent ready sources; a long look at every turn
// leaves one of the window's (its ticks, at the default priority) ready at
// every turn, and the web engine's own work, queued below the default
// priority, never runs (a new page's process is then never set up).
inline bool pumpUntilEvery(const std::function<bool()>& done, std::chrono::milliseconds lookEvery,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pumpFor(lookEvery);
  }
  return true;
}

}  // namespace testsupport
