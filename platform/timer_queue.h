#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// A queue of timers whose callbacks run on the queue's own thread.
class TimerQueue {
 public:
  using Callback = std::function<void()>;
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
