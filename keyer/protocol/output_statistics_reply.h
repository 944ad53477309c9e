#pragma once

// The reply of getOutputStatistics: the output's mode, rate and counts since
// the output started. Pure text, callable from any thread.

#include <cstdint>
#include <string>

namespace protocol {

struct OutputStatisticsFields {
  std::string videoMode;          // the mode's display name (UTF-8); empty without one
  std::int64_t frameDuration = 0; // the mode's frame rate: timeScale / frameDuration frames a second
  std::int64_t timeScale = 0;     // (0, 0: no rate, 0.000)
  std::int64_t millisecondsRunning = 0;
  std::int64_t framesDisplayed = 0;
  std::int64_t framesLate = 0;
  std::int64_t framesDropped = 0;
  std::int64_t picturesLate = 0;
  int latencyFields = 0;
  bool pageClock = false;
};

// The frame rate with three decimals, rounded to the nearest (30000/1001 gives
// "29.970"), and the seconds likewise ("12.345"); never a locale's comma.
std::string ThreeDecimals(std::int64_t numerator, std::int64_t denominator);

// Counts beyond the int range of the protocol's %d are given as its largest value.
std::string GetOutputStatisticsReply(const OutputStatisticsFields& fields);

}  // namespace protocol
