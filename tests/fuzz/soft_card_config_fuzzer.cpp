// The software card's configuration reader over any text: it either refuses
// the text with a reason or gives cards whose modes the output can use.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keyer/output/soft_card_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SoftDriverConfig config;
  std::string error;
  if (!ParseSoftDriverConfig(text, &config, &error)) {
    check(!error.empty());
    return 0;
  }
  for (const SoftCardConfig& card : config.cards) {
    for (const SoftCardModeConfig& mode : card.modes) {
      check(mode.width >= 1 && mode.width <= 8192);
      check(mode.height >= 1 && mode.height <= 8192);
      check(mode.frameDuration >= 1 && mode.timeScale >= 1);
    }
  }
  return 0;
}
