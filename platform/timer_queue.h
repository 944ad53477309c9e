#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Deleting the queue stops its thread without waiting for a callback that is
  // running at that moment to matter: no callback starts afterwards.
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
  struct Timer {
    TickCallback callback;
    std::chrono::steady_clock::time_point due;  // the next call
    std::chrono::milliseconds period;           // millisecond timers; 0: once, or a rational timer
    // Rational timers: deadline n is first + n × duration / scale s.
    bool rational = false;
    std::int64_t duration = 0;
    std::int64_t scale = 0;
    std::chrono::steady_clock::time_point first;
    std::uint64_t nextIndex = 0;
    bool oneOutstanding = false;
    bool outstanding = false;  // called and not yet acknowledged
  };
  // Deadline n of a rational timer, relative to its first.
  static std::chrono::nanoseconds offsetOf(const Timer& timer, std::uint64_t index);
  // The latest deadline at or before now (at least nextIndex).
  static std::uint64_t latestIndex(const Timer& timer, std::chrono::steady_clock::time_point now);

  // Takes a timer whose first call comes dueTime from now; its id, 0 once the queue stops.
  TimerId addTimer(Timer timer, std::chrono::nanoseconds dueTime);
  void run();

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::condition_variable m_callbackDone;
  std::map<TimerId, Timer> m_timers;
  TimerId m_nextId = 1;
  TimerId m_running = 0;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace platform
