#pragma once

// The software card's smallest mode for the card's own tests: "small"
// ("smal"), 4 x 2 pixels, 25 frames a second, progressive.

#include "keyer/output/decklink_api.h"
#include "keyer/output/soft_card_config.h"

namespace testsupport {

inline SoftCardModeConfig smallCardMode() {
  SoftCardModeConfig mode;
  mode.name = "small";
  mode.code = fourcc("smal");
  mode.width = 4;
  mode.height = 2;
  mode.frameDuration = 1000;
  mode.timeScale = 25000;
  return mode;
}

}  // namespace testsupport
