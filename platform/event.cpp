#include "platform/event.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

namespace {
// All events share one lock and one condition: a wait on several events then
// needs no registration, and the program has only a handful of events.
// Neither is ever destroyed: a thread that ends itself (the preview thread)
// may still be inside set() while the process runs its exit handlers.
std::mutex& eventLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& eventChanged() {
  static auto* changed = new std::condition_variable;
  return *changed;
}
}  // namespace

Event::Event(Reset reset, bool initiallySet) : m_reset(reset), m_set(initiallySet) {}

void Event::set() {
  {
    std::lock_guard<std::mutex> guard(eventLock());
    m_set = true;
  }
  eventChanged().notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> guard(eventLock());
  m_set = false;
}

bool Event::takeLocked() {
  if (!m_set) return false;
  if (m_reset == Reset::Auto) m_set = false;
  return true;
}

bool Event::wait(std::optional<std::chrono::milliseconds> timeout) {
  return waitAny({this}, timeout) == 0;
}

int Event::waitAny(std::initializer_list<Event*> events,
                   std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> guard(eventLock());
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int index = 0;
    for (Event* event : events) {
      if (event->takeLocked()) return index;
      ++index;
    }
    if (!timeout) {
      eventChanged().wait(guard);
    } else if (eventChanged().wait_until(guard, deadline) == std::cv_status::timeout) {
      index = 0;
      for (Event* event : events) {
        if (event->takeLocked()) return index;
        ++index;
      }
      return -1;
    }
  }
}

}  // namespace platform
