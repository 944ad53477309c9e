// The software card's video and audio share one timeline: a white frame and
// a click scheduled for the same card time leave the card together. The
// frame's time is the frame time at which the card put it on air; the
// click's is its place in the card's audio recording, whose sample frame n
// plays at n / 48000 s of the timeline. No page, no keyer: only the card.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "keyer/output/soft_card.h"
#include "tests/output/small_card_mode.h"
#include "tests/output/wav_file.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

constexpr BMDTimeValue kFrameDuration = 1000;
constexpr BMDTimeScale kTimeScale = 25000;  // 25 frames a second: 1920 sample frames a frame
constexpr std::uint32_t kSampleFramesPerFrame = 48000 * kFrameDuration / kTimeScale;
constexpr int kFrames = 75;      // three seconds, all scheduled before the start
constexpr int kFlashFrame = 50;  // two seconds in
constexpr int kFlashFrames = 5;
constexpr std::uint32_t kClickSample = kFlashFrame * kSampleFramesPerFrame;

// The audio of the whole run: silence with a loud stretch from kClickSample on.
std::vector<std::int16_t> clickTrack() {
  std::vector<std::int16_t> samples(std::size_t(kFrames) * kSampleFramesPerFrame * 2, 0);
  for (std::size_t n = kClickSample; n < kClickSample + 480; ++n) samples[n * 2] = samples[n * 2 + 1] = 20000;
  return samples;
}

// Schedules the whole click track, in blocks the card takes, at preroll, and
// then (when asked) starts the timeline as the keyer's audio does.
class PrerollingCallback : public IDeckLinkAudioOutputCallback {
 public:
  PrerollingCallback(SoftCard* card, bool startsTimeline) : m_card(card), m_startsTimeline(startsTimeline) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT RenderAudioSamples(bool preroll) override {
    if (!preroll || m_scheduled) return S_OK;
    const std::uint32_t total = std::uint32_t(m_track.size() / 2);
    for (std::uint32_t at = 0; at < total; at += SoftCardAudio::kMaxBlockSampleFrames) {
      const std::uint32_t frames = std::min(total - at, SoftCardAudio::kMaxBlockSampleFrames);
      if (FAILED(m_card->ScheduleAudioSamples(&m_track[std::size_t(at) * 2], frames, at, 48000, nullptr))) return S_OK;
    }
    m_scheduled = true;
    if (m_startsTimeline) m_card->StartScheduledPlayback(0, 100, 1.0);
    return S_OK;
  }
  bool scheduled() const { return m_scheduled; }

 private:
  SoftCard* m_card;
  bool m_startsTimeline;
  std::vector<std::int16_t> m_track = clickTrack();
  std::atomic<bool> m_scheduled{false};
};

std::int64_t firstLoudSample(const std::vector<std::int16_t>& samples) {
  for (std::size_t n = 0; n < samples.size() / 2; ++n)
    if (std::abs(samples[n * 2]) > 1000) return std::int64_t(n);
  return -1;
}

TEST(SoftCardTimelines, AFrameAndASampleFrameScheduledForTheSameTimeLeaveTogether) {
  struct Case {
    const char* name;
    // The keyer's way: its audio preroll starts the timeline, the video joins
    // it. Otherwise the audio is prerolled and the video's start starts both.
    bool audioStartsTimeline;
  };
  for (const Case& c : {Case{"audio starts the timeline", true}, Case{"video starts the timeline", false}}) {
    SCOPED_TRACE(c.name);
    const std::string wav =
        (std::filesystem::temp_directory_path() / ("korvane-timelines-" + std::to_string(getpid()) + ".wav")).string();
    std::filesystem::remove(wav);
    SoftCardConfig config;
    config.modelName = "Timeline Card";
    config.internalKeying = config.externalKeying = true;
    SoftCardModeConfig mode = testsupport::smallCardMode();
    mode.frameDuration = kFrameDuration;
    mode.timeScale = kTimeScale;
    config.modes = {mode};
    config.monitorAudioFile = wav;
    ComPtr<SoftCard> card = ComPtr<SoftCard>::attach(new SoftCard(config));
    PrerollingCallback callback(card.get(), c.audioStartsTimeline);

    ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("smal"), 0));
    // The frame time at which the first white frame went on air.
    std::atomic<std::int64_t> flashIndex{-1};
    card->watchFrames([&](IDeckLinkVideoFrame* frame, std::uint64_t index) {
      void* bytes = nullptr;
      if (frame && flashIndex < 0 && SUCCEEDED(frame->GetBytes(&bytes)) && static_cast<std::uint8_t*>(bytes)[0] == 255)
        flashIndex = std::int64_t(index);
    });
    for (int k = 0; k < kFrames; ++k) {
      ComPtr<IDeckLinkMutableVideoFrame> frame;
      ASSERT_EQ(S_OK, card->CreateVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0, frame.put()));
      void* bytes = nullptr;
      ASSERT_EQ(S_OK, frame->GetBytes(&bytes));
      const bool white = k >= kFlashFrame && k < kFlashFrame + kFlashFrames;
      std::memset(bytes, white ? 255 : 0, 4 * 2 * 4);
      ASSERT_EQ(S_OK, card->ScheduleVideoFrame(frame.get(), k * kFrameDuration, kFrameDuration, kTimeScale));
    }
    ASSERT_EQ(S_OK, card->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                            bmdAudioOutputStreamContinuous));
    if (c.audioStartsTimeline) {
      ASSERT_EQ(S_OK, card->SetAudioCallback(&callback));
    } else {
      callback.RenderAudioSamples(true);  // the audio prerolled by hand, then the video's start
      ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kTimeScale, 1.0));
      ASSERT_EQ(S_OK, card->SetAudioCallback(&callback));  // its calls drain the buffer
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return callback.scheduled(); }, 10s));

    // Past the flash in both streams, then the recording is closed.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return card->audioState().playedSampleFrames > kClickSample + 48000 && flashIndex >= 0; }, 30s));
    const OutputClockStatistics clock = card->videoState().clock;
    card->SetAudioCallback(nullptr);
    card->DisableAudioOutput();
    card->watchFrames({});
    card->StopScheduledPlayback(0, nullptr, 0);
    card->DisableVideoOutput();

    const std::int64_t click = firstLoudSample(testsupport::readWav(wav).samples16());
    std::filesystem::remove(wav);
    ASSERT_GE(click, 0) << "no click in the recording";
    EXPECT_EQ(kClickSample, click) << "the click is recorded at its own time";
    // A frame time the clock's thread overslept shows the flash a frame
    // later (a loaded machine); otherwise it leaves at its own frame time.
    if (clock.framesMissed == 0) {
      EXPECT_EQ(kFlashFrame, flashIndex.load());
    } else {
      EXPECT_GE(flashIndex.load(), kFlashFrame);
      EXPECT_LE(flashIndex.load(), kFlashFrame + 2);
    }
    const double offsetMs = double(click) / 48.0 - double(flashIndex.load()) * 1000.0 * kFrameDuration / kTimeScale;
    std::printf("%s: click %+.2f ms from the first white frame\n", c.name, offsetMs);
  }
}

}  // namespace
