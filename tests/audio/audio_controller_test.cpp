// The main window's playback endpoints: the list 1028 filled at start-up, the
// "Set output audio device" button 1029 and the current audio device, against
// a PulseAudio server of the test's own; and a start-up without a server.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/audio/audio_window_fixture.h"
#include "tests/audio/silent_listener.h"

namespace {

using namespace testsupport;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

const std::vector<std::pair<std::string, std::string>> kSinks = {
    {"other", "Other"}, {"studio_a", "Studio A"}, {"twin_left", "Twin"}, {"twin_right", "Twin"}};

TEST_F(AudioControllerTest, StartUpListsEverySinkAndTakesTheDefaultAsTheCurrentDevice) {
  addSinks(kSinks, "twin_left");
  CHalvornDlg& w = open();
  EXPECT_THAT(audioList(w), ElementsAre("Other", "Studio A", "Twin", "Twin"));
  EXPECT_THAT(w.m_audioEndpoints,
              ElementsAre(Pair("Other", "other"), Pair("Studio A", "studio_a"), Pair("Twin", "twin_right")));
  EXPECT_EQ(w.State().currentAudioDevice, "Twin");
  EXPECT_EQ(w.State().audioDevices.selected, 2);
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(AudioControllerTest, StartUpSelectsTheFirstEntryThatBeginsWithTheDefaultsNameIgnoringCase) {
  addSinks({{"desk", "STUDIO A desk monitor"}, {"studio_a", "Studio A"}}, "studio_a");
  CHalvornDlg& w = open();
  EXPECT_EQ(w.State().currentAudioDevice, "Studio A");
  EXPECT_EQ(w.State().audioDevices.selected, 0);
}

TEST_F(AudioControllerTest, PressingTheButtonMakesTheChosenEntryTheServersDefault) {
  addSinks(kSinks, "other");
  CHalvornDlg& w = open();
  const struct {
    int entry;
    const char* sink;  // the server's default afterwards
    const char* name;  // the current audio device afterwards
  } cases[] = {
      {1, "studio_a", "Studio A"},
      {2, "twin_right", "Twin"},  // either of two same-named entries: the one listed last
      {3, "twin_right", "Twin"},
      {0, "other", "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(server.pactl({"set-default-sink", c.entry == 0 ? "studio_a" : "other"}));
    w.m_cmbAudio->set_active(c.entry);
    pressSetAudio(w);
    EXPECT_EQ(server.defaultSink(), c.sink);
    EXPECT_EQ(w.State().currentAudioDevice, c.name);
  }
}

TEST_F(AudioControllerTest, TheButtonDoesNothingWithoutASelectionAndNamesAGoneSinkAnyway) {
  addSinks(kSinks, "other");
  CHalvornDlg& w = open();

  w.m_cmbAudio->set_active(-1);
  pressSetAudio(w);
  EXPECT_EQ(server.defaultSink(), "other");
  EXPECT_EQ(w.State().currentAudioDevice, "Other");

  // The sink has gone since start-up: the server keeps its default, and the
  // chosen name becomes the current device all the same.
  ASSERT_TRUE(server.removeNullSink("studio_a"));
  w.m_cmbAudio->set_active(1);
  pressSetAudio(w);
  EXPECT_EQ(server.defaultSink(), "other");
  EXPECT_EQ(w.State().currentAudioDevice, "Studio A");
}

// No server: an empty list, a button that does nothing, a window that comes
// up without a message and waits for the server no longer than its time-out.
class NoSoundServerTest : public MainWindowTest {};

TEST_F(NoSoundServerTest, WithoutASoundServerTheAudioListIsEmptyAndTheButtonDoesNothing) {
  testsupport::SilentListener silent;
  const std::string stalled = silent.pulseAddress();
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  const struct {
    const char* name;
    std::string address;
  } cases[] = {{"no server", "unix:/nonexistent/korvane/native"}, {"stalled server", stalled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PULSE_SERVER", c.address.c_str(), 1);
    CHalvornDlg* w = nullptr;
    const auto startUp = timed([&] { w = &open(); });
    EXPECT_THAT(audioList(*w), IsEmpty());
    EXPECT_THAT(w->m_audioEndpoints, IsEmpty());
    EXPECT_EQ(w->State().currentAudioDevice, "");
    EXPECT_TRUE(boxes.boxes().empty());
    // The endpoint listing's share of the start-up, measured alone.
    EXPECT_LT(timed([&] { w->DiscoverAudioEndpoints(); }), kNoHang);
    EXPECT_LT(startUp, kNoHang + 20s);  // the web engine's start-up comes on top
    EXPECT_LT(timed([&] { pressSetAudio(*w); }), kNoHang);
    EXPECT_EQ(w->State().currentAudioDevice, "");
    close();
  }
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace
