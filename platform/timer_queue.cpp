#include "platform/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {

struct TimerQueue::State {
  struct Timer {
    Callback callback;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
  };

  std::mutex lock;
  std::condition_variable changed;
  std::condition_variable callbackDone;
  std::map<TimerId, Timer> timers;
  TimerId nextId = 1;
  TimerId running = 0;  // the timer whose callback runs now; 0: none
  bool stop = false;
  std::thread::id thread;  // the queue's thread, set before any timer exists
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
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (m_state->stop) return 0;
    id = m_state->nextId++;
    if (m_state->nextId == 0) m_state->nextId = 1;
    m_state->timers[id] = State::Timer{std::move(callback), std::chrono::steady_clock::now() + dueTime, period};
  }
  m_state->changed.notify_all();
  return id;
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
    auto next = state.timers.begin();
    for (auto it = state.timers.begin(); it != state.timers.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    const auto now = std::chrono::steady_clock::now();
    if (next->second.due > now) {
      // A copy: the wait reads its deadline again on waking, and the timer may
      // have been deleted meanwhile.
      const auto due = next->second.due;
      state.changed.wait_until(guard, due);
      continue;
    }
    const TimerId id = next->first;
    State::Timer& timer = next->second;
    Callback callback = timer.callback;
    if (timer.period.count() > 0) {
      timer.due += timer.period;
      if (timer.due + timer.period < now) timer.due = now + timer.period;
    } else {
      state.timers.erase(next);
    }
    state.running = id;
    guard.unlock();
    callback();
    guard.lock();
    state.running = 0;
    state.callbackDone.notify_all();
  }
}

}  // namespace platform
