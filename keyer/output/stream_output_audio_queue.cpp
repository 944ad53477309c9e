/*
 * Holds scheduled audio in a ring indexed by timeline position modulo the capacity. Writes land
 * only inside the window that starts at the read position, and reads copy samples out, silence
 * their slots and move the window forward. Each public call takes the lock for its whole length.
 */
#include "keyer/output/stream_output_audio_queue.h"

#include <algorithm>
#include <cstring>

StreamOutputAudioQueue::StreamOutputAudioQueue() : m_ring(std::size_t(kCapacityFrames) * kChannels, 0) {}

void StreamOutputAudioQueue::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::fill(m_ring.begin(), m_ring.end(), std::int16_t{0});
  m_readPosition = 0;
}

void StreamOutputAudioQueue::clearLocked(std::int64_t from, std::int64_t to) {
  // A gap of a full capacity or more touches every slot, so one fill does it.
  if (to - from >= kCapacityFrames) {
    std::fill(m_ring.begin(), m_ring.end(), std::int16_t{0});
    return;
  }
  for (std::int64_t p = from; p < to;) {
    const std::size_t index = static_cast<std::size_t>(p % kCapacityFrames);
    // A run stops at the ring's end: 2000 sample frames from index 191000 go as 1000 there and
    // 1000 from index 0.
    const std::int64_t run = std::min<std::int64_t>(to - p, kCapacityFrames - static_cast<std::int64_t>(index));
    std::memset(&m_ring[index * kChannels], 0, static_cast<std::size_t>(run) * kChannels * sizeof(std::int16_t));
    p += run;
  }
}

std::uint32_t StreamOutputAudioQueue::write(const std::int16_t* samples, std::uint32_t count, std::int64_t position) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Clamping to the read position, which is never below 0, also keeps the ring index from going
  // negative.
  const std::int64_t begin = std::max(position, m_readPosition);
  const std::int64_t end = std::min(position + std::int64_t(count), m_readPosition + kCapacityFrames);
  if (begin >= end) return count;
  for (std::int64_t p = begin; p < end;) {
    const std::size_t index = static_cast<std::size_t>(p % kCapacityFrames);
    const std::int64_t run = std::min<std::int64_t>(end - p, kCapacityFrames - static_cast<std::int64_t>(index));
    std::memcpy(&m_ring[index * kChannels], samples + (p - position) * kChannels,
                static_cast<std::size_t>(run) * kChannels * sizeof(std::int16_t));
    p += run;
  }
  // With the read position at 1000, 480 sample frames written at 800 keep 1000 to 1280, so 200 are
  // returned as left out.
  return count - static_cast<std::uint32_t>(end - begin);
}

void StreamOutputAudioQueue::read(std::int64_t position, std::uint32_t count, std::int16_t* out) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Silence goes in first, so any part before the read position needs no further handling.
  std::memset(out, 0, std::size_t(count) * kChannels * sizeof(std::int16_t));
  if (position > m_readPosition) {
    // Skipped slots must be silenced before the window moves, as they then stand for positions one
    // capacity later.
    clearLocked(m_readPosition, position);
    m_readPosition = position;
  }
  const std::int64_t begin = std::max(position, m_readPosition);
  const std::int64_t end = position + std::int64_t(count);
  for (std::int64_t p = begin; p < end;) {
    const std::size_t index = static_cast<std::size_t>(p % kCapacityFrames);
    const std::int64_t run = std::min<std::int64_t>(end - p, kCapacityFrames - static_cast<std::int64_t>(index));
    std::memcpy(out + (p - position) * kChannels, &m_ring[index * kChannels],
                static_cast<std::size_t>(run) * kChannels * sizeof(std::int16_t));
    std::memset(&m_ring[index * kChannels], 0, static_cast<std::size_t>(run) * kChannels * sizeof(std::int16_t));
    p += run;
  }
  // The read position only moves forward; a read wholly in the past leaves it alone.
  if (end > m_readPosition) m_readPosition = end;
}
