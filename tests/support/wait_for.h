#pragma once

// Polls a condition that another thread makes true, for tests of threads
// without a main loop (tests/support/main_loop.h pumps one instead).

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/timeout_scale.h"

namespace testsupport {

// True once done() holds; false when timeout (stretched for instrumented
// builds) passed first. Polls every ms.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
