// What the window shows is what the card does: the keying buttons after
// start-up against the keying in effect on the software card, and the
// ONLINE/OFFLINE button against the card's keyer level, driven through key
// events as an operator's keyboard makes them.

#include <filesystem>

#include <cairomm/cairomm.h>

#include "keyer/output/soft_card.h"
#include "tests/app/main_window_fixture.h"
#include "tests/output/soft_card_config_file.h"
#include "tests/support/gtk_input.h"

namespace {

using testsupport::pressKey;
using testsupport::pressKeyOn;
using testsupport::pumpUntil;

constexpr const char* kCardName = "Software Card 1";

std::string oneCard(bool internal, bool external) {
  return std::string(R"({"driverVersion": "10.0.0.0", "cards": [{"modelName": ")") + kCardName +
         R"(", "internalKeying": )" + (internal ? "true" : "false") + R"(, "externalKeying": )" +
         (external ? "true" : "false") + R"(, "modes": ["PAL", "1080i50"]}]})";
}

// The colour the ONLINE/OFFLINE button paints itself, read from a drawing of
// it: true for green (ONLINE), false for red (OFFLINE).
bool buttonDrawnOnline(Gtk::Widget& button) {
  const int width = button.get_allocated_width(), height = button.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(button.gobj(), cr->cobj());
  surface->flush();
  // Inside the 2-pixel edge, left of the centred text.
  const unsigned char* pixel = surface->get_data() + (height / 2) * surface->get_stride() + 4 * 4;
  const int blue = pixel[0], green = pixel[1], red = pixel[2];
  EXPECT_EQ(0, blue);
  EXPECT_NE(green > 128, red > 128) << "pure green or pure red";
  return green > 128;
}

class OnAirStateTest : public MainWindowTest {
 protected:
  CHalvornDlg& openShown(std::vector<const char*> args = {}) {
    CHalvornDlg& w = open(std::move(args));
    w.m_pWindow->show();
    EXPECT_TRUE(pumpUntil([&] { return w.m_pWindow->get_mapped(); }));
    return w;
  }
  // Enter in the URL box: Go, on an address where nothing answers.
  void go(CHalvornDlg& w) {
    w.m_editUrl->set_text("127.0.0.1:9/never");
    pressKeyOn(*w.m_editUrl, GDK_KEY_Return);
    ASSERT_TRUE(pumpUntil([&] { return w.m_bOutputRunning; }));
  }
  std::unique_ptr<testsupport::SoftCardConfigFile> cards;
};

TEST_F(OnAirStateTest, KeyingButtonsAfterStartUpShowTheKeyingTheCardDoes) {
  struct Case {
    const char* name;
    bool internal, external;            // what the card can do
    std::vector<const char*> stored;    // LastSettings rows
    std::vector<const char*> args;
    KeyingMode shown;                   // the checked button and the mode in effect
  };
  const char* kStoredExternal[] = {
      "create table LastSettings(SettingId integer primary key, Name char(50), iValue int);",
      "insert into LastSettings (Name, iValue) values ('noKey', 0);",
      "insert into LastSettings (Name, iValue) values ('intKey', 0);",
      "insert into LastSettings (Name, iValue) values ('extKey', 1);",
  };
  const std::vector<const char*> storedExternal(std::begin(kStoredExternal), std::end(kStoredExternal));
  const Case cases[] = {
      {"keying=0", true, true, {}, {"keying=0"}, noKeying},
      {"keying=1", true, true, {}, {"keying=1"}, internalKeying},
      {"keying=2", true, true, {}, {"keying=2"}, externalKeying},
      {"keying=2 on a card without external", true, false, {}, {"keying=2"}, internalKeying},
      {"keying=1 on a card without keying", false, false, {}, {"keying=1"}, noKeying},
      {"stored external", true, true, storedExternal, {}, externalKeying},
      {"stored external on a card without external", true, false, storedExternal, {}, internalKeying},
      {"stored external, keying=0 over it", true, true, storedExternal, {"keying=0"}, noKeying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder.korvane());  // a fresh settings database for each case
    cards = std::make_unique<testsupport::SoftCardConfigFile>(oneCard(c.internal, c.external));
    if (!c.stored.empty()) prepareDatabase(c.stored);
    CHalvornDlg& w = openShown(c.args);
    EXPECT_EQ(KeyingButtonForMode(c.shown), w.CheckedKeyingButton());
    EXPECT_EQ(c.shown, w.State().keyingMode);
    // What getKeyMode and trevalonStatus answer.
    EXPECT_EQ(KeyModeName(c.shown), w.State().checkedKeyModeName().value_or(""));
    go(w);
    const SoftCardKeyerState keyer = FindSoftCard(kCardName)->keyerState();
    EXPECT_EQ(c.shown != noKeying, keyer.enabled);
    EXPECT_EQ(c.shown == externalKeying, keyer.external);
    close();
    EXPECT_EQ(lastSetting("noKey"), c.shown == noKeying ? 1 : 0);
    EXPECT_EQ(lastSetting("intKey"), c.shown == internalKeying ? 1 : 0);
    EXPECT_EQ(lastSetting("extKey"), c.shown == externalKeying ? 1 : 0);
    cards.reset();
  }
}

TEST_F(OnAirStateTest, TheOnlineButtonShowsOnlineExactlyWhileTheKeyerLevelIsAboveZero) {
  CHalvornDlg& w = openShown();
  ComPtr<SoftCard> card = FindSoftCard(kCardName);
  ASSERT_TRUE(card);
  EXPECT_FALSE(buttonDrawnOnline(*w.m_btnOnline)) << "nothing runs";
  go(w);

  struct Step {
    const char* name;
    Gtk::Widget* widget;  // takes the focus, then the key
    guint key;
    int level;            // the card's keyer level afterwards
  };
  const Step steps[] = {
      {"OFFLINE at the start", nullptr, 0, 0},
      {"External keeps the level", w.m_radExternalKeying, GDK_KEY_space, 0},
      {"Internal takes the slider's level", w.m_radInternalKeying, GDK_KEY_space, 255},
      {"slider to 0", w.m_sldKeyLevel, GDK_KEY_Home, 0},
      {"slider a step up", w.m_sldKeyLevel, GDK_KEY_Right, 1},
      {"No Keying keeps the level", w.m_radNoKeying, GDK_KEY_space, 1},
      {"OFFLINE from any level above 0", w.m_btnOnline, GDK_KEY_space, 0},
      {"Internal while OFFLINE goes on air at the slider's level", w.m_radInternalKeying, GDK_KEY_space, 1},
      {"slider to the end", w.m_sldKeyLevel, GDK_KEY_End, 255},
      {"OFFLINE", w.m_btnOnline, GDK_KEY_space, 0},
      {"ONLINE", w.m_btnOnline, GDK_KEY_space, 255},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.widget) {
      const std::uint64_t before = card->keyerState().levelChanges;
      const KeyingMode modeBefore = static_cast<KeyingMode>(w.State().keyingMode);
      pressKeyOn(*step.widget, step.key);
      // Each step either sets the level or changes the keying; wait for it.
      EXPECT_TRUE(pumpUntil([&] {
        return card->keyerState().levelChanges != before || w.State().keyingMode != modeBefore;
      })) << "the key did not reach the control";
      testsupport::pumpFor(std::chrono::milliseconds(20));
    }
    const int level = card->keyerState().level;
    EXPECT_EQ(step.level, level);
    EXPECT_EQ(level > 0, w.State().online);
    EXPECT_EQ(level > 0, buttonDrawnOnline(*w.m_btnOnline));
    EXPECT_EQ(level > 0, w.State().online);
  }
  // The slider's level is what getKeyLevel reports, whatever ONLINE did.
  EXPECT_EQ(255, w.State().keyLevel);

  // Stopped, nothing is on air, and the button says so.
  w.StopOutput();
  EXPECT_FALSE(w.State().online);
  EXPECT_FALSE(buttonDrawnOnline(*w.m_btnOnline));
}

TEST_F(OnAirStateTest, ChoosingAKeyedCardAfterAnOnlineCardWithoutKeyerShowsOffline) {
  cards = std::make_unique<testsupport::SoftCardConfigFile>(
      R"({"driverVersion": "10.0.0.0", "cards": [)"
      R"({"modelName": "Plain", "internalKeying": false, "externalKeying": false, "modes": ["PAL"]},)"
      R"({"modelName": "Keyed", "internalKeying": true, "externalKeying": true, "modes": ["PAL"]}]})");
  CHalvornDlg& w = openShown();
  ASSERT_EQ("Plain", w.State().cardName);
  go(w);
  // Without a keyer the button shows its own flag: ONLINE once pressed.
  pressKeyOn(*w.m_btnOnline, GDK_KEY_space);
  ASSERT_TRUE(pumpUntil([&] { return w.State().online; }));
  EXPECT_TRUE(buttonDrawnOnline(*w.m_btnOnline));

  // The next card in the list, by the keyboard; the output stops with the change.
  pressKeyOn(*w.m_cmbCards, GDK_KEY_Down);
  ASSERT_TRUE(pumpUntil([&] { return w.State().cardName == "Keyed"; })) << "the key did not change the card";
  EXPECT_FALSE(w.m_bOutputRunning);
  EXPECT_FALSE(w.State().online) << "nothing runs and the new card's keyer was given nothing";
  testsupport::pumpFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(buttonDrawnOnline(*w.m_btnOnline));
}

TEST_F(OnAirStateTest, AStoredKeyLevelOutsideTheRangeIsClampedAndLabelAndSliderAgree) {
  struct Case {
    int stored, shown;
  } cases[] = {{300, 255}, {-20, 0}, {128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::filesystem::remove_all(folder.korvane());  // a fresh settings database for each case
    const std::string row =
        "insert into LastSettings (Name, iValue) values ('keylevel', " + std::to_string(c.stored) + ");";
    prepareDatabase({"create table LastSettings(SettingId integer primary key, Name char(50), iValue int);",
                     row.c_str()});
    CHalvornDlg& w = open();
    EXPECT_EQ(c.shown, w.State().keyLevel);
    EXPECT_EQ(c.shown, static_cast<int>(w.m_sldKeyLevel->get_value()));
    EXPECT_EQ("Key Level:(" + std::to_string(c.shown) + ")", w.m_lblKeyLevel->get_text().raw());
    EXPECT_EQ(c.shown, w.State().keyLevel);
    close();
    EXPECT_EQ(c.shown, lastSetting("keylevel"));
  }
}

}  // namespace
