#pragma once

// When the program sound's newest captured sample frame came in: the capture
// thread's last write into its ring, as a count and a time, for the card's
// thread to tell how long the sound it reads has waited.
//
// Who may touch it: publish() the capture thread only (after the write into
// the ring, so the count never runs ahead of the ring); read() any thread. A
// value is the latest write's; it stays valid until the next publish(), and a
// read() that a publish() overtakes says so rather than mix the two.
//
// A sequence lock on atomics: the writer never waits, a reader retries or
// gives up; no value is ever torn.

#include <atomic>
#include <cstdint>

class CaptureArrivalStamp {
 public:
  struct Value {
    std::uint64_t frames = 0;  // sample frames written into the ring since it was made
    std::int64_t atUs = 0;     // the steady clock's time of that write, in microseconds
  };

  void publish(const Value& value) {
    const std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_frames.store(value.frames, std::memory_order_relaxed);
    m_atUs.store(value.atUs, std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
  }

  // False when nothing was published yet or a publish() came in between.
  bool read(Value* value) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
      if (before == 0) return false;
      if (before & 1) continue;
      value->frames = m_frames.load(std::memory_order_relaxed);
      value->atUs = m_atUs.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (m_sequence.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> m_sequence{0};  // odd while a publish() runs
  std::atomic<std::uint64_t> m_frames{0};
  std::atomic<std::int64_t> m_atUs{0};
};
