#pragma once

// The fill level the program sound's ring holds (CaptureRateController's
// target), adapted to how late the sound server delivers on this machine.
//
// The card plays the ring down between the server's fragments; a fragment
// that comes late is bridged by the ring, then by the card's own buffer, and
// beyond that is a gap. A loaded machine delays the server's deliveries (its
// main thread, which sends the record stream, is not real-time) by more than
// a lightly loaded one, so a fixed target is either too small there or adds
// latency everywhere. This one starts at the least and:
//   - grows by kGrowOnUnderrunFrames after a read that found the ring short
//     (a gap was heard), and by kGrowOnDryFrames when a delivery came so
//     late that the card was bridging it from its own buffer (a gap was near);
//     at most once per kGrowthSpacingSeconds, so that one long stall, seen by
//     several reads, counts once; never beyond the most;
//   - after kCalmSeconds without either, shrinks by kShrinkFrames every
//     kShrinkEverySeconds, back down to the least.
// Steps are whole 10 ms, larger than the card's lead hysteresis, so that each
// change moves the card's lead at once (where the lead is not at its least)
// and the sound in flight, and with it the sync with the picture, stays where
// it was; the rate correction moves the ring's level to a new target without
// a gap.
//
// Not thread-safe: one thread (the capture's) owns an instance.

#include <cstddef>

class CaptureFillTarget {
 public:
  static constexpr std::size_t kGrowOnUnderrunFrames = 960;  // 20 ms
  static constexpr std::size_t kGrowOnDryFrames = 480;       // 10 ms
  static constexpr std::size_t kShrinkFrames = 480;          // 10 ms
  static constexpr double kGrowthSpacingSeconds = 1;
  static constexpr double kCalmSeconds = 60;
  static constexpr double kShrinkEverySeconds = 30;

  // least, most: sample frames; least <= most.
  CaptureFillTarget(std::size_t least, std::size_t most);

  // A read of the card found the ring short (an underrun).
  void underrun() { grow(kGrowOnUnderrunFrames); }
  // A delivery came so late that the card was bridging it from its own buffer.
  void dry() { grow(kGrowOnDryFrames); }
  // `seconds` have passed.
  void elapse(double seconds);

  std::size_t target() const { return m_target; }

 private:
  void grow(std::size_t frames);

  const std::size_t m_least;
  const std::size_t m_most;
  std::size_t m_target;
  double m_sinceGrowth;  // seconds since the last growth
  double m_sinceChange;  // seconds since the last growth or shrink
};
