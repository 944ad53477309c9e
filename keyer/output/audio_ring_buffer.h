#pragma once

// A single-producer, single-consumer ring of interleaved 16-bit stereo sample
// frames (48 kHz program sound), without locks.
//
// Who may touch it:
//   - write() and writeSilence(): the one producer thread only (the capture's
//     sound-server thread);
//   - read(), discard(): the one consumer thread only (the card's audio
//     callback);
//   - available() and capacity(): any thread; a value read by a thread that
//     is neither side is a snapshot that may be stale at once.
// Invariants:
//   1. 0 <= m_written - m_read <= capacity (the counters are in sample frames
//      since the ring was made and never wrap in practice: 2^64 frames).
//   2. Frames between m_read and m_written were completely written before
//      m_written was published (release), and are read only after it was
//      observed (acquire); the producer overwrites a frame only after the
//      consumer published that it has read it.
// A full ring refuses what does not fit (the producer counts it); it never
// overwrites unread frames, so the consumer never sees a torn frame.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class AudioRingBuffer {
 public:
  static constexpr std::size_t kChannels = 2;

  explicit AudioRingBuffer(std::size_t capacityFrames) : m_samples(capacityFrames * kChannels), m_capacity(capacityFrames) {}
  AudioRingBuffer(const AudioRingBuffer&) = delete;
  AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

  std::size_t capacity() const { return m_capacity; }
  // Frames written and not yet read.
  std::size_t available() const {
    return static_cast<std::size_t>(m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
  }

  // Producer. Appends up to `frames` sample frames; returns how many fitted.
  std::size_t write(const std::int16_t* samples, std::size_t frames) {
    return put(frames, [samples](std::int16_t* to, std::size_t offset, std::size_t count) {
      std::memcpy(to, samples + offset * kChannels, count * kChannels * sizeof(std::int16_t));
    });
  }
  // Producer. Appends digital silence (a hole in what the server delivered).
  std::size_t writeSilence(std::size_t frames) {
    return put(frames, [](std::int16_t* to, std::size_t, std::size_t count) {
      std::memset(to, 0, count * kChannels * sizeof(std::int16_t));
    });
  }

  // Consumer. Takes up to `frames` sample frames; returns how many were taken.
  std::size_t read(std::int16_t* samples, std::size_t frames) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    const std::size_t count = std::min<std::size_t>(frames, written - read);
    std::size_t done = 0;
    while (done < count) {
      const std::size_t at = (read + done) % m_capacity;
      const std::size_t run = std::min(count - done, m_capacity - at);
      std::memcpy(samples + done * kChannels, &m_samples[at * kChannels], run * kChannels * sizeof(std::int16_t));
      done += run;
    }
    m_read.store(read + count, std::memory_order_release);
    return count;
  }
  // Consumer. Drops up to `frames` of the oldest frames; returns how many.
  std::size_t discard(std::size_t frames) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    const std::size_t count = std::min<std::size_t>(frames, written - read);
    m_read.store(read + count, std::memory_order_release);
    return count;
  }

 private:
  template <class Fill>
  std::size_t put(std::size_t frames, Fill fill) {
    if (m_capacity == 0) return 0;
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    const std::size_t count = std::min<std::size_t>(frames, m_capacity - (written - read));
    std::size_t done = 0;
    while (done < count) {
      const std::size_t at = (written + done) % m_capacity;
      const std::size_t run = std::min(count - done, m_capacity - at);
      fill(&m_samples[at * kChannels], done, run);
      done += run;
    }
    m_written.store(written + count, std::memory_order_release);
    return count;
  }

  std::vector<std::int16_t> m_samples;  // capacity × 2 interleaved samples
  const std::size_t m_capacity;         // in sample frames
  std::atomic<std::uint64_t> m_written{0};
  std::atomic<std::uint64_t> m_read{0};
};
