// Discovery on the software card: the driver version question, which cards
// and modes are listed, the start-up selection and the current card.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"

namespace {

// SelectVideoDevice's debug lines are checked below; the switch is read once.
const bool kDebugOn = (setenv("KORVANE_DEBUG", "1", 1), true);

// The name goes into the JSON unescaped, and extra has to bring its own leading comma, as in `,
// "fail": [...]`. The formats are listed sorted by name, so on these cards index 0 is 1080i50 and
// index 1 is PAL.
std::string card(const std::string& name, const std::string& extra = "") {
  return R"({"modelName": ")" + name + R"(", "modes": ["PAL", "1080i50"])" + extra + "}";
}

// Joins the card objects with commas, so no cards gives an empty array. The version is put between
// quotes, which is why the test of a null version writes its JSON itself.
std::string driverConfig(const std::vector<std::string>& cards, const std::string& version = "10.0.0.0") {
  std::string json = R"({"driverVersion": ")" + version + R"(", "cards": [)";
  for (std::size_t i = 0; i < cards.size(); ++i) json += (i ? "," : "") + cards[i];
  return json + "]}";
}

using DiscoveryTest = CardWindowTest;

// Each case opens a window of its own on a one-card driver. Refusing the version must leave the
// same empty lists and missing current card as having no cards at all.
TEST_F(DiscoveryTest, DriverVersionIsAcceptedOrAskedAbout) {
  static constexpr const char* kQuestion =
      "This application is compiled with BlackMagic SDK version 7.9.0.0\nDetected version is %s. Use it anyway?";
  struct Case {
    const char* version;
    bool asked;
    int answer;
  };
  const Case cases[] = {
      {"7.9.0.0", false, 0},           {"9.2.0.0", false, 0},
      {"7.8.9.9", true, platform::IDYES}, {"7.9.0.1", true, platform::IDYES},
      {"9.1.0.0", true, platform::IDNO},  {"7.8.9.9", true, platform::IDNO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.answer == platform::IDNO ? " answered No" : ""));
    // The answer must be queued before the window opens, because the box comes up during opening.
    // Cases that expect no box queue nothing, so no answer is left over for a later case.
    if (c.asked) boxes.answerNext(c.answer);
    openWith(driverConfig({card("Card A")}, c.version));
    const auto shown = boxes.boxes();
    if (c.asked) {
      ASSERT_EQ(1u, shown.size());
      std::string text = kQuestion;
      text.replace(text.find("%s"), 2, c.version);
      EXPECT_EQ(text, shown[0].text);
      EXPECT_EQ("Warning", shown[0].caption);
      EXPECT_EQ(platform::MessageBoxButtons::YesNo, shown[0].buttons);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    const bool used = !c.asked || c.answer == platform::IDYES;
    EXPECT_EQ(used ? std::vector<std::string>{"Card A"} : std::vector<std::string>{}, listEntries(dlg->m_cmbCards));
    EXPECT_EQ(used ? 2u : 0u, listEntries(dlg->m_cmbFormats).size());
    EXPECT_EQ(used, dlg->m_pCurrentDevice != nullptr);
    // Both steps keep the cases apart: the window goes before the next configuration is made, and
    // the recorded boxes are emptied so that the count of one holds for each case.
    close();
    boxes.clear();
  }
}

// The driver does have a card here, so the empty lists come from the missing version and not from
// an empty card list.
TEST_F(DiscoveryTest, NoDriverVersionMeansNoCardsAndNoQuestion) {
  openWith(R"({"driverVersion": null, "cards": [{}]})");
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_TRUE(dlg->m_deviceRecords.empty());
  EXPECT_TRUE(listEntries(dlg->m_cmbCards).empty());
}

// Every failing card is named after the step it fails, so the list of names shows directly which
// failures drop a card and which only reduce what it can do.
TEST_F(DiscoveryTest, CardsFailingAStepAreLeftOut) {
  struct Case {
    const char* step;
    bool listed;
    unsigned caps;
    bool keyer;
  };
  // The caps tell the two kept cards apart: 3 is both kinds of keying, and 2 is what remains when
  // the internal keying query fails. A missing keyer leaves the caps at 3.
  const Case cases[] = {
      {SoftCardStep::kModelName, false, 0, false},
      {SoftCardStep::kAttributes, false, 0, false},
      {SoftCardStep::kExternalKeyingQuery, false, 0, false},
      {SoftCardStep::kOutput, false, 0, false},
      {SoftCardStep::kDisplayModeIterator, false, 0, false},
      {SoftCardStep::kInternalKeyingQuery, true, 2, true},  // kept, without internal keying
      {SoftCardStep::kKeyer, true, 3, false},                // kept, without a keyer
  };
  // Sound cards stand before and after the failing ones, so a failure that ended the whole listing
  // would show as a missing "After".
  std::vector<std::string> cards = {card("Before")};
  for (const Case& c : cases) cards.push_back(card(c.step, std::string(R"(, "fail": [")") + c.step + "\"]"));
  cards.push_back(card("After"));
  openWith(driverConfig(cards));

  std::vector<std::string> expected = {"Before"};
  for (const Case& c : cases)
    if (c.listed) expected.push_back(c.step);
  expected.push_back("After");
  EXPECT_EQ(expected, listEntries(dlg->m_cmbCards));
  ASSERT_EQ(expected.size(), dlg->m_deviceRecords.size());
  // "Before" and "After" match no case and get only the common checks below. A kept card must have
  // its output and both modes whichever step failed, and discovery alone sets no current mode.
  for (const auto& record : dlg->m_deviceRecords) {
    SCOPED_TRACE(record->modelName);
    for (const Case& c : cases)
      if (record->modelName == c.step) {
        EXPECT_EQ(c.caps, record->keyingCaps);
        EXPECT_EQ(c.keyer, static_cast<bool>(record->keyer));
      }
    EXPECT_TRUE(record->output);
    EXPECT_EQ(2u, record->modes.size());
    EXPECT_FALSE(record->currentMode);
  }
}

TEST_F(DiscoveryTest, ModesAreKeptByNameInOrdinalOrder) {
  // Builds one mode whose name and code are chosen separately, so that two modes can share a name
  // and still be told apart by code.
  auto mode = [](const char* name, const char* code, bool failName = false) {
    return std::string(R"({"name": ")") + name + R"(", "code": ")" + code +
           R"(", "width": 16, "height": 8, "frameDuration": 1000, "timeScale": 25000)" +
           (failName ? R"(, "failName": true)" : "") + "}";
  };
  openWith(driverConfig({R"({"modelName": "Modes", "modes": [)" + mode("b", "mb01") + "," + mode("B", "mB01") + "," +
                   mode("ab", "mab1") + "," + mode("a", "ma01") + "," + mode("Ab", "mAb1") + "," +
                   mode("a", "ma02") + "," + mode("hidden", "mhid", true) + "]}"}));
  // Upper case before lower case; a prefix before the longer name; a later
  // mode of a name replaces the earlier; a mode without a name is left out.
  EXPECT_EQ((std::vector<std::string>{"Ab", "B", "a", "ab", "b"}), listEntries(dlg->m_cmbFormats));
  ASSERT_EQ(1u, dlg->m_deviceRecords.size());
  // Both modes called "a" look the same in the list, so the code shows which one was kept: ma02,
  // given after ma01.
  EXPECT_EQ(fourcc("ma02"), dlg->m_deviceRecords[0]->modes.at("a")->GetDisplayMode());
}

// The two saved indexes are checked in turn. With two cards, saved card 2 is out of range and
// gives card 0 and also format 0, although saved format 1 would fit. Saved card 1 with format 2
// keeps the card and resets only the format.
TEST_F(DiscoveryTest, SavedCardAndFormatOrTheFirstOnes) {
  struct Case {
    const char* name;
    int savedCard, savedFormat;
    int card, format;
  };
  // Two cards with two formats each.
  const Case cases[] = {
      {"saved ones", 1, 1, 1, 1},
      {"card index equal to the count", 2, 1, 0, 0},
      {"negative card index", -1, 1, 0, 0},
      {"format index equal to the count", 1, 2, 1, 0},
      {"negative format index", 0, -3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDataFolder ownFolder;  // a fresh database for each case
    const std::string outputRow =
        "insert into LastSettings (Name, iValue) values ('VideoOutput', " + std::to_string(c.savedCard) + ");";
    const std::string formatRow =
        "insert into LastSettings (Name, iValue) values ('VideoFormat', " + std::to_string(c.savedFormat) + ");";
    // SQLite creates a missing database file but not a missing folder, so the folder has to exist
    // before the open below.
    platform::createDirectory(ownFolder.korvane());
    {
      // The inner scope ends this connection before the window opens the same database.
      CppSQLite3DB db;
      db.open(ownFolder.database());
      db.runStatement("create table LastSettings(SettingId integer primary key, Name char(50), iValue int);");
      db.runStatement(outputRow.c_str());
      db.runStatement(formatRow.c_str());
    }
    openWith(driverConfig({card("First"), card("Second")}));
    EXPECT_EQ(c.card, dlg->State().cards.selected);
    ASSERT_TRUE(dlg->m_pCurrentDevice);
    EXPECT_EQ(dlg->m_deviceRecords[c.card].get(), dlg->m_pCurrentDevice);
    EXPECT_EQ(c.format, dlg->State().videoModes.selected);
    // Restoring the saved selection must not start the output by itself.
    EXPECT_FALSE(dlg->m_bOutputRunning);
    // The window has to close inside the loop body, before ownFolder goes out of scope with the
    // database the window uses.
    close();
  }
}

// mode= on the command line is a name prefix in any case, never an index into
// the list, although the usage shows numbers; no match keeps the saved format.
TEST_F(DiscoveryTest, TheCommandLinesModeIsANamePrefix) {
  struct Case {
    const char* argument;
    const char* selected;
  };
  // Listed as 1080i50, 720p50, NTSC, PAL; PAL is saved.
  const Case cases[] = {
      {"mode=nT", "NTSC"},
      {"mode=7", "720p50"},
      {"mode=1", "1080i50"},  // index 1 would be 720p50
      {"mode=2", "PAL"},      // index 2 would be NTSC
      {"mode=1080p", "PAL"},
      {"mode=", "PAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    testsupport::TempDataFolder ownFolder;  // a fresh database for each case
    platform::createDirectory(ownFolder.korvane());
    {
      CppSQLite3DB db;
      db.open(ownFolder.database());
      db.runStatement("create table LastSettings(SettingId integer primary key, Name char(50), iValue int);");
      // Index 3 counts in the sorted list, where it is PAL. In the order of the configuration
      // below it would be 720p50, so the cases that keep the saved format also prove which order
      // the index refers to.
      db.runStatement("insert into LastSettings (Name, iValue) values ('VideoFormat', 3);");
    }
    openWith(driverConfig({R"({"modelName": "Modes", "modes": ["PAL", "NTSC", "1080i50", "720p50"]})"}),
             {c.argument});
    EXPECT_EQ((std::vector<std::string>{"1080i50", "720p50", "NTSC", "PAL"}), listEntries(dlg->m_cmbFormats));
    // The controller's state and the visible list are checked separately, since one could change
    // without the other.
    EXPECT_EQ(dlg->State().videoModes.selectedText(), c.selected);
    EXPECT_EQ(dlg->m_cmbFormats->get_active_text(), c.selected);
    close();
  }
}

// Covers what happens to the chosen keying mode when the new card cannot do it: external falls
// back to internal where the card has it, otherwise to none. Internal never turns into external.
TEST_F(DiscoveryTest, KeyingButtonsFollowTheCardAndAlwaysShowTheModeInEffect) {
  const std::vector<std::string> cards = {
      card("both", R"(, "internalKeying": true, "externalKeying": true)"),
      card("external only", R"(, "internalKeying": false, "externalKeying": true)"),
      card("internal only", R"(, "internalKeying": true, "externalKeying": false)"),
      card("no keying", R"(, "internalKeying": false, "externalKeying": false)"),
  };
  openWith(driverConfig(cards));
  struct Case {
    KeyingMode before;  // chosen on "both"
    const char* name;   // then this card is chosen
    bool internalEnabled, externalEnabled;
    KeyingMode after;   // the mode in effect, and its button checked
    bool sliderEnabled;
  };
  // The slider is expected to be enabled exactly where the mode in effect is not noKeying, even if
  // the card could key, as in the last case.
  const Case cases[] = {
      {internalKeying, "both", true, true, internalKeying, true},
      {externalKeying, "both", true, true, externalKeying, true},
      {externalKeying, "internal only", true, false, internalKeying, true},   // falls back to internal
      {externalKeying, "no keying", false, false, noKeying, false},           // nothing to key with
      {internalKeying, "external only", false, true, noKeying, false},        // no internal to fall back on
      {externalKeying, "external only", false, true, externalKeying, true},
      {noKeying, "internal only", true, false, noKeying, false},              // No Keying is always supported
  };
  // Indexed by KeyingMode below, so the order here must follow the values of that enumeration.
  Gtk::RadioButton* buttons[] = {dlg->m_radNoKeying, dlg->m_radInternalKeying, dlg->m_radExternalKeying};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" after mode ") + std::to_string(c.before));
    // Going back to "both" first makes every mode available again, since the previous case may
    // have left a card on which the wanted button is disabled.
    ASSERT_TRUE(dlg->SelectVideoDevice("both"));
    buttons[c.before]->set_active(true);
    ASSERT_EQ(c.before, dlg->State().keyingMode);
    ASSERT_TRUE(dlg->SelectVideoDevice(c.name));
    EXPECT_EQ(c.internalEnabled, dlg->m_radInternalKeying->get_sensitive());
    EXPECT_EQ(c.externalEnabled, dlg->m_radExternalKeying->get_sensitive());
    EXPECT_EQ(KeyingButtonForMode(c.after), dlg->CheckedKeyingButton());
    EXPECT_EQ(c.after, dlg->State().keyingMode);
    EXPECT_EQ(c.sliderEnabled, dlg->m_sldKeyLevel->get_sensitive());
  }
}

TEST_F(DiscoveryTest, SelectionByNameTakesTheFirstMatchIgnoringCase) {
  openWith(driverConfig({card("Twin"), card("TWIN"), card("Twin"), card("Other")}));
  EXPECT_EQ((std::vector<std::string>{"Twin", "TWIN", "Twin", "Other"}), listEntries(dlg->m_cmbCards));
  for (const char* name : {"Twin", "TWIN", "twin"}) {
    // Moving away first makes each selection a real change; otherwise the second and third names
    // would pass with the card simply left where it was.
    ASSERT_TRUE(dlg->SelectVideoDevice("Other"));
    ASSERT_TRUE(dlg->SelectVideoDevice(name)) << name;
    EXPECT_EQ(dlg->m_deviceRecords[0].get(), dlg->m_pCurrentDevice) << name;
    EXPECT_EQ(0, dlg->State().cards.selected) << name;
  }
  // The operator picking the third entry gets the first card of that name too.
  dlg->m_cmbCards->set_active(2);
  EXPECT_EQ(dlg->m_deviceRecords[0].get(), dlg->m_pCurrentDevice);
  EXPECT_EQ(0, dlg->State().cards.selected);

  // A name that matches no card must leave both the current card and its format as they were, so
  // both are noted before the call.
  const DeviceRecord* before = dlg->m_pCurrentDevice;
  const int formatsBefore = dlg->State().videoModes.selected;
  // Capturing starts right before the call, so the text holds the lines of this one search and
  // none from the selections above.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dlg->SelectVideoDevice("Nobody"));
  const std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, dlg->m_pCurrentDevice);
  EXPECT_EQ(formatsBefore, dlg->State().videoModes.selected);
  EXPECT_EQ(
      "SelectVideoDevice: Nobody\nSelectVideoDevice: Twin not matched\nSelectVideoDevice: TWIN not matched\n"
      "SelectVideoDevice: Twin not matched\nSelectVideoDevice: Other not matched\n",
      debug);
  testing::internal::CaptureStderr();
  // The first debug line repeats the name as it was asked for, "other", while the following lines
  // use each card's own spelling. The search tries the cards in list order and reports three
  // misses before the match.
  EXPECT_TRUE(dlg->SelectVideoDevice("other"));
  EXPECT_EQ(
      "SelectVideoDevice: other\nSelectVideoDevice: Twin not matched\nSelectVideoDevice: TWIN not matched\n"
      "SelectVideoDevice: Twin not matched\nSelectVideoDevice: Other matched\n",
      testing::internal::GetCapturedStderr());
}

TEST_F(DiscoveryTest, ChangingTheCardStopsTheOutputAndRegistersTheCallbacks) {
  openWith(driverConfig({card("One"), card("Two")}));
  // These references are taken while both records exist, so the state of card One can still be
  // read after Two has become current.
  ComPtr<SoftCard> one = softCard(dlg->m_deviceRecords[0].get());
  ComPtr<SoftCard> two = softCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->audioState().callbackSet);
  EXPECT_TRUE(one->videoState().frameCallbackSet);
  EXPECT_FALSE(two->audioState().callbackSet) << "not yet current";

  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  EXPECT_TRUE(one->videoState().enabled);
  EXPECT_TRUE(one->audioState().enabled);
  // The current mode is remembered and selected again when the card comes back.
  std::string modeName;
  // A current mode can be read here because the output was started above; after discovery alone a
  // record has none.
  dlg->m_pCurrentDevice->currentMode->GetName(&modeName);

  // Changing the active row of the list takes the same path as the operator's choice, unlike the
  // calls of SelectVideoDevice in other tests.
  dlg->m_cmbCards->set_active(1);
  EXPECT_EQ(dlg->m_deviceRecords[1].get(), dlg->m_pCurrentDevice);
  EXPECT_FALSE(dlg->m_bOutputRunning) << "not restarted";
  EXPECT_FALSE(one->videoState().enabled);
  EXPECT_FALSE(one->audioState().enabled);
  EXPECT_FALSE(two->videoState().enabled);
  EXPECT_TRUE(two->audioState().callbackSet);
  EXPECT_TRUE(two->videoState().frameCallbackSet);
  EXPECT_EQ(modeName, dlg->State().videoModes.selectedText())
      << "a card without a current mode selects the format of the same name as before";
  EXPECT_FALSE(dlg->State().online) << "nothing runs, so nothing is on air";

  dlg->m_cmbCards->set_active(0);
  EXPECT_EQ(modeName, dlg->State().videoModes.selectedText());
}

// The formats of "Other" are sorted to 720p50, NTSC, so its first format is 720p50 although the
// configuration names NTSC first.
TEST_F(DiscoveryTest, ACardWithoutTheFormatChosenBeforeSelectsItsFirstAndGoStartsIt) {
  openWith(driverConfig({card("One"), R"({"modelName": "Other", "modes": ["NTSC", "720p50"]})"}));
  ComPtr<SoftCard> other = softCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(other);
  dlg->m_cmbFormats->set_active(1);  // a format of "One" that "Other" does not have
  ASSERT_EQ("PAL", dlg->State().videoModes.selectedText());

  dlg->m_cmbCards->set_active(1);
  ASSERT_EQ(dlg->m_deviceRecords[1].get(), dlg->m_pCurrentDevice);
  // The entries held in the state must already be those of the new card, or index 0 would name a
  // format of the old one.
  EXPECT_EQ(listEntries(dlg->m_cmbFormats), dlg->State().videoModes.entries);
  EXPECT_EQ(0, dlg->State().videoModes.selected) << "the card's first format";
  EXPECT_EQ(0, dlg->m_cmbFormats->get_active_row_number()) << "and the list shows it";
  EXPECT_FALSE(dlg->State().online);

  dlg->m_btnGo->clicked();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  EXPECT_TRUE(other->videoState().enabled) << "Go starts the new card";
  std::string running;
  ASSERT_TRUE(dlg->m_pCurrentDevice->currentMode);
  dlg->m_pCurrentDevice->currentMode->GetName(&running);
  // Compares the mode that really runs with the entry shown as selected, here 720p50, so a start
  // with PAL left over from the other card would fail.
  EXPECT_EQ(dlg->State().videoModes.entries[0], running);
}

}  // namespace
