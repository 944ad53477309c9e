#pragma once

// The stream output's embedded audio between the card's audio callback thread,
// which schedules blocks with ScheduleAudioSamples, and the thread that pushes
// frames, which takes exactly the sample frames of each video frame. Positions
// are sample frames at 48 kHz on the output's timeline (frame n of the video
// starts at sample frame n × frameDuration × 48000 / timeScale). Two 16-bit
// channels per sample frame. Both sides may call at once; one lock guards it.
//
// Invariant: every sample frame of the window [read position, read position +
// capacity) that no block wrote reads as silence, and what was read is
// silence again, so a gap in the schedule is heard as silence, never as old sound.

#include <cstdint>
#include <mutex>
#include <vector>

class StreamOutputAudioQueue {
 public:
  static constexpr std::uint32_t kChannels = 2;
  // Four seconds: twice the longest block the card takes (two seconds).
  static constexpr std::uint32_t kCapacityFrames = 4 * 48000;

  StreamOutputAudioQueue();

  // Empties the queue and puts the read position at 0 (a new timeline).
  void reset();
  // Writes count sample frames at position. The part before the read
  // position (too late) or beyond the window (too early) is left out; the
  // number of sample frames left out is returned.
  std::uint32_t write(const std::int16_t* samples, std::uint32_t count, std::int64_t position);
  // Reads count sample frames from position into out, silence where nothing
  // was written, and moves the read position past them; sample frames between
  // the old read position and position are dropped. A position before the
  // read position reads silence for the part already read.
  void read(std::int64_t position, std::uint32_t count, std::int16_t* out);

 private:
  void clearLocked(std::int64_t from, std::int64_t to);

  std::mutex m_lock;
  std::vector<std::int16_t> m_ring;  // kCapacityFrames × kChannels samples
  std::int64_t m_readPosition = 0;
};
