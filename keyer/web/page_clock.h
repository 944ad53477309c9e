#pragma once

// The page clock: a script given to each page's top frame at document start
// that makes the page's moving parts follow a time the keyer sets, one field
// per field, instead of the engine's own refresh (about 61.5 Hz, unrelated to
// the output's fields).
//
// Following the keyer's time: requestAnimationFrame callbacks (run once per
// step, with the step's page time as their timestamp), performance.now()
// (the step's time inside the step; between steps the step's time plus the
// wall time since, no further than one field ahead), document.timeline's
// currentTime, and every animation of document.getAnimations() (CSS
// animations and transitions, Web Animations), which are held by the clock
// and set to their time at each step, new ones from the step in which they
// are first seen. Date and timers stay on the wall clock: pages use them for
// clocks and data.
//
// Invariants:
//  1. Page time never runs backwards: the page's time is the keyer's time plus
//     an offset fixed at the first step (so that it goes on from the engine's
//     time at that moment), raised only when needed to keep it monotonic.
//  2. Until the first step the page runs on the engine's own clock.
//  3. A step and the snapshot asked for right after it are handled in that
//     order by the engine, so the snapshot shows the page at the step's time.
//
// Subframes keep the engine's clock (the script is for the top frame only).

#include <cstdint>
#include <string>

// The script given to the page at document start.
const char* PageClockScript();

// The script that moves the page to the keyer's time pageTimeUs (microseconds).
std::string PageClockStep(std::int64_t pageTimeUs);
