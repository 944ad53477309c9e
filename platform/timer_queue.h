#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// A queue of timers whose callbacks run on the queue's own thread.
class TimerQueue {
 public:
  using Callback = std::function<void()>;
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

  // Deletes the timer. With waitForCallback, returns only after a callback of
  // this timer that is running has returned; either way it never calls back
  // after this returns (unless called from inside its own callback without waiting).
  bool deleteTimer(TimerId id, bool waitForCallback);

 private:
  struct Timer {
    Callback callback;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
  };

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
