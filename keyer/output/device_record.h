#pragma once

#include <map>
#include <string>

#include "keyer/output/decklink_api.h"

// One usable card, as discovery found it. The record holds its own references.
struct DeviceRecord {
  std::string modelName;
  ComPtr<IDeckLink> deckLink;
  ComPtr<IDeckLinkOutput> output;
  ComPtr<IDeckLinkKeyer> keyer;  // none when the card has no keyer
  unsigned keyingCaps = 0;       // 1: internal keying, 2: external keying
  // Every display mode by name, in byte order of the names; a later mode of
  // the same name replaces the earlier one.
  std::map<std::string, ComPtr<IDeckLinkDisplayMode>> modes;
  ComPtr<IDeckLinkDisplayMode> currentMode;  // set by StartOutput from the format list
};
