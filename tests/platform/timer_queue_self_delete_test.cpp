// A timer callback that deletes its own queue, in a program built with
// AddressSanitizer: the queue's thread must not touch the deleted queue while
// it finishes the callback and ends.

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/timer_queue.h"

using namespace std::chrono_literals;

namespace {

// Tells when the last copy of the callback that holds it is gone, that is
// when the queue's thread has finished with the callback.
struct Sentinel {
  std::promise<void> gone;
  ~Sentinel() { gone.set_value(); }
};

}  // namespace

TEST(TimerQueue, ACallbackMayDeleteItsOwnQueue) {
  for (auto period : {0ms, 5ms}) {
    SCOPED_TRACE(period.count());
    auto* queue = new platform::TimerQueue;
    // A second timer is pending when the queue goes; it never runs.
    std::promise<void> otherRan;
    ASSERT_NE(queue->createTimer([&] { otherRan.set_value(); }, 50ms, 0ms), 0u);

    auto sentinel = std::make_shared<Sentinel>();
    std::future<void> gone = sentinel->gone.get_future();
    int calls = 0;
    ASSERT_NE(queue->createTimer(
                  [queue, &calls, sentinel] {
                    if (++calls == 1) delete queue;
                  },
                  0ms, period),
              0u);
    sentinel.reset();
    ASSERT_EQ(gone.wait_for(30s), std::future_status::ready) << "the queue's thread still holds the callback";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(otherRan.get_future().wait_for(100ms), std::future_status::timeout);
  }
}
