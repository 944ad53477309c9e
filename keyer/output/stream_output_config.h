#pragma once

// The stream output driver's settings: a JSON file named by
// KORVANE_STREAM_CONFIG. Without the variable the driver offers no card.
//
// {"outputs": [{
//    "name": "SRT Program",                 // the card's model name
//    "modes": ["1080i50", "720p59.94"],     // the software card's mode names; all when absent
//    "pipeline": "video. ! videoconvert ! ...",  // gst-launch syntax, linked from video., audio., key.
//    "background": "#000000",               // "#RRGGBB", "image:PATH" or "source:DESCRIPTION"; black when absent
//    "queueFrames": 8                        // frames the pipeline's input holds before frames drop, 1..250
// }]}

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/output/soft_card_config.h"

struct StreamBackground {
  enum class Kind { Colour, Image, Source };
  Kind kind = Kind::Colour;
  std::uint32_t colour = 0x000000;  // 0xRRGGBB, for Kind::Colour
  std::string text;                 // the file (Image) or the GStreamer source description (Source)
};

struct StreamOutputConfig {
  std::string name;
  std::vector<SoftCardModeConfig> modes;
  std::string pipeline;
  StreamBackground background;
  int queueFrames = 8;
};

struct StreamDriverConfig {
  std::vector<StreamOutputConfig> outputs;
};

// Parses "#RRGGBB", "image:PATH" or "source:DESCRIPTION"; false with a reason otherwise.
bool ParseStreamBackground(std::string_view text, StreamBackground* background, std::string* error);

// Parses a configuration text; false with a reason when it is not one.
bool ParseStreamDriverConfig(std::string_view json, StreamDriverConfig* config, std::string* error);

// Reads the file named by KORVANE_STREAM_CONFIG; no outputs when the variable
// is unset or empty; false with a reason when the file cannot be read or parsed.
bool LoadStreamDriverConfig(StreamDriverConfig* config, std::string* error);
