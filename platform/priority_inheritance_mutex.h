#pragma once

// A mutex for data that a real-time thread shares with ordinary ones (the
// card's audio thread and the card's clock, the worker, the user-interface
// thread). With a plain mutex, an ordinary thread that holds it and is then
// preempted by the other work of a loaded machine keeps the real-time thread
// waiting as long as it itself waits for the processor: tens of
// milliseconds, a gap in the sound. With priority inheritance the holder
// runs at the waiter's priority until it lets go.
//
// A Lockable: use it with std::lock_guard, std::unique_lock and
// std::condition_variable_any.

#include <pthread.h>

namespace platform {

class PriorityInheritanceMutex {
 public:
  PriorityInheritanceMutex();
  ~PriorityInheritanceMutex();
  PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
  PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_mutex;
};

}  // namespace platform
