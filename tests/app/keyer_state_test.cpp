// The keyer's state without a window: the one prefix search, the keying
// buttons and mode names, and the selected texts the replies are built from.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_state.h"

namespace {

TEST(KeyerState, PrefixSearchTakesTheFirstEntryThatBeginsWithTheTextIgnoringCase) {
  const std::vector<std::string> entries = {"1080i50", "1080p25", "720p50", "NTSC", ""};
  struct Case {
    const char* prefix;
    int exactOrPrefix;  // FindEntryExactOrPrefix
    int prefixOnly;     // FindEntryByPrefix
  } cases[] = {
      {"1080", 0, 0},      {"1080P", 1, 1},  {"720p50", 2, 2},   {"ntsc", 3, 3},
      {"", 4, 0},          // an empty text begins every entry; exactly it is the empty entry
      {"PAL", -1, -1},     {"1080i50 ", -1, -1},  // longer than every entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(FindEntryByPrefix(entries, c.prefix), c.prefixOnly);
    EXPECT_EQ(FindEntryExactOrPrefix(entries, c.prefix), c.exactOrPrefix);
  }
  EXPECT_EQ(FindEntryByPrefix({}, "x"), -1);
}

TEST(KeyerState, ExactTextWinsOverAnEarlierEntryItIsThePrefixOf) {
  const std::vector<std::string> devices = {"Speakers (USB)", "Speakers", "Headphones"};
  EXPECT_EQ(FindEntryByPrefix(devices, "Speakers"), 0);
  EXPECT_EQ(FindEntryExactOrPrefix(devices, "Speakers"), 1);
}

TEST(KeyerState, PrefixSearchComparesUtf8BytesWithoutSplittingCharacters) {
  const std::vector<std::string> entries = {"Caf\xc3\xa9 Cam", "Cafe Cam"};
  EXPECT_EQ(FindEntryByPrefix(entries, "caf\xc3\xa9"), 0);
  EXPECT_EQ(FindEntryByPrefix(entries, "CAFE"), 1);
  // Letters outside ASCII fold too: a card or device named in Cyrillic or
  // with accented capitals is found by its lower-case prefix.
  const std::vector<std::string> cards = {"КАМЕРА 1", "ÉCRAN 2"};
  EXPECT_EQ(FindEntryByPrefix(cards, "кам"), 0);
  EXPECT_EQ(FindEntryByPrefix(cards, "écran"), 1);
}

TEST(KeyerState, KeyingButtonsModesAndNamesMapOneToOne) {
  struct Case {
    KeyingMode mode;
    int button;
    const char* name;
  } cases[] = {
      {noKeying, control_id::kNoKeyingButton, "noKeying"},
      {internalKeying, control_id::kInternalKeyingButton, "internalKeying"},
      {externalKeying, control_id::kExternalKeyingButton, "externalKeying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyingButtonForMode(c.mode), c.button);
    EXPECT_EQ(KeyingModeForButton(c.button), c.mode);
    EXPECT_EQ(KeyModeName(c.mode), c.name);
    EXPECT_EQ(KeyModeByName(c.name), c.mode);
  }
  EXPECT_EQ(KeyModeByName("INTERNALKEYING"), internalKeying);
  for (const char* unknown : {"", "internal", "internalKeying ", "keying"}) EXPECT_EQ(KeyModeByName(unknown), std::nullopt) << unknown;
  for (int button : {0, 1012, 1016, -1}) EXPECT_EQ(KeyingModeForButton(button), std::nullopt) << button;
  for (int mode : {-1, 3}) EXPECT_EQ(KeyingButtonForMode(mode), control_id::kNoKeyingButtonChecked) << mode;
}

TEST(KeyerState, SelectedTextsAreEmptyWithoutASelection) {
  ListState list{{"25", "50", "100"}, 1};
  EXPECT_EQ(list.selectedText(), "50");
  for (int selected : {-1, 3, 99}) {
    list.selected = selected;
    EXPECT_EQ(list.selectedText(), "") << selected;
  }
  KeyerState state;
  EXPECT_EQ(state.checkedKeyModeName(), std::nullopt);
  state.checkedKeyingButton = control_id::kExternalKeyingButton;
  EXPECT_EQ(state.checkedKeyModeName(), "externalKeying");
}

}  // namespace
