// The stream output's configuration reader over any text: it either refuses
// the text with a reason or gives outputs the driver can make cards of (a
// name of their own, a pipeline, the software card's modes, a background it
// understands, an input queue in range). The background reader alone, too.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "keyer/output/stream_output_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isStandardMode(const SoftCardModeConfig& mode) {
  for (const SoftCardModeConfig& standard : StandardSoftCardModes())
    if (standard.name == mode.name && standard.code == mode.code && standard.width == mode.width &&
        standard.height == mode.height && standard.frameDuration == mode.frameDuration &&
        standard.timeScale == mode.timeScale && standard.fieldDominance == mode.fieldDominance)
      return true;
  return false;
}

void checkBackground(const StreamBackground& background) {
  if (background.kind == StreamBackground::Kind::Colour) check(background.colour <= 0xFFFFFF);
  else check(!background.text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  StreamBackground background;
  std::string error;
  if (ParseStreamBackground(text, &background, &error)) checkBackground(background);
  else check(!error.empty());

  StreamDriverConfig config;
  error.clear();
  if (!ParseStreamDriverConfig(text, &config, &error)) {
    check(!error.empty());
    return 0;
  }
  std::set<std::string> names;
  for (const StreamOutputConfig& output : config.outputs) {
    check(!output.name.empty());
    check(names.insert(output.name).second);
    check(!output.pipeline.empty());
    check(!output.modes.empty());
    for (const SoftCardModeConfig& mode : output.modes) check(isStandardMode(mode));
    check(output.queueFrames >= 1 && output.queueFrames <= 250);
    checkBackground(output.background);
  }
  return 0;
}
