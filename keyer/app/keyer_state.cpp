/*
 * Holds the rules that turn a requested name, level or card into the keyer's stored selection. The
 * free functions work from their arguments and fixed tables alone, and ListState and KeyerState
 * store what they return. A change of card brings them together: takeCard replaces the format
 * list, settles the keying, then picks the format. Nothing here locks, so one object must not be
 * changed on one thread while another uses it.
 */
#include "keyer/app/keyer_state.h"

#include <utility>

#include "platform/text.h"

namespace {

// Index i is KeyingMode i; the buttons follow in the same order from kNoKeyingButton.
constexpr std::string_view kKeyModeNames[] = {"noKeying", "internalKeying", "externalKeying"};

}  // namespace

int KeyingButtonForMode(int keyingMode) {
  if (keyingMode < noKeying || keyingMode > externalKeying) return control_id::kNoKeyingButtonChecked;
  return control_id::kNoKeyingButton + keyingMode;
}

std::optional<KeyingMode> KeyingModeForButton(int buttonId) {
  if (buttonId < control_id::kNoKeyingButton || buttonId > control_id::kExternalKeyingButton) return std::nullopt;
  return static_cast<KeyingMode>(buttonId - control_id::kNoKeyingButton);
}

// The mode indexes the table unchecked, so it must be 0..2.
std::string_view KeyModeName(KeyingMode mode) { return kKeyModeNames[mode]; }

std::optional<KeyingMode> KeyModeByName(std::string_view name) {
  for (int mode = noKeying; mode <= externalKeying; ++mode)
    if (platform::equalsNoCase(name, kKeyModeNames[mode])) return static_cast<KeyingMode>(mode);
  return std::nullopt;
}

int FindEntryByPrefix(const std::vector<std::string>& entries, std::string_view prefix) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (platform::startsWithNoCase(entries[i], prefix)) return static_cast<int>(i);
  return -1;
}

int FindEntryExactOrPrefix(const std::vector<std::string>& entries, std::string_view text) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == text) return static_cast<int>(i);
  return FindEntryByPrefix(entries, text);
}

bool SupportsKeying(unsigned keyingCaps, int keyingMode) {
  switch (keyingMode) {
    case noKeying: return true;
    case internalKeying: return (keyingCaps & kInternalKeyingCap) != 0;
    case externalKeying: return (keyingCaps & kExternalKeyingCap) != 0;
    default: return false;
  }
}

// External in effect on a card with caps 1 becomes Internal; Internal on a card with caps 2
// becomes No Keying, not External.
KeyingMode KeyingForCard(int modeInEffect, unsigned keyingCaps) {
  if (SupportsKeying(keyingCaps, modeInEffect)) return static_cast<KeyingMode>(modeInEffect);
  return SupportsKeying(keyingCaps, internalKeying) ? internalKeying : noKeying;
}

int FormatForCard(const std::vector<std::string>& formats, std::string_view currentMode,
                  std::string_view previousFormat) {
  if (formats.empty()) return -1;
  if (!currentMode.empty()) {
    const int entry = FindEntryByPrefix(formats, currentMode);
    if (entry >= 0) return entry;
  }
  if (!previousFormat.empty())
    for (size_t i = 0; i < formats.size(); ++i)
      if (formats[i] == previousFormat) return static_cast<int>(i);
  return 0;
}

int ClampKeyLevel(int level) { return level < 0 ? 0 : (level > 255 ? 255 : level); }

bool ShowsOnline(bool hasKeyer, bool outputRunning, int keyerLevel, bool onlineFlag) {
  return hasKeyer ? (outputRunning && keyerLevel > 0) : onlineFlag;
}

// A keyer level of -1 counts as off, so the first click goes ONLINE.
bool OnlineClickGoesOnline(bool hasKeyer, int keyerLevel, bool onlineFlag) {
  return hasKeyer ? keyerLevel <= 0 : !onlineFlag;
}

std::string ListState::selectedText() const {
  if (selected < 0 || selected >= static_cast<int>(entries.size())) return std::string();
  return entries[static_cast<size_t>(selected)];
}

void ListState::select(int index) {
  selected = index >= 0 && index < static_cast<int>(entries.size()) ? index : -1;
}

// A failed search keeps the old selection, whereas select() clears it for a bad index.
bool ListState::selectByPrefix(std::string_view prefix) {
  const int index = FindEntryByPrefix(entries, prefix);
  if (index < 0) return false;
  selected = index;
  return true;
}

bool ListState::selectExactOrPrefix(std::string_view text) {
  const int index = FindEntryExactOrPrefix(entries, text);
  if (index < 0) return false;
  selected = index;
  return true;
}

void ListState::setEntries(std::vector<std::string> texts) {
  entries = std::move(texts);
  // The old index could name a different entry in the new list.
  selected = -1;
}

void KeyerState::setKeyingMode(int mode) {
  keyingMode = mode;
  checkedKeyingButton = KeyingButtonForMode(mode);
}

void KeyerState::setKeyLevel(int level) { keyLevel = ClampKeyLevel(level); }

void KeyerState::takeCard(int cardIndex, std::vector<std::string> modeNames, std::string_view currentMode,
                          unsigned keyingCaps) {
  // Read first, because setEntries below clears the selection.
  const std::string previousFormat = videoModes.selectedText();
  cards.select(cardIndex);
  videoModes.setEntries(std::move(modeNames));
  // The fallback replaces the mode in effect, so a later card that supports the earlier mode does
  // not bring it back.
  setKeyingMode(KeyingForCard(keyingMode, keyingCaps));
  // Searches the stored entries, since modeNames has been moved from; an empty list leaves -1
  // selected.
  videoModes.select(FormatForCard(videoModes.entries, currentMode, previousFormat));
}

std::optional<std::string_view> KeyerState::checkedKeyModeName() const {
  const std::optional<KeyingMode> mode = KeyingModeForButton(checkedKeyingButton);
  if (!mode) return std::nullopt;
  return KeyModeName(*mode);
}
