// What a page plays reaches the playback device the operator chose: a page
// with a 440 Hz tone is loaded after "On Air" was set as the output audio
// device, and the tone is heard on that sink's monitor and not on the other.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/audio/audio_window_fixture.h"
#include "tests/audio/monitor_recorder.h"
#include "tests/support/http_server.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr double kToneHz = 440;
// A page that plays a tone at half scale as soon as it loads, with no user
// gesture: nobody clicks a page that is on air.
constexpr char kTonePage[] = R"(<!DOCTYPE html>
<html><head><title>Tone</title></head><body>
<script>
const context = new AudioContext();
const tone = context.createOscillator();
tone.frequency.value = 440;
const level = context.createGain();
level.gain.value = 0.5;
tone.connect(level).connect(context.destination);
tone.start();
</script>
</body></html>)";

// Silence on a null sink's monitor is exactly zero; anything above this is sound.
constexpr double kSilentRms = 50;

TEST_F(AudioControllerTest, APagesToneIsHeardOnTheChosenOutputDeviceOnly) {
  addSinks({{"desk", "Desk"}, {"air", "On Air"}}, "desk");
  HttpServer http;
  http.addPage("/tone.html", kTonePage);
  CHalvornDlg& w = open();

  w.m_cmbAudio->set_active(1);
  pressSetAudio(w);
  ASSERT_EQ(server.defaultSink(), "air");
  ASSERT_EQ(w.State().currentAudioDevice, "On Air");

  MonitorRecorder air("air", kToneHz);
  MonitorRecorder desk("desk", kToneHz);
  ASSERT_TRUE(air.recording()) << air.failure();
  ASSERT_TRUE(desk.recording()) << desk.failure();

  w.m_editUrl->set_text(http.url("/tone.html"));
  w.GoToUrl();
  // Half a second of tone, after the web engine's start-up on a loaded machine.
  EXPECT_TRUE(pumpUntil([&] { return air.tonePieces() >= 10; }, 60000ms))
      << "pieces with the tone: " << air.tonePieces() << " of " << air.pieces();
  EXPECT_TRUE(desk.recording());
  // The other sink is idle; its monitor may take a moment to give its first piece.
  EXPECT_TRUE(pumpUntil([&] { return desk.pieces() > 0; }, 20000ms));
  EXPECT_EQ(desk.tonePieces(), 0);
  EXPECT_LT(desk.loudestRms(), kSilentRms);
}

}  // namespace
