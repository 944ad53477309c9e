// The page's sound on air: a real page in the keyer plays into the keyer's
// program sink, and the software card's embedded audio, recorded to its
// monitorAudioFile, carries it at the page's frequency and level; a silent
// page gives digital silence; the operator hears it on the chosen sink only;
// the sound server killed mid-show leaves the output running on silence, and
// its return brings the tone back without a restart of the output.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/audio/monitor_recorder.h"
#include "tests/audio/recording_card_fixture.h"
#include "tests/audio/tone_analysis.h"
#include "tests/audio/tone_page.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kPageGain = 0.5;  // of full scale, as the page sets it
constexpr std::size_t kRate = 48000;

// The longest run of frames from the end of the recording whose 10 ms pieces
// all hold the tone at half its expected peak or more.
std::vector<std::int16_t> toneAtTheEnd(const std::vector<std::int16_t>& samples, double expectedPeak) {
  const std::size_t piece = 480 * 2;
  std::size_t start = samples.size() - samples.size() % piece;
  while (start >= piece) {
    const std::vector<std::int16_t> block(samples.begin() + std::ptrdiff_t(start - piece),
                                          samples.begin() + std::ptrdiff_t(start));
    if (peakOf(channel(block, 2, 0)) < expectedPeak / 2) break;
    start -= piece;
  }
  return std::vector<std::int16_t>(samples.begin() + std::ptrdiff_t(start),
                                   samples.begin() + std::ptrdiff_t(samples.size() - samples.size() % piece));
}

class CardProgramSoundTest : public RecordingCardTest {
 protected:
  void SetUp() override {
    RecordingCardTest::SetUp();
    if (IsSkipped()) return;
    addSinks({{"desk", "Desk"}, {"other", "Other"}}, "desk");
  }
  // Pumps until the recording ends in at least `seconds` of tone.
  bool waitForTone(double seconds, std::chrono::milliseconds limit) {
    return pumpUntilRecorded([&] { return toneAtTheEnd(recorded(), kPageGain * 32768).size() >= seconds * kRate * 2; }, limit);
  }
  // Pumps until a condition on the recording holds. The recording is read
  // whole at each look, which takes longer as it grows (150 ms a look at a
  // minute of it under AddressSanitizer): looked at twice a second.
  bool pumpUntilRecorded(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return pumpUntilEvery(done, 500ms, limit);
  }
};

TEST_F(CardProgramSoundTest, APagesToneGoesOnAirAtItsFrequencyAndLevelAndIsHeardOnTheChosenSinkOnly) {
  CHalvornDlg& w = open();
  ASSERT_TRUE(w.m_pCurrentDevice);
  // The operator chooses "Other"; the page's sound follows there, not to "Desk".
  w.m_cmbAudio->set_active(1);
  pressSetAudio(w);
  ASSERT_EQ(server.defaultSink(), "other");
  MonitorRecorder other("other", kToneHz);
  MonitorRecorder desk("desk", kToneHz);
  ASSERT_TRUE(other.recording()) << other.failure();
  ASSERT_TRUE(desk.recording()) << desk.failure();

  play(w, tonePage(kPageGain));
  ASSERT_TRUE(w.m_bOutputRunning);
  EXPECT_TRUE(waitForTone(3, 60000ms)) << "frames recorded: " << recorded().size() / 2;
  const std::vector<std::int16_t> tone = toneAtTheEnd(recorded(), kPageGain * 32768);
  ASSERT_GE(tone.size(), kRate * 2 * 2);
  const std::vector<std::int16_t> last(tone.end() - std::ptrdiff_t(kRate * 2 * 2), tone.end());
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const std::vector<double> x = channel(last, 2, c);
    EXPECT_NEAR(toneFrequency(x, kRate), kToneHz, kToneHz * 0.01);
    const double pageRms = kPageGain * 32768 / std::sqrt(2.0);
    EXPECT_NEAR(decibels(rmsOf(x) / pageRms), 0, 1.0) << "rms " << rmsOf(x);
  }
  EXPECT_TRUE(pumpUntil([&] { return other.tonePieces() >= 10 && desk.pieces() >= 10; }, 60000ms))
      << other.tonePieces() << " " << desk.pieces();
  EXPECT_EQ(desk.tonePieces(), 0);
  EXPECT_LT(desk.loudestRms(), 1);
  // The card was never short of sound while it ran.
  EXPECT_EQ(airCard()->audioState().underrunPeriods, 0u);
  std::printf("capture latency %lld us (the page's stream %lld us, the record stream %lld us), lead %u sample frames\n",
              static_cast<long long>(w.m_pProgramAudio->latency().count()),
              static_cast<long long>(w.m_pProgramAudio->figures().playersLatencyUs),
              static_cast<long long>(w.m_pProgramAudio->figures().streamLatencyUs), w.m_nAudioLeadFrames);
}

TEST_F(CardProgramSoundTest, ASilentPageGoesOnAirAsDigitalSilence) {
  CHalvornDlg& w = open();
  play(w, tonePage(0));
  ASSERT_TRUE(w.m_bOutputRunning);
  // The page plays into the program sink meanwhile; three seconds on air.
  ASSERT_TRUE(pumpUntilRecorded([&] { return recorded().size() >= kRate * 2 * 3; }, 60000ms));
  const std::vector<std::int16_t> all = recorded();
  EXPECT_EQ(peakOf(channel(all, 1, 0)), 0);
  EXPECT_GT(w.m_pProgramAudio->figures().readFrames, 0u);
}

TEST_F(CardProgramSoundTest, APageChangeGoesFromOneToneToTheNextWithNothingBetweenButSilence) {
  CHalvornDlg& w = open();
  play(w, tonePage(kPageGain));
  ASSERT_TRUE(waitForTone(2, 60000ms));
  // Once the page's stream has told its latency, its sound is lined up with
  // the picture (after a second of averaging); the change comes after that.
  ASSERT_TRUE(pumpUntil([&] { return w.m_pProgramAudio->playersLatency().count() > 0; }, 60000ms));
  pumpFor(3000ms);
  const std::size_t changedAt = recorded().size() / 2;
  const std::uint64_t alignmentsBefore = w.m_nAudioAlignments.load();
  // The next page, a tone of the same frequency, while the output runs.
  http.addPage("/next.html", tonePage(kPageGain));
  w.m_editUrl->set_text(http.url("/next.html"));
  w.GoToUrl();
  ASSERT_TRUE(pumpUntilRecorded([&] { return recorded().size() / 2 > changedAt + kRate * 2; }, 60000ms));
  ASSERT_TRUE(waitForTone(2, 60000ms));
  const std::vector<std::int16_t> all = recorded();
  // From a second before the change on: every sample either continues the
  // sine of the sample before (x[n] = 2cos(w)x[n-1] - x[n-2]) or is silence;
  // where neither holds, a tone ended or began. One tone ending and one
  // beginning make two such places at most; a dropped, repeated or stale
  // block, or a click, makes more.
  const double c = 2 * std::cos(2 * M_PI * kToneHz / kRate);
  int places = 0;
  std::size_t lastBreak = 0;
  std::string where;  // each place, in ms from the change, and what the samples there were
  for (std::size_t n = changedAt - kRate + 2; n < all.size() / 2; ++n) {
    const double x = all[n * 2], x1 = all[(n - 1) * 2], x2 = all[(n - 2) * 2];
    const bool silent = std::fabs(x) < 2 && std::fabs(x1) < 2;
    if (silent || std::fabs(x - (c * x1 - x2)) < 500) continue;
    // Breaks within 10 ms of each other are one place.
    if (places == 0 || n - lastBreak > 480) {
      ++places;
      where += " " + std::to_string((static_cast<long long>(n) - static_cast<long long>(changedAt)) * 1000 /
                                    static_cast<long long>(kRate)) +
               " ms (" + std::to_string(int(x2)) + ", " + std::to_string(int(x1)) + ", " + std::to_string(int(x)) + ")";
    }
    lastBreak = n;
  }
  EXPECT_LE(places, 2) << "breaks at" << where << " of " << (all.size() / 2 - changedAt) * 1000 / kRate
                       << " ms recorded after the change; the sound in flight was set right "
                       << w.m_nAudioAlignments.load() - alignmentsBefore << " times since the change";
  EXPECT_EQ(airCard()->audioState().underrunPeriods, 0u);
}

TEST_F(CardProgramSoundTest, TheSoundServerKilledMidShowLeavesSilenceOnAirAndItsReturnBringsTheToneBack) {
  CHalvornDlg& w = open();
  play(w, tonePage(kPageGain));
  ASSERT_TRUE(waitForTone(2, 60000ms));
  const std::uint64_t starts = airCard()->audioState().playbackStarts;

  server.stop();
  const std::size_t killedAt = recorded().size();
  const std::uint64_t framesBefore = airCard()->videoState().framesDisplayed;
  // Four seconds without a server: the picture goes on, the sound is silence
  // (after what was on its way to the card when the server went).
  pumpFor(4000ms);
  EXPECT_GT(airCard()->videoState().framesDisplayed, framesBefore + 50);
  EXPECT_TRUE(w.m_bOutputRunning);
  const std::vector<std::int16_t> during = recorded();
  ASSERT_GT(during.size(), killedAt + kRate * 2 * 3);
  const std::vector<std::int16_t> silence(during.begin() + std::ptrdiff_t(killedAt + kRate * 2), during.end());
  EXPECT_EQ(peakOf(channel(silence, 1, 0)), 0);

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(waitForTone(2, 60000ms)) << "connections " << w.m_pProgramAudio->figures().connections;
  // The same run of the output all along.
  EXPECT_EQ(airCard()->audioState().playbackStarts, starts);
  EXPECT_TRUE(w.m_bOutputRunning);
}

}  // namespace
