/*
 * Wraps a pthread mutex set up for priority inheritance; creation and lock() report failure by
 * throwing std::system_error, built from the returned code because pthread calls do not set errno.
 */
#include "platform/priority_inheritance_mutex.h"

#include <system_error>

namespace platform {

PriorityInheritanceMutex::PriorityInheritanceMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Needs no privilege; a system without it (none of ours) keeps a plain mutex.
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  const int error = pthread_mutex_init(&m_mutex, &attributes);
  // Destroyed before the error check so the throw cannot leak it; an initialised mutex no longer
  // needs its attributes.
  pthread_mutexattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_mutex_init");
}

PriorityInheritanceMutex::~PriorityInheritanceMutex() { pthread_mutex_destroy(&m_mutex); }

void PriorityInheritanceMutex::lock() {
  const int error = pthread_mutex_lock(&m_mutex);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_mutex_lock");
}

// Any non-zero result, such as EBUSY while the mutex is held, becomes false, without a throw.
bool PriorityInheritanceMutex::try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

void PriorityInheritanceMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

}  // namespace platform
