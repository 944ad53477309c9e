#include "platform/timer_queue.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

struct Timer {
  TimerQueue::TickCallback callback;
  std::chrono::steady_clock::time_point due;  // the next call
  std::chrono::milliseconds period{0};        // millisecond timers; 0: once, or a rational timer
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
std::chrono::nanoseconds offsetOf(const Timer& timer, std::uint64_t index) {
  const __int128 nanos = __int128(index) * timer.duration * kNanosPerSecond / timer.scale;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<__int128>(nanos, std::numeric_limits<std::int64_t>::max() / 2)));
}

// The latest deadline at or before now (at least nextIndex).
std::uint64_t latestIndex(const Timer& timer, std::chrono::steady_clock::time_point now) {
  const std::int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer.first).count();
  if (since < 0) return timer.nextIndex;
  const __int128 index = __int128(since) * timer.scale / (__int128(timer.duration) * kNanosPerSecond);
  return std::max<std::uint64_t>(timer.nextIndex, static_cast<std::uint64_t>(index));
}

}  // namespace

struct TimerQueue::State {
  std::mutex lock;
  std::condition_variable changed;
  std::condition_variable callbackDone;
  std::map<TimerId, Timer> timers;
  TimerId nextId = 1;
  TimerId running = 0;  // the timer whose callback runs now; 0: none
  bool stop = false;
  // The thread waits for an acknowledgement: a tick outstanding has passed
  // its next deadline. Only then does acknowledgeTick wake it; otherwise the
  // thread sleeps to the deadline anyway, and a wake-up from the tick that
  // acknowledges would take that thread's core for nothing.
  bool awaitingAcknowledgement = false;
  std::thread::id thread;  // the queue's thread, set before any timer exists

  // Takes a timer whose first call comes dueTime from now; its id, 0 once the queue stops.
  TimerId add(Timer timer, std::chrono::nanoseconds dueTime) {
    TimerId id;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stop) return 0;
      id = nextId++;
      if (nextId == 0) nextId = 1;
      // Deadlines count from the moment the timer is made.
      timer.due = std::chrono::steady_clock::now() + dueTime;
      timer.first = timer.due;
      timers[id] = std::move(timer);
      // Under the lock: once it is released, the new timer may run at once,
      // and a callback may delete the queue and with it this state.
      changed.notify_all();
    }
    return id;
  }
};

TimerQueue::TimerQueue() : m_state(std::make_shared<State>()) {
  std::shared_ptr<State> state = m_state;
  m_thread = std::thread([state] { run(state); });
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->thread = m_thread.get_id();
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stop = true;
    m_state->timers.clear();
  }
  m_state->changed.notify_all();
  if (m_thread.joinable()) {
    // From inside a callback the thread cannot be joined; it holds the state
    // itself and ends as soon as the callback returns.
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();
    else
      m_thread.join();
  }
}

TimerQueue::TimerId TimerQueue::createTimer(Callback callback, std::chrono::milliseconds dueTime,
                                            std::chrono::milliseconds period) {
  if (!callback) return 0;
  Timer timer;
  timer.callback = [callback = std::move(callback)](std::uint64_t) { callback(); };
  timer.period = period;
  return m_state->add(std::move(timer), dueTime);
}

TimerQueue::TimerId TimerQueue::createRationalTimer(TickCallback callback, std::int64_t periodDuration,
                                                    std::int64_t periodScale, std::chrono::nanoseconds dueTime,
                                                    bool oneOutstanding) {
  if (!callback || periodDuration <= 0 || periodScale <= 0) return 0;
  Timer timer;
  timer.callback = std::move(callback);
  timer.rational = true;
  timer.duration = periodDuration;
  timer.scale = periodScale;
  timer.oneOutstanding = oneOutstanding;
  return m_state->add(std::move(timer), dueTime);
}

bool TimerQueue::acknowledgeTick(TimerId id) {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto found = m_state->timers.find(id);
    if (found == m_state->timers.end()) return false;
    found->second.outstanding = false;
    if (m_state->awaitingAcknowledgement) m_state->changed.notify_all();  // under the lock, as in add()
  }
  return true;
}

bool TimerQueue::deleteTimer(TimerId id, bool waitForCallback) {
  State& state = *m_state;
  std::unique_lock<std::mutex> guard(state.lock);
  bool found = state.timers.erase(id) > 0;
  if (waitForCallback && std::this_thread::get_id() != state.thread)
    state.callbackDone.wait(guard, [&] { return state.running != id; });
  guard.unlock();
  state.changed.notify_all();
  return found;
}

void TimerQueue::run(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  std::unique_lock<std::mutex> guard(state.lock);
  while (!state.stop) {
    if (state.timers.empty()) {
      state.changed.wait(guard);
      continue;
    }
    // A timer with a tick outstanding waits for its acknowledgement; until
    // its next deadline the thread sleeps as for any other.
    const auto now = std::chrono::steady_clock::now();
    auto next = state.timers.end();
    bool overdueOutstanding = false;
    std::chrono::steady_clock::time_point wake = std::chrono::steady_clock::time_point::max();
    for (auto it = state.timers.begin(); it != state.timers.end(); ++it) {
      const Timer& timer = it->second;
      if (timer.outstanding) {
        if (timer.due <= now) overdueOutstanding = true;
        else wake = std::min(wake, timer.due);
      } else if (next == state.timers.end() || timer.due < next->second.due) {
        next = it;
      }
    }
    if (next == state.timers.end() || next->second.due > now) {
      // A copy of the deadline: the wait reads it again on waking, and the
      // timer may have been deleted meanwhile.
      if (next != state.timers.end()) wake = std::min(wake, next->second.due);
      state.awaitingAcknowledgement = overdueOutstanding;
      if (wake == std::chrono::steady_clock::time_point::max()) state.changed.wait(guard);
      else state.changed.wait_until(guard, wake);
      state.awaitingAcknowledgement = false;
      continue;
    }
    const TimerId id = next->first;
    Timer& timer = next->second;
    TickCallback callback = timer.callback;
    std::uint64_t index = 0;
    if (timer.rational) {
      // The latest deadline passed; those before it are skipped.
      index = latestIndex(timer, now);
      timer.nextIndex = index + 1;
      timer.due = timer.first + offsetOf(timer, timer.nextIndex);
      timer.outstanding = timer.oneOutstanding;
    } else if (timer.period.count() > 0) {
      timer.due += timer.period;
      if (timer.due + timer.period < now) timer.due = now + timer.period;
    } else {
      state.timers.erase(next);
    }
    state.running = id;
    guard.unlock();
    callback(index);
    guard.lock();
    state.running = 0;
    state.callbackDone.notify_all();
  }
}

}  // namespace platform
