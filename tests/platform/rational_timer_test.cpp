// The timer queue's rational timer, as the keyer without a card uses it for
// its field ticks: exact rate without drift, skipped (never bunched) missed
// deadlines, and at most one tick outstanding.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/timer_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Event;
using platform::TimerQueue;

// 59.94 fields a second.
constexpr std::int64_t kDuration = 1001;
constexpr std::int64_t kScale = 60000;

std::chrono::nanoseconds deadline(std::uint64_t index) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(index * kDuration * 1000000000ull / kScale));
}

struct Tick {
  std::uint64_t index;
  Clock::time_point at;
};

class TickLog {
 public:
  void add(std::uint64_t index) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ticks.push_back({index, Clock::now()});
  }
  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ticks;
  }
  std::size_t size() { return ticks().size(); }

 private:
  std::mutex m_lock;
  std::vector<Tick> m_ticks;
};

TEST(RationalTimer, RunsAtTheExactRateWithoutDriftOverThousandsOfTicks) {
  TimerQueue queue;
  TickLog log;
  Event done(Event::Reset::Manual);
  constexpr std::uint64_t kTicks = 3000;  // 50 s at 59.94
  // Written here, read by the timer's thread: atomic.
  std::atomic<TimerQueue::TimerId> id{0};
  const Clock::time_point created = Clock::now();
  id = queue.createRationalTimer(
      [&](std::uint64_t index) {
        log.add(index);
        if (index + 1 >= kTicks) done.set();
        queue.acknowledgeTick(id.load());
      },
      kDuration, kScale, 20ms, true);  // the first call finds id set
  ASSERT_NE(0u, id);
  ASSERT_TRUE(done.wait(120s));
  const Clock::time_point first = created + 20ms;  // at or before the timer's own first deadline
  queue.deleteTimer(id.load(), true);

  const std::vector<Tick> ticks = log.ticks();
  ASSERT_FALSE(ticks.empty());
  const Tick& last = ticks.back();
  // The index says which deadline a call stands for; at a whole-millisecond
  // period of 16 ms the count would run 4 % ahead of the clock.
  const double seconds = std::chrono::duration<double>(last.at - first).count();
  EXPECT_NEAR(double(last.index), seconds * kScale / kDuration, 0.002 * kTicks + 2);
  std::vector<double> lateness;  // ms after the exact deadline
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i].at, first + deadline(ticks[i].index)) << "never before its deadline, tick " << i;
    if (i > 0) EXPECT_GT(ticks[i].index, ticks[i - 1].index);
    lateness.push_back(std::chrono::duration<double, std::milli>(ticks[i].at - first - deadline(ticks[i].index)).count());
  }
  // Drift would grow the lateness with time; the last ticks are as punctual as the first.
  std::vector<double> tail(lateness.end() - std::min<std::size_t>(100, lateness.size()), lateness.end());
  std::nth_element(tail.begin(), tail.begin() + tail.size() / 2, tail.end());
  EXPECT_LT(tail[tail.size() / 2], 25.0) << "median lateness of the last ticks, ms";
  // Missed deadlines are skipped, which on a loaded machine is rare.
  EXPECT_GE(ticks.size(), kTicks * 9 / 10);
}

TEST(RationalTimer, AtMostOneTickIsOutstandingAndMissedDeadlinesAreSkipped) {
  TimerQueue queue;
  TickLog log;
  const TimerQueue::TimerId id =
      queue.createRationalTimer([&](std::uint64_t index) { log.add(index); }, kDuration, kScale, 0ns, true);
  ASSERT_NE(0u, id);
  std::this_thread::sleep_for(200ms);  // about 12 deadlines
  ASSERT_EQ(1u, log.size()) << "nothing more before the tick is acknowledged";
  EXPECT_EQ(0u, log.ticks()[0].index);

  EXPECT_TRUE(queue.acknowledgeTick(id));
  for (int i = 0; i < 2000 && log.size() < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  const std::vector<Tick> ticks = log.ticks();
  ASSERT_EQ(2u, ticks.size()) << "one tick at once after the acknowledgement, then the wait again";
  EXPECT_GE(ticks[1].index, 11u) << "the deadlines passed meanwhile are skipped, not made up";

  // An owner that takes 40 ms per tick (more than two periods): each tick
  // stretches, none queue up.
  std::atomic<int> outstanding{0}, most{0};
  std::atomic<bool> stop{false};
  Event tick(Event::Reset::Auto);
  TimerQueue::TimerId slow = 0;
  slow = queue.createRationalTimer(
      [&](std::uint64_t) {
        most = std::max(most.load(), ++outstanding);
        tick.set();
      },
      kDuration, kScale, 20ms, true);
  std::thread owner([&] {
    while (!stop) {
      if (!tick.wait(50ms)) continue;
      std::this_thread::sleep_for(40ms);
      --outstanding;
      queue.acknowledgeTick(slow);
    }
  });
  std::this_thread::sleep_for(1000ms);
  stop = true;
  owner.join();
  queue.deleteTimer(slow, true);
  EXPECT_EQ(1, most.load());
  EXPECT_FALSE(queue.acknowledgeTick(slow)) << "deleted";
}

TEST(RationalTimer, ASlowCallbackSkipsDeadlinesInsteadOfBunchingThem) {
  TimerQueue queue;
  TickLog log;
  const Clock::time_point created = Clock::now();
  const TimerQueue::TimerId id = queue.createRationalTimer(
      [&](std::uint64_t index) {
        log.add(index);
        std::this_thread::sleep_for(25ms);  // a period and a half
      },
      kDuration, kScale, 0ns, false);
  std::this_thread::sleep_for(600ms);
  queue.deleteTimer(id, true);
  const std::vector<Tick> ticks = log.ticks();
  ASSERT_GE(ticks.size(), 2u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // Each call stands for the latest deadline passed: the index keeps up
    // with the clock instead of falling behind by a call each catching up.
    const double due = std::chrono::duration<double>(ticks[i].at - created).count() * kScale / kDuration;
    EXPECT_GE(double(ticks[i].index), due - 2) << "call " << i;
    if (i > 0) EXPECT_GT(ticks[i].index, ticks[i - 1].index);
  }
  EXPECT_LT(ticks.size(), ticks.back().index) << "deadlines passed during the calls are skipped";
}

TEST(RationalTimer, RefusesWhatIsNoPeriod) {
  TimerQueue queue;
  struct Case {
    std::int64_t duration, scale;
  };
  for (const Case& c : {Case{0, 60000}, Case{1001, 0}, Case{-1, 60000}})
    EXPECT_EQ(0u, queue.createRationalTimer([](std::uint64_t) {}, c.duration, c.scale, 0ns, false));
  EXPECT_EQ(0u, queue.createRationalTimer(nullptr, kDuration, kScale, 0ns, false));
  EXPECT_FALSE(queue.acknowledgeTick(12345));
}

}  // namespace
