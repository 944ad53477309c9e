// The sound server's faults as the operator and a remote client meet them: a
// server restarted since start-up is reached again on the next request, and a
// new default it did not take is answered false; a stalled server never holds
// up the window or the picture on air.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keyer/output/soft_card.h"
#include "tests/audio/audio_window_fixture.h"
#include "tests/audio/tone_page.h"
#include "tests/support/http_server.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class AudioServerFaultsTest : public AudioControllerTest {
 protected:
  // The remote action, and the sound server's answer as the client gets it
  // (nullopt: no answer within the limit; a name not in the list gives none).
  std::optional<bool> selectRemotely(CHalvornDlg& w, const std::string& name, std::chrono::milliseconds limit = 20000ms) {
    std::optional<bool> answer;
    if (!w.SelectAudioDevice(name, [&](bool taken) { answer = taken; })) return std::nullopt;
    pumpUntil([&] { return answer.has_value(); }, limit);
    return answer;
  }
};

TEST_F(AudioServerFaultsTest, AServerRestartedSinceStartUpIsReachedAgainAndARefusedDefaultAnswersFalse) {
  addSinks({{"desk", "Desk"}, {"air", "On Air"}}, "desk");
  CHalvornDlg& w = open();
  EXPECT_EQ(selectRemotely(w, "On Air"), std::optional<bool>(true));
  EXPECT_EQ(server.defaultSink(), "air");

  // The server comes back without the sinks the keyer listed at start-up.
  server.stop();
  ASSERT_TRUE(server.start());
  EXPECT_EQ(selectRemotely(w, "Desk"), std::optional<bool>(false));
  EXPECT_NE(server.defaultSink(), "desk");

  // Once they are there again, the same connection-less keyer reaches them.
  ASSERT_TRUE(server.addNullSink("desk", "Desk"));
  ASSERT_TRUE(server.addNullSink("air", "On Air"));
  EXPECT_EQ(selectRemotely(w, "Desk"), std::optional<bool>(true));
  EXPECT_EQ(server.defaultSink(), "desk");
  // The button takes the same road.
  w.m_cmbAudio->set_active(1);
  pressSetAudio(w);
  EXPECT_EQ(server.defaultSink(), "air");
  EXPECT_EQ(w.State().currentAudioDevice, "On Air");
}

TEST_F(AudioServerFaultsTest, AStalledServerNeverHoldsUpTheWindowOrThePictureOnAir) {
  addSinks({{"desk", "Desk"}, {"air", "On Air"}}, "desk");
  HttpServer http;
  http.addPage("/tone.html", tonePage(0.5));
  CHalvornDlg& w = open();
  ASSERT_TRUE(w.m_pCurrentDevice);
  ComPtr<SoftCard> card;
  for (const ComPtr<SoftCard>& c : LiveSoftCards())
    if (static_cast<IDeckLink*>(c.get()) == w.m_pCurrentDevice->deckLink.get()) card = c;
  ASSERT_TRUE(card);
  w.m_editUrl->set_text(http.url("/tone.html"));
  w.GoToUrl();
  ASSERT_TRUE(w.m_bOutputRunning);
  ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed > 10; }, 30000ms));

  server.pause();
  std::optional<bool> answer;
  std::optional<bool> second;
  const auto asked = timed([&] {
    ASSERT_TRUE(w.SelectAudioDevice("On Air", [&](bool taken) { answer = taken; }));
    w.m_cmbAudio->set_active(0);
    w.m_btnSetAudio->clicked();
    ASSERT_TRUE(w.SelectAudioDevice("Desk", [&](bool taken) { second = taken; }));
  });
  EXPECT_LT(asked, 500ms);
  // Three seconds of the stall: the picture keeps coming at its rate (PAL,
  // 25 frames a second; half of them is ample on a loaded machine).
  const std::uint64_t before = card->videoState().framesDisplayed;
  pumpFor(3000ms);
  EXPECT_GT(card->videoState().framesDisplayed, before + 37);
  server.resume();
  // Each request waited its time-out at most, on the worker's thread.
  EXPECT_TRUE(pumpUntil([&] { return answer.has_value() && second.has_value(); }, 30000ms));
  EXPECT_EQ(w.m_nAudioRequestsPending, 0);
  EXPECT_TRUE(w.m_bOutputRunning);
}

}  // namespace
