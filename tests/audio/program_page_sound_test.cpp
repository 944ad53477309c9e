// A real page's sound on the program sink: with PULSE_SINK naming the
// keyer's program sink before the web engine starts (the window's start-up), a page's 1 kHz tone
// reaches the card's reads at its frequency and level, is heard on the
// default sink through the loopback and nowhere else; a silent page gives
// digital silence.

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keyer/output/program_audio_capture.h"
#include "keyer/output/program_audio_sink.h"
#include "tests/audio/audio_window_fixture.h"
#include "tests/audio/card_reader.h"
#include "tests/audio/monitor_recorder.h"
#include "tests/audio/tone_analysis.h"
#include "tests/audio/tone_page.h"
#include "tests/support/http_server.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kPageGain = 0.5;  // of full scale, as the page sets it

class ProgramPageSoundTest : public AudioControllerTest {
 protected:
  void SetUp() override {
    AudioControllerTest::SetUp();
    if (IsSkipped()) return;
    addSinks({{"desk", "Desk"}, {"other", "Other"}}, "desk");
  }
  // The window routes the web engine to its program sink before the engine
  // starts, and records it; the output stays off, so the test alone reads it.
  CHalvornDlg& openRecording() {
    CHalvornDlg& w = open();
    EXPECT_TRUE(w.m_pProgramAudio && w.m_pProgramAudio->waitUntilRecording(30s));
    return w;
  }
  void load(CHalvornDlg& w, const std::string& page) {
    http.addPage("/page.html", page);
    w.LoadPage(http.url("/page.html"));
  }

  HttpServer http;
};

TEST_F(ProgramPageSoundTest, APagesToneReachesTheCardAtItsLevelAndTheOperatorOnTheDefaultSinkOnly) {
  CHalvornDlg& w = openRecording();
  ASSERT_TRUE(w.m_pProgramAudio);
  ProgramAudioCapture& capture = *w.m_pProgramAudio;
  CardReader reader(capture);
  MonitorRecorder desk("desk", kToneHz);
  MonitorRecorder other("other", kToneHz);
  ASSERT_TRUE(desk.recording()) << desk.failure();
  ASSERT_TRUE(other.recording()) << other.failure();
  load(w, tonePage(kPageGain));

  // A second and a half of steady tone in what the card reads, after the
  // engine's start-up on a loaded machine.
  std::vector<std::int16_t> tone;
  const double expectedPeak = kPageGain * 32768;
  EXPECT_TRUE(pumpUntil(
      [&] {
        const std::vector<std::int16_t> got = reader.take();
        for (std::size_t at = 0; at + 960 <= got.size(); at += 960) {
          const std::vector<std::int16_t> block(got.begin() + at, got.begin() + at + 960);
          if (peakOf(channel(block, 2, 0)) < expectedPeak / 2) tone.clear();
          else tone.insert(tone.end(), block.begin(), block.end());
        }
        return tone.size() >= 48000 * 3;
      },
      60000ms))
      << "frames of tone: " << tone.size() / 2;
  ASSERT_GE(tone.size(), 48000u * 3);
  const std::vector<std::int16_t> last(tone.end() - 48000 * 2, tone.end());
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const std::vector<double> x = channel(last, 2, c);
    EXPECT_NEAR(toneFrequency(x, 48000), kToneHz, kToneHz * 0.01);
    const double pageRms = kPageGain * 32768 / std::sqrt(2.0);
    EXPECT_NEAR(decibels(rmsOf(x) / pageRms), 0, 1.0) << "rms " << rmsOf(x);
  }
  // The operator hears it through the loopback on the default; the other
  // sink hears nothing, so the page plays into the program sink alone.
  EXPECT_TRUE(pumpUntil([&] { return desk.tonePieces() >= 10 && other.pieces() >= 10; }, 60000ms))
      << desk.tonePieces() << " " << other.pieces();
  EXPECT_EQ(other.tonePieces(), 0);
  EXPECT_LT(other.loudestRms(), 1);
  std::printf("capture latency %lld us (stream %lld us)\n", static_cast<long long>(capture.latency().count()),
              static_cast<long long>(capture.figures().streamLatencyUs));
}

TEST_F(ProgramPageSoundTest, ASilentPageGivesDigitalSilence) {
  CHalvornDlg& w = openRecording();
  ASSERT_TRUE(w.m_pProgramAudio);
  ProgramAudioCapture& capture = *w.m_pProgramAudio;
  CardReader reader(capture);
  load(w, tonePage(0));
  // The page plays (its stream runs into the program sink), and what the card reads is zero.
  ASSERT_TRUE(pumpUntil([&] { return capture.figures().readFrames > 48000 * 2; }, 60000ms));
  reader.take();
  pumpFor(1000ms);
  const std::vector<std::int16_t> got = reader.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(peakOf(channel(got, 1, 0)), 0);
}

}  // namespace
