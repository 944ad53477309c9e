#pragma once

// The keyer's state as last published by the user-interface thread, for the
// remote-control service thread to answer read-only queries from without
// waiting for a tick.
//
// What a value is: the KeyerState and the bookmark list exactly as the
// controller's State() and Bookmarks() gave them at one moment, between two
// events of the user-interface thread (never half-way through one).
//
// Who may touch it:
//   - markChanged() and publish(): the user-interface thread only.
//   - current(): any thread; it takes the snapshot's own lock for the copy of
//     one shared pointer, never longer.
//
// Until when a value stays valid: a value returned by current() is immutable
// and lives as long as its holder keeps the pointer, whatever is published
// after it.
//
// Invariants:
//   1. current() returns a value only while no change has been marked since
//      it was published: once the user-interface thread has marked a change
//      (before the event that makes it is over), every later current() is
//      empty until the next publish(), and the caller falls back to asking
//      the user-interface thread. A reader therefore never sees a state older
//      than the last change that has finished.
//   2. The lock is never held while a value is built or destroyed.
//
// States: stale (nothing to read; at construction) --publish--> current
// --markChanged--> stale.

#include <memory>
#include <mutex>
#include <vector>

#include "keyer/app/keyer_state.h"
#include "keyer/protocol/protocol_replies.h"

class KeyerStateSnapshot {
 public:
  struct Value {
    KeyerState state;
    std::vector<protocol::BookmarkEntry> bookmarks;  // in the list's displayed order
  };

  // User-interface thread: something the snapshot shows may be changing.
  // Cheap when already stale (no lock taken).
  void markChanged();
  // User-interface thread: whether a publish is due.
  bool stale() const { return m_bStale; }
  // User-interface thread: the state as it stands now; current again.
  void publish(Value value);

  // Any thread: the published value, or null while stale.
  std::shared_ptr<const Value> current() const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const Value> m_value;  // under m_lock; null while stale
  bool m_bStale = true;                  // user-interface thread only
};
