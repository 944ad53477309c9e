#include "platform/timer_queue.h"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

}  // namespace

TimerQueue::TimerQueue() : m_thread([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_timers.clear();
  }
  m_changed.notify_all();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();
    else
      m_thread.join();
  }
}

TimerQueue::TimerId TimerQueue::addTimer(Timer timer, std::chrono::nanoseconds dueTime) {
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return 0;
    id = m_nextId++;
    if (m_nextId == 0) m_nextId = 1;
    // Deadlines count from the moment the timer is made.
    timer.due = std::chrono::steady_clock::now() + dueTime;
    timer.first = timer.due;
    m_timers[id] = std::move(timer);
  }
  m_changed.notify_all();
  return id;
}

TimerQueue::TimerId TimerQueue::createTimer(Callback callback, std::chrono::milliseconds dueTime,
                                            std::chrono::milliseconds period) {
  if (!callback) return 0;
  Timer timer;
  timer.callback = [callback = std::move(callback)](std::uint64_t) { callback(); };
  timer.period = period;
  return addTimer(std::move(timer), dueTime);
}

TimerQueue::TimerId TimerQueue::createRationalTimer(TickCallback callback, std::int64_t periodDuration,
                                                    std::int64_t periodScale, std::chrono::nanoseconds dueTime,
                                                    bool oneOutstanding) {
  if (!callback || periodDuration <= 0 || periodScale <= 0) return 0;
  Timer timer;
  timer.callback = std::move(callback);
  timer.period = std::chrono::milliseconds(0);
  timer.rational = true;
  timer.duration = periodDuration;
  timer.scale = periodScale;
  timer.oneOutstanding = oneOutstanding;
  return addTimer(std::move(timer), dueTime);
}

bool TimerQueue::acknowledgeTick(TimerId id) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_timers.find(id);
    if (found == m_timers.end()) return false;
    found->second.outstanding = false;
  }
  m_changed.notify_all();
  return true;
}

std::chrono::nanoseconds TimerQueue::offsetOf(const Timer& timer, std::uint64_t index) {
  const __int128 nanos = __int128(index) * timer.duration * kNanosPerSecond / timer.scale;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<__int128>(nanos, std::numeric_limits<std::int64_t>::max() / 2)));
}

std::uint64_t TimerQueue::latestIndex(const Timer& timer, std::chrono::steady_clock::time_point now) {
  const std::int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer.first).count();
  if (since < 0) return timer.nextIndex;
  const __int128 index = __int128(since) * timer.scale / (__int128(timer.duration) * kNanosPerSecond);
  return std::max<std::uint64_t>(timer.nextIndex, static_cast<std::uint64_t>(index));
}

bool TimerQueue::deleteTimer(TimerId id, bool waitForCallback) {
  std::unique_lock<std::mutex> guard(m_lock);
  bool found = m_timers.erase(id) > 0;
  if (waitForCallback && std::this_thread::get_id() != m_thread.get_id())
    m_callbackDone.wait(guard, [&] { return m_running != id; });
  guard.unlock();
  m_changed.notify_all();
  return found;
}

void TimerQueue::run() {
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_stop) {
    if (m_timers.empty()) {
      m_changed.wait(guard);
      continue;
    }
    // A timer with a tick outstanding waits for its acknowledgement.
    auto next = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
      if (!it->second.outstanding && (next == m_timers.end() || it->second.due < next->second.due)) next = it;
    if (next == m_timers.end()) {
      m_changed.wait(guard);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (next->second.due > now) {
      // A copy: the wait reads its deadline again on waking, and the timer may
      // have been deleted meanwhile.
      const auto due = next->second.due;
      m_changed.wait_until(guard, due);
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
      m_timers.erase(next);
    }
    m_running = id;
    guard.unlock();
    callback(index);
    guard.lock();
    m_running = 0;
    m_callbackDone.notify_all();
  }
}

}  // namespace platform
