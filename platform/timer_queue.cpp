#include "platform/timer_queue.h"

namespace platform {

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

TimerQueue::TimerId TimerQueue::createTimer(Callback callback, std::chrono::milliseconds dueTime,
                                            std::chrono::milliseconds period) {
  if (!callback) return 0;
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return 0;
    id = m_nextId++;
    if (m_nextId == 0) m_nextId = 1;
    m_timers[id] = Timer{std::move(callback), std::chrono::steady_clock::now() + dueTime, period};
  }
  m_changed.notify_all();
  return id;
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
    auto next = m_timers.begin();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
      if (it->second.due < next->second.due) next = it;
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
    Callback callback = timer.callback;
    if (timer.period.count() > 0) {
      timer.due += timer.period;
      if (timer.due + timer.period < now) timer.due = now + timer.period;
    } else {
      m_timers.erase(next);
    }
    m_running = id;
    guard.unlock();
    callback();
    guard.lock();
    m_running = 0;
    m_callbackDone.notify_all();
  }
}

}  // namespace platform
