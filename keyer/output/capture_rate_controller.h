#pragma once

// Keeps the fill level of the program sound's ring steady against the drift
// between the sound server's clock (which the capture follows) and the card's
// clock (which drains the ring): a small correction of the capture's sample
// rate, never a dropped or repeated block.
//
// A proportional-integral controller on the smoothed fill level. The ring is
// an integrator of the rate difference, so with the proportional gain Kp (Hz
// per sample frame of error) alone a fill error decays with a time constant of
// 1/Kp seconds; the integral term (Ki = Kp²/4, critically damped) takes up a
// steady clock difference so that the fill comes back to the target exactly.
// The correction is bounded (kMaxCorrection of the nominal rate: 1000 ppm,
// 1.7 cents of pitch, far beyond any real pair of clocks and far below what a
// listener hears), and the integral stops growing while the output is held
// at the bound.
//
// Not thread-safe: one thread (the capture's) owns an instance.

#include <cstdint>

class CaptureRateController {
 public:
  static constexpr double kMaxCorrection = 0.001;      // fraction of the nominal rate
  static constexpr double kProportional = 1.0 / 20;     // Hz per sample frame: a 20 s time constant
  static constexpr double kIntegral = kProportional * kProportional / 4;  // Hz per sample frame·second
  static constexpr double kSmoothingSeconds = 1.0;      // time constant of the fill average

  // targetFrames: the fill level to hold; nominalRate: sample frames per second.
  CaptureRateController(double targetFrames, double nominalRate);

  // One observation of the fill level, `seconds` after the previous one.
  // Returns the rate, in whole sample frames per second, to ask of the
  // capture; never the nominal rate itself (see observe()'s body), except
  // before the first observation and after reset().
  std::uint32_t observe(double fillFrames, double seconds);
  // Forgets the history: for a new capture stream or after the ring was refilled.
  void reset();
  // A new fill level to hold, kept with the history: the level moves to it
  // at the bounded rate correction, without a gap.
  void retarget(double targetFrames) { m_target = targetFrames; }

  std::uint32_t rate() const { return m_rate; }
  double smoothedFill() const { return m_smoothed; }
  double targetFrames() const { return m_target; }
  double nominalRate() const { return m_nominal; }

 private:
  double m_target;
  double m_nominal;
  double m_smoothed = 0;
  bool m_primed = false;  // m_smoothed holds an average
  double m_integral = 0;  // of the error, in sample frames·seconds
  std::uint32_t m_rate;
};
