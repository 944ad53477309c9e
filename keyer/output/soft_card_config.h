#pragma once

// The software card driver's own settings, like a vendor's setup tool keeps
// them: a JSON file named by KORVANE_SOFTCARD_CONFIG. The keyer never reads or
// writes it. Without the variable the driver offers one card with the usual
// broadcast formats.
//
// {
//   "driverVersion": "10.0.0.0",          // text the driver reports; null: unreadable
//   "cards": [{
//     "modelName": "Software Card 1",
//     "internalKeying": true, "externalKeying": true,
//     "fail": ["enableAudioOutput"],       // steps that fail, see SoftCardStep
//     "monitorFile": "/tmp/program.png",   // the program output, rewritten once a second
//     "monitorAudioFile": "/tmp/program.wav", // the audio output as played, a WAV file
//     "modes": ["1080i50", "PAL",          // standard modes by name, or a mode of its own:
//               {"name": "x", "code": "mx01", "width": 64, "height": 32,
//                "frameDuration": 1000, "timeScale": 25000, "fieldDominance": "uppr",
//                "failName": false, "failFrameRate": false}]
//   }]
// }

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/output/decklink_api.h"

// The steps of discovery and of starting the output that a card can be told to
// fail, named as they stand in the "fail" list.
namespace SoftCardStep {
constexpr const char* kModelName = "modelName";                      // GetModelName
constexpr const char* kAttributes = "attributes";                    // no IDeckLinkAttributes
constexpr const char* kInternalKeyingQuery = "internalKeyingQuery";  // GetFlag('keyi') fails
constexpr const char* kExternalKeyingQuery = "externalKeyingQuery";  // GetFlag('keye') fails
constexpr const char* kKeyer = "keyer";                              // no keyer interface
constexpr const char* kOutput = "output";                            // no IDeckLinkOutput
constexpr const char* kDisplayModeIterator = "displayModeIterator";  // GetDisplayModeIterator fails
constexpr const char* kEnableVideoOutput = "enableVideoOutput";
constexpr const char* kConfiguration = "configuration";              // no IDeckLinkConfiguration
constexpr const char* kEnableAudioOutput = "enableAudioOutput";
constexpr const char* kCreateVideoFrame = "createVideoFrame";
}  // namespace SoftCardStep

struct SoftCardModeConfig {
  std::string name;
  BMDDisplayMode code = 0;
  long width = 0;
  long height = 0;
  BMDTimeValue frameDuration = 0;  // per frame, in units of 1/timeScale s
  BMDTimeScale timeScale = 0;
  BMDFieldDominance fieldDominance = bmdProgressiveFrame;
  bool failName = false;           // GetName fails for this mode
  bool failFrameRate = false;      // GetFrameRate fails for this mode
};

struct SoftCardConfig {
  std::string modelName;
  bool internalKeying = false;
  bool externalKeying = false;
  std::set<std::string> failSteps;
  std::vector<SoftCardModeConfig> modes;
  // A PNG file the card rewrites once a second with its program output while
  // video output is enabled, like a confidence monitor; empty: none.
  std::string monitorFile;
  // A WAV file of what the card's audio output plays, at its clock, with
  // silence where it ran dry (SoftCardAudioRecorder); empty: none.
  std::string monitorAudioFile;

  bool fails(const char* step) const { return failSteps.count(step) > 0; }
};

struct SoftDriverConfig {
  std::optional<std::string> driverVersion;  // none: the driver cannot tell its version
  std::vector<SoftCardConfig> cards;
};

// The version the driver reports unless told otherwise; the keyer accepts it.
constexpr const char* kSoftCardDefaultVersion = "10.0.0.0";

// NTSC, PAL, 720p, 1080i and 1080p at the usual rates, named as operators write them.
const std::vector<SoftCardModeConfig>& StandardSoftCardModes();

// One card "Software Card 1" with internal and external keying and every standard mode.
SoftDriverConfig DefaultSoftDriverConfig();

// Parses a configuration text; false with a reason when it is not one.
bool ParseSoftDriverConfig(std::string_view json, SoftDriverConfig* config, std::string* error);

// Reads the file named by KORVANE_SOFTCARD_CONFIG, or gives the default when
// the variable is unset or empty; false with a reason when the file cannot be
// read or parsed.
bool LoadSoftDriverConfig(SoftDriverConfig* config, std::string* error);
