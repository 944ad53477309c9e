#pragma once

#include <cstdint>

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

  // Derives fieldFactor, framesPerSecond and ticksPerSecond from the others.
  void computeRates() {
    fieldFactor = (fieldDominance == bmdLowerFieldFirst || fieldDominance == bmdUpperFieldFirst) ? 2 : 1;
    framesPerSecond = static_cast<std::uint32_t>((timeScale + frameDuration - 1) / frameDuration);
    ticksPerSecond = static_cast<std::uint32_t>((fieldFactor * timeScale + frameDuration - 1) / frameDuration);
  }
};
