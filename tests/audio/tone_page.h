#pragma once

// A page that plays a 1 kHz tone as soon as it loads, with no user gesture
// (nobody clicks a page that is on air), at the gain it is given.

#include <string>

namespace testsupport {

// level: the gain the page plays its tone at, 0 for a page that plays silence.
inline std::string tonePage(double level) {
  return R"(<!DOCTYPE html>
<html><head><title>Tone</title></head><body>
<script>
const context = new AudioContext();
const tone = context.createOscillator();
tone.frequency.value = 1000;
const level = context.createGain();
level.gain.value = )" + std::to_string(level) + R"(;
tone.connect(level).connect(context.destination);
tone.start();
</script>
</body></html>)";
}

}  // namespace testsupport
