// The keyer's state without a window: the one prefix search, the keying
// buttons and mode names, and the selected texts the replies are built from.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_state.h"

namespace {

// Calls the keyer's free functions and state structs directly, with no window or card. The early
// tests pin the building blocks: the entry searches, the mappings between mode, button and name,
// and the choice of keying and format for a card. The later ones run the actions of ListState and
// KeyerState, which follow the same rules. takeCard brings them together, changing card, format
// list, format and keying in one call.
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

// "Speakers" begins entry 0 and is the whole of entry 1. The plain prefix search stops at 0, so
// the other search has to try the whole list for an exact text before it accepts a prefix.
TEST(KeyerState, ExactTextWinsOverAnEarlierEntryItIsThePrefixOf) {
  const std::vector<std::string> devices = {"Speakers (USB)", "Speakers", "Headphones"};
  EXPECT_EQ(FindEntryByPrefix(devices, "Speakers"), 0);
  EXPECT_EQ(FindEntryExactOrPrefix(devices, "Speakers"), 1);
}

TEST(KeyerState, PrefixSearchComparesUtf8BytesWithoutSplittingCharacters) {
  // \xc3\xa9 is the two-byte UTF-8 form of é. The space after it also ends the hex escape, which
  // would otherwise take in the C of Cam as a further hex digit.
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
  // Unlike an entry search, a mode name must match whole: a beginning such as "internal" or a
  // trailing space finds nothing.
  for (const char* unknown : {"", "internal", "internalKeying ", "keying"}) EXPECT_EQ(KeyModeByName(unknown), std::nullopt) << unknown;
  for (int button : {0, 1012, 1016, -1}) EXPECT_EQ(KeyingModeForButton(button), std::nullopt) << button;
  // This direction returns a plain button id, not an optional, so a mode outside the three gets
  // kNoKeyingButtonChecked instead of an empty result.
  for (int mode : {-1, 3}) EXPECT_EQ(KeyingButtonForMode(mode), control_id::kNoKeyingButtonChecked) << mode;
}

TEST(KeyerState, SelectedTextsAreEmptyWithoutASelection) {
  ListState list{{"25", "50", "100"}, 1};
  EXPECT_EQ(list.selectedText(), "50");
  // Three entries have the indexes 0 to 2, so 3 is the first one past the end.
  for (int selected : {-1, 3, 99}) {
    list.selected = selected;
    EXPECT_EQ(list.selectedText(), "") << selected;
  }
  KeyerState state;
  EXPECT_EQ(state.checkedKeyModeName(), std::nullopt);
  // Only the button field is set here, so the name must come from the checked button and not from
  // keyingMode.
  state.checkedKeyingButton = control_id::kExternalKeyingButton;
  EXPECT_EQ(state.checkedKeyModeName(), "externalKeying");
}

}  // namespace

// The order is fixed: the mode in effect if the card can do it, else internal, else none. External
// is never a substitute, so internalKeying on a card with only kExternalKeyingCap gives noKeying,
// while externalKeying on a card with only kInternalKeyingCap gives internalKeying.
TEST(KeyerState, ACardKeysWithTheModeInEffectWhenItCanElseInternalElseNone) {
  constexpr unsigned both = kInternalKeyingCap | kExternalKeyingCap;
  struct Case {
    int inEffect;
    unsigned caps;
    KeyingMode keys;
  } cases[] = {
      {noKeying, both, noKeying},
      {internalKeying, both, internalKeying},
      {externalKeying, both, externalKeying},
      {externalKeying, kInternalKeyingCap, internalKeying},
      {externalKeying, 0, noKeying},
      {internalKeying, kExternalKeyingCap, noKeying},
      {externalKeying, kExternalKeyingCap, externalKeying},
      {noKeying, 0, noKeying},
      {7, both, internalKeying},  // a mode outside the three is never kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.keys, KeyingForCard(c.inEffect, c.caps)) << c.inEffect << " on caps " << c.caps;
    // For the rows with caps 0 this also requires noKeying to count as supported by a card that
    // cannot key at all.
    EXPECT_TRUE(SupportsKeying(c.caps, KeyingForCard(c.inEffect, c.caps)));
  }
}

TEST(KeyerState, ANewCardSelectsItsModeElseTheFormatOfTheSameNameElseTheFirst) {
  const std::vector<std::string> formats = {"1080i50", "1080i59.94", "PAL"};
  // The second argument is the card's own mode, the third the name selected before. Both are in
  // the list, at 2 and 0, and the card's mode wins.
  EXPECT_EQ(2, FormatForCard(formats, "PAL", "1080i50"));
  EXPECT_EQ(1, FormatForCard(formats, "", "1080i59.94"));
  EXPECT_EQ(1, FormatForCard(formats, "NTSC", "1080i59.94")) << "a current mode the list lacks";
  EXPECT_EQ(0, FormatForCard(formats, "", "1080")) << "the name before must match whole";
  EXPECT_EQ(0, FormatForCard(formats, "", ""));
  EXPECT_EQ(-1, FormatForCard({}, "PAL", "PAL"));
}

TEST(KeyerState, OnlineIsWhatTheKeyerDoesAndTheClickTogglesIt) {
  const int levels[][2] = {{-20, 0}, {0, 0}, {1, 1}, {255, 255}, {300, 255}};
  for (const auto& [given, held] : levels) EXPECT_EQ(held, ClampKeyLevel(given)) << given;
  struct Case {
    bool keyer, running;
    int level;
    bool flag;
    bool shows, clickGoesOnline;
  } cases[] = {
      {true, true, 255, false, true, false},
      {true, true, 1, false, true, false},     // any level above 0 is on air
      {true, true, 0, true, false, true},      // the flag does not count with a keyer
      {true, false, 255, true, false, false},  // nothing on air while no output runs
      {true, true, -1, true, false, true},     // nothing given to the keyer yet
      {false, false, -1, true, true, false},   // without a keyer: the flag
      {false, true, 255, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keyer) + std::to_string(c.running) + " " + std::to_string(c.level) +
                 std::to_string(c.flag));
    // With a keyer, online means a running output and a level above 0. Without one the flag alone
    // decides, so level 255 on a running output still shows offline when the flag is false.
    EXPECT_EQ(c.shows, ShowsOnline(c.keyer, c.running, c.level, c.flag));
    // The click does not ask whether an output runs. With a keyer at level 255 and no output the
    // button shows offline, yet the click does not go online, because it goes by the level.
    EXPECT_EQ(c.clickGoesOnline, OnlineClickGoesOnline(c.keyer, c.level, c.flag));
  }
}

TEST(KeyerState, ListActionsSelectAnEntryOrLeaveTheSelectionAsItWas) {
  const std::vector<std::string> entries = {"Speakers (USB)", "Speakers", "1080i50", "1080p25"};
  struct Case {
    const char* action;
    bool (*run)(ListState&);
    bool result;
    int selected;  // from entry 2 selected
  } cases[] = {
      {"select 0", [](ListState& l) { l.select(0); return true; }, true, 0},
      {"select the last", [](ListState& l) { l.select(3); return true; }, true, 3},
      {"select past the end", [](ListState& l) { l.select(4); return true; }, true, -1},
      {"select -1", [](ListState& l) { l.select(-1); return true; }, true, -1},
      {"select below -1", [](ListState& l) { l.select(-5); return true; }, true, -1},
      {"prefix, other case", [](ListState& l) { return l.selectByPrefix("1080P"); }, true, 3},
      {"prefix of two: the first", [](ListState& l) { return l.selectByPrefix("speakers"); }, true, 0},
      {"prefix of none", [](ListState& l) { return l.selectByPrefix("PAL"); }, false, 2},
      {"exact text over an earlier prefix", [](ListState& l) { return l.selectExactOrPrefix("Speakers"); }, true, 1},
      {"exact or prefix: the prefix", [](ListState& l) { return l.selectExactOrPrefix("1080p"); }, true, 3},
      {"exact or prefix of none", [](ListState& l) { return l.selectExactOrPrefix("Headphones"); }, false, 2},
      {"new entries: none selected",
       [](ListState& l) {
         // The old selection, 2, would point past the end of the two new entries, so replacing the
         // entries has to clear it.
         l.setEntries({"a", "b"});
         return l.entries.size() == 2;
       },
       true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case starts with entry 2 selected, which tells two kinds of miss apart: an index out of
    // range clears the selection to -1, while a search that finds nothing returns false and leaves
    // 2.
    ListState list{entries, 2};
    EXPECT_EQ(c.run(list), c.result);
    EXPECT_EQ(list.selected, c.selected);
  }
}

TEST(KeyerState, KeyingAndLevelActionsKeepTheButtonAndTheRangeInStep) {
  struct Case {
    int mode;
    int button;
  } modes[] = {
      {noKeying, control_id::kNoKeyingButton},
      {internalKeying, control_id::kInternalKeyingButton},
      {externalKeying, control_id::kExternalKeyingButton},
      {7, control_id::kNoKeyingButtonChecked},
  };
  for (const Case& c : modes) {
    KeyerState state;
    state.setKeyingMode(c.mode);
    // The mode is stored as given, even 7, and only the button falls back. The level below is
    // treated differently: a value out of range is clamped before it is held.
    EXPECT_EQ(state.keyingMode, c.mode);
    EXPECT_EQ(state.checkedKeyingButton, c.button) << c.mode;
  }
  const int levels[][2] = {{-20, 0}, {0, 0}, {128, 128}, {255, 255}, {300, 255}};
  for (const auto& [asked, held] : levels) {
    KeyerState state;
    state.setKeyLevel(asked);
    EXPECT_EQ(state.keyLevel, held) << asked;
  }
}

TEST(KeyerState, ACardTakenBringsItsModesAFormatAndTheKeyingItCanDo) {
  constexpr unsigned both = kInternalKeyingCap | kExternalKeyingCap;
  const std::vector<std::string> modes = {"1080i50", "1080i59.94", "PAL"};
  struct Case {
    const char* name;
    const char* formatBefore;  // the entry selected before, as text
    int keyingBefore;
    const char* currentMode;
    unsigned caps;
    int format;
    int keying;
  } cases[] = {
      {"the card's own mode first", "1080i50", externalKeying, "PAL", both, 2, externalKeying},
      {"else the format chosen before", "1080i59.94", externalKeying, "", kInternalKeyingCap, 1, internalKeying},
      {"else the first", "NTSC", externalKeying, "", 0, 0, noKeying},
      {"no format before", "", noKeying, "", kExternalKeyingCap, 0, noKeying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyerState state;
    state.cards = {{"Card A", "Card B"}, 0};
    state.videoModes = {{"PAL", c.formatBefore, "NTSC"}, 1};
    state.setKeyingMode(c.keyingBefore);
    // The format chosen before is carried over by its text, not its index, so takeCard has to read
    // it before the entries are replaced. In the NTSC row the old index 1 also exists in the new
    // list, but no entry there has that name, so the first is selected.
    state.takeCard(1, modes, c.currentMode, c.caps);
    EXPECT_EQ(state.cards.selected, 1);
    EXPECT_EQ(state.videoModes.entries, modes);
    EXPECT_EQ(state.videoModes.selected, c.format);
    EXPECT_EQ(state.keyingMode, c.keying);
    EXPECT_EQ(state.checkedKeyingButton, KeyingButtonForMode(c.keying));
  }
  KeyerState state;
  state.takeCard(0, {}, "PAL", both);
  EXPECT_EQ(state.videoModes.selected, -1) << "a card without modes selects none";
}
