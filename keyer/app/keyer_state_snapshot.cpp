/*
 * Hands immutable values between threads through one mutex-guarded shared pointer, which the
 * writer replaces or empties and readers copy.
 */
#include "keyer/app/keyer_state_snapshot.h"

void KeyerStateSnapshot::markChanged() {
  if (m_bStale) return;
  m_bStale = true;
  std::shared_ptr<const Value> old;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    old.swap(m_value);
  }
  // The old value goes here, outside the lock (or with its last reader).
}

void KeyerStateSnapshot::publish(Value value) {
  auto fresh = std::make_shared<const Value>(std::move(value));
  std::shared_ptr<const Value> old;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Empties m_value first, so the assignment below never destroys an old value while the lock is
    // held.
    old.swap(m_value);
    m_value = std::move(fresh);
  }
  m_bStale = false;
}

std::shared_ptr<const KeyerStateSnapshot::Value> KeyerStateSnapshot::current() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_value;
}
