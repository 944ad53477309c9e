#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// A queue of timers whose callbacks run on the queue's own thread.
//
// Two kinds of periodic timer: one in whole milliseconds, and one on an exact
// rational period (a video format's field or frame rate, 1001/60000 s) with
// absolute deadlines in nanoseconds on the steady (monotonic) clock. The
// rational timer can hold at most one tick outstanding: the owner, typically
// another thread that a tick's callback posts work to, acknowledges each tick
// once it is handled, and no callback runs before that.
class TimerQueue {
 public:
  using Callback = std::function<void()>;
  // tickIndex: the number of the deadline this call stands for, counted from
  // 0 at the first; deadlines skipped (passed while a tick ran or was
  // outstanding) show as gaps.
  using TickCallback = std::function<void(std::uint64_t tickIndex)>;
  using TimerId = unsigned;

  TimerQueue();
  // Deleting the queue deletes its timers: no callback starts afterwards. It
  // waits for a callback that is running at that moment, unless it is called
  // from inside a callback, which may delete its own queue.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // First call after dueTime, then every period (0: once). Periods are kept on
  // absolute deadlines, so the rate does not drift with the callback's run time;
  // a callback that falls more than a period behind skips the missed calls.
  // Returns 0 if the timer cannot be created.
  TimerId createTimer(Callback callback, std::chrono::milliseconds dueTime, std::chrono::milliseconds period);

  // Calls every periodDuration / periodScale s, the first after dueTime.
  // Deadline n lies exactly n × periodDuration / periodScale s after the first
  // (integer arithmetic, so the rate never drifts: 1001/60000 gives 59.94 a
  // second, not a rounded 16 ms or 17 ms). A call that comes late carries the
  // latest deadline that has passed; the deadlines between are skipped, never
  // bunched. With oneOutstanding, after each call the timer waits for
  // acknowledgeTick before it calls again, so a slow tick stretches the next
  // one instead of queueing more. Returns 0 for a period ≤ 0 or no callback.
  TimerId createRationalTimer(TickCallback callback, std::int64_t periodDuration, std::int64_t periodScale,
                              std::chrono::nanoseconds dueTime, bool oneOutstanding);

  // The last tick of a one-outstanding timer has been handled: the next call
  // comes at the next deadline, or at once when that has passed. Any thread,
  // also from inside the callback. False for an unknown timer.
  bool acknowledgeTick(TimerId id);

  // Deletes the timer. With waitForCallback, returns only after a callback of
  // this timer that is running has returned; either way it never calls back
  // after this returns (unless called from inside its own callback without waiting).
  bool deleteTimer(TimerId id, bool waitForCallback);

 private:
  // The timers and the lock around them, shared by the queue and its thread,
  // so that the thread can finish its loop after a callback deleted the queue.
  struct State;

  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace platform
