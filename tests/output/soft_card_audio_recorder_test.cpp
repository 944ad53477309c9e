// The software card's audio recorder: the WAV file holds what the card
// played, in order, at the card's clock, and silence where the card ran dry.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/soft_card.h"
#include "keyer/output/soft_card_audio_recorder.h"
#include "keyer/output/soft_card_config.h"
#include "tests/output/wav_file.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readWav;
using testsupport::WavFile;

std::string tempFile(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("korvane-") + std::to_string(getpid()) + "-" + name))
      .string();
}

// The left sample of frame n of a ramp; never 0, so that silence stands out.
std::int16_t rampValue(int n) { return std::int16_t(1 + n % 30000); }

// Stereo frames from frame `from` of the ramp, the right channel inverted.
std::vector<std::int16_t> ramp(int frames, int from) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < frames; ++i) {
    out.push_back(rampValue(from + i));
    out.push_back(std::int16_t(-rampValue(from + i)));
  }
  return out;
}

TEST(SoftCardAudioRecorder, TheFileHoldsWhatWasPlayedThenSilenceWhereTheBufferRanDry) {
  const std::string file = tempFile("played.wav");
  {
    SoftCardAudioRecorder recorder(file);
    recorder.begin(48000, 16, 2);
    recorder.scheduled(ramp(100, 1).data(), 100);
    recorder.scheduled(ramp(50, 101).data(), 50);
    recorder.played(120);  // from the buffer
    recorder.played(60);   // 30 from the buffer, 30 dry
    // Not yet played when the output stops: never on air, so not in the file.
    recorder.scheduled(ramp(10, 500).data(), 10);
    recorder.end();
    // Enabled again in the same format: the recording carries on.
    recorder.begin(48000, 16, 2);
    recorder.scheduled(ramp(5, 1000).data(), 5);
    recorder.played(5);
    recorder.end();
    EXPECT_EQ(recorder.recordedFrames(), 185u);
  }
  const WavFile wav = readWav(file);
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.format, 1);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sampleRate, 48000u);
  EXPECT_EQ(wav.bitsPerSample, 16);
  std::vector<std::int16_t> expected = ramp(150, 1);
  ASSERT_EQ(expected[0], 2);
  expected.resize(180 * 2, 0);
  const std::vector<std::int16_t> after = ramp(5, 1000);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(wav.samples16(), expected);
  std::filesystem::remove(file);
}

TEST(SoftCardAudioRecorder, AnotherFormatStartsTheFileAnewAndABadFileIsNoFault) {
  const std::string file = tempFile("format.wav");
  {
    SoftCardAudioRecorder recorder(file);
    recorder.begin(48000, 16, 2);
    recorder.scheduled(ramp(10, 1).data(), 10);
    recorder.played(10);
    recorder.end();
    recorder.begin(48000, 32, 8);
    std::vector<std::int32_t> frame(8 * 4, 7);
    recorder.scheduled(frame.data(), 4);
    recorder.played(6);
    recorder.end();
  }
  const WavFile wav = readWav(file);
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.channels, 8);
  EXPECT_EQ(wav.bitsPerSample, 32);
  EXPECT_EQ(wav.data.size(), 6u * 8 * 4);
  std::filesystem::remove(file);

  // A folder that does not exist: nothing is written and nothing breaks.
  SoftCardAudioRecorder nowhere("/nonexistent/korvane/audio.wav");
  nowhere.begin(48000, 16, 2);
  nowhere.scheduled(ramp(10, 1).data(), 10);
  nowhere.played(20);
  nowhere.end();
  EXPECT_EQ(nowhere.recordedFrames(), 0u);
}

TEST(SoftCardAudioRecorder, TheConfigurationNamesTheFileBesideThePicture) {
  const struct {
    const char* json;
    bool ok;
    const char* file;
  } cases[] = {
      {R"({"cards":[{"monitorAudioFile":"/tmp/a.wav","monitorFile":"/tmp/p.png"}]})", true, "/tmp/a.wav"},
      {R"({"cards":[{}]})", true, ""},
      {R"({"cards":[{"monitorAudioFile":""}]})", false, ""},
      {R"({"cards":[{"monitorAudioFile":7}]})", false, ""},
      {R"({"cards":[{"monitorAudioFile":"a\u0000b"}]})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SoftDriverConfig config;
    std::string error;
    ASSERT_EQ(ParseSoftDriverConfig(c.json, &config, &error), c.ok) << error;
    if (c.ok) EXPECT_EQ(config.cards.at(0).monitorAudioFile, c.file);
    else EXPECT_NE(error.find("monitorAudioFile"), std::string::npos) << error;
  }
}

// Schedules a continuous ramp the way the keyer's callback does: 480 frames a call.
class RampCallback : public IDeckLinkAudioOutputCallback {
 public:
  explicit RampCallback(SoftCard* card) : m_card(card) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT RenderAudioSamples(bool preroll) override {
    const std::vector<std::int16_t> block = ramp(480, m_next);
    if (SUCCEEDED(m_card->ScheduleAudioSamples(const_cast<std::int16_t*>(block.data()), 480, m_next, 48000, nullptr)))
      m_next += 480;
    if (preroll && m_next >= 480 * 3) m_card->StartScheduledPlayback(0, 100, 1.0);
    return S_OK;
  }

 private:
  SoftCard* m_card;
  int m_next = 0;
};

TEST(SoftCardAudioRecorder, ACardWithAMonitorAudioFileRecordsItsOutputAtItsClock) {
  const std::string file = tempFile("card.wav");
  SoftCardConfig config;
  config.modelName = "Recording Card";
  config.modes = StandardSoftCardModes();
  config.monitorAudioFile = file;
  auto card = ComPtr<SoftCard>::attach(new SoftCard(config));
  RampCallback callback(card.get());
  ASSERT_EQ(card->SetAudioCallback(&callback), S_OK);
  ASSERT_EQ(card->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                    bmdAudioOutputStreamContinuous),
            S_OK);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  // While the card runs, the file is already valid (its header is kept up to date).
  const WavFile growing = readWav(file, /*growing=*/true);
  EXPECT_TRUE(growing.valid) << growing.problem;
  card->DisableAudioOutput();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  card->SetAudioCallback(nullptr);

  const WavFile wav = readWav(file);
  ASSERT_TRUE(wav.valid) << wav.problem;
  const std::vector<std::int16_t> samples = wav.samples16();
  const double recorded = samples.size() / 2 / 48000.0;
  // The card's clock: as long as it ran, less the preroll (a loaded machine may run late).
  EXPECT_GT(recorded, 0.5);
  EXPECT_LE(recorded, seconds + 0.05);
  // What the callback scheduled came out in order; only silence (a dry
  // buffer on a late machine) may stand between the steps of the ramp.
  int expected = 0;
  std::size_t outOfOrder = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0 && samples[i + 1] == 0) continue;
    if (samples[i] != rampValue(expected) || samples[i + 1] != -rampValue(expected)) ++outOfOrder;
    ++expected;
  }
  EXPECT_EQ(outOfOrder, 0u);
  std::filesystem::remove(file);
}

}  // namespace
