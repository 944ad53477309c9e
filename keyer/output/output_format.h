#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "keyer/output/decklink_api.h"

// The picture size and rates of one run of the output, fixed when it starts.
// Without a card: 720 x 480 at 30000/1001, lower field first.
struct OutputFormat {
  std::int32_t width = 720;
  std::int32_t height = 480;
  std::int64_t frameDuration = 1001;  // per frame, in units of 1/timeScale s
  std::int64_t timeScale = 30000;
  BMDFieldDominance fieldDominance = bmdLowerFieldFirst;
  std::uint32_t fieldFactor = 2;      // 2 for interlaced modes, 1 for progressive ones
  std::uint32_t framesPerSecond = 30; // rounded up
  std::uint32_t ticksPerSecond = 60;  // fields per second for interlaced modes, frames otherwise
  int fieldParity = 0;                // which field of the frame comes next

  // The frame timer: the first tick after one frame, then one per tick, in
  // whole milliseconds (rounded down, so ticks come slightly early rather than late).
  std::uint32_t firstTickMs() const { return framesPerSecond ? 1000 / framesPerSecond : 0; }
  // At least 1 ms: a period of 0 would make the timer fire once only.
  std::uint32_t tickPeriodMs() const { return std::max<std::uint32_t>(1, ticksPerSecond ? 1000 / ticksPerSecond : 0); }

  // This format with fieldFactor, framesPerSecond and ticksPerSecond derived
  // from the others; nullopt for a mode without a positive frame duration and
  // time scale, which has no rate.
  [[nodiscard]] std::optional<OutputFormat> computeRates() const {
    if (frameDuration <= 0 || timeScale <= 0) return std::nullopt;
    OutputFormat rated = *this;
    rated.fieldFactor = (fieldDominance == bmdLowerFieldFirst || fieldDominance == bmdUpperFieldFirst) ? 2 : 1;
    rated.framesPerSecond = static_cast<std::uint32_t>((timeScale + frameDuration - 1) / frameDuration);
    rated.ticksPerSecond = static_cast<std::uint32_t>((rated.fieldFactor * timeScale + frameDuration - 1) / frameDuration);
    return rated;
  }
};
