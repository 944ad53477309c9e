// The stream output's scheduled playback on its output clock: the clock paces
// the pipeline (one frame per frame time, repeats where nothing new came), the
// sound follows the same timeline, a pipeline that cannot keep up costs frames
// in the statistics and never the keyer's calls, and playbacks one after
// another carry the pipeline's timeline on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/output/stream_output_support.h"
#include "tests/support/wait_for.h"

namespace {

using namespace streamtest;
using namespace std::chrono_literals;

std::int64_t samplesAt(const SoftCardModeConfig& mode, std::uint64_t frame) {
  return static_cast<std::int64_t>(frame) * mode.frameDuration * 48000 / mode.timeScale;
}

// Paints a frame all blue = its number, opaque. It runs in the completion
// callback on the card's clock thread, within a frame time: the first row is
// painted pixel by pixel and copied to the others, so that an instrumented
// build (ThreadSanitizer checks each store of a loop, a copy only once)
// paints a 720p frame in a few milliseconds and not in over a hundred.
void paintNumber(IDeckLinkVideoFrame* frame, std::uint64_t n) {
  void* bytes = nullptr;
  frame->GetBytes(&bytes);
  auto* pixels = static_cast<std::uint8_t*>(bytes);
  const long width = frame->GetWidth(), height = frame->GetHeight(), rowBytes = frame->GetRowBytes();
  for (long x = 0; x < width; ++x) {
    pixels[x * 4 + 0] = static_cast<std::uint8_t>(n);
    pixels[x * 4 + 1] = 0;
    pixels[x * 4 + 2] = 0;
    pixels[x * 4 + 3] = 255;
  }
  for (long y = 1; y < height; ++y) std::memcpy(pixels + y * rowBytes, pixels, static_cast<std::size_t>(width) * 4);
}

// Schedules a 1 kHz tone for sample frames [from, to) of the stream timeline, in blocks of at most one second.
void scheduleTone(StreamOutputCard* card, std::int64_t from, std::int64_t to) {
  for (std::int64_t at = from; at < to; at += 48000) {
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(48000, to - at));
    std::vector<std::int16_t> samples = tone(1000, 8000, at, count);
    ASSERT_EQ(S_OK, card->ScheduleAudioSamples(samples.data(), count, at, 48000, nullptr));
  }
}

// Video at the mode and the embedded audio stream.
void enable(StreamOutputCard* card, const SoftCardModeConfig& mode) {
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ASSERT_EQ(S_OK, card->EnableAudioOutput(48000, 16, 2, bmdAudioOutputStreamContinuous));
}

// The frame number of a recorded picture's time (Matroska keeps milliseconds).
std::uint64_t frameNumber(const SoftCardModeConfig& mode, GstClockTime pts) {
  return gst_util_uint64_scale_round(pts, mode.timeScale, GST_SECOND * mode.frameDuration);
}

// The frame numbers from `from` on missing between a recording's pictures:
// frames the pipeline dropped, or frame times the clock missed.
std::uint64_t missingFrom(const Decoded& decoded, const SoftCardModeConfig& mode, std::uint64_t from) {
  std::uint64_t missing = 0;
  for (std::size_t i = 1; i < decoded.videoPts.size(); ++i) {
    const std::uint64_t after = std::max(frameNumber(mode, decoded.videoPts[i - 1]) + 1, from);
    const std::uint64_t next = frameNumber(mode, decoded.videoPts[i]);
    if (next > after) missing += next - after;
  }
  return missing;
}

std::string recorderConfig(const std::string& mode, const std::string& path, const std::string& extra = "") {
  return R"({"outputs": [{"name": "Scheduled", "modes": [")" + mode + R"("], "queueFrames": 16)" + extra +
         R"(, "pipeline": )" +
         jsonText("video. ! queue ! avenc_ffv1 threads=0 slices=4 ! mux. audio. ! queue ! audio/x-raw ! mux. "
                  "matroskamux name=mux ! filesink location=" + path) +
         "}]}";
}

// Three seconds of scheduled playback kept filled by the completion callback:
// the pipeline gets exactly one frame per frame time, the frames in their
// order, and the tone scheduled on the playback's stream timeline sample for
// sample beside them. An encoder that falls behind (at its start under a
// sanitizer, anywhere on a loaded machine) has frames dropped and counted;
// every frame the pipeline took is recorded, and the sound is whole.
TEST(StreamScheduledPlayback, TheClockPacesThePipelineAndTheSoundFollowsItsTimeline) {
  const SoftCardModeConfig& mode = standardMode("720p50");
  TempFolder folder;
  const std::string path = folder.file("scheduled.mkv");
  StreamConfigFile config(folder, recorderConfig("720p50", path));
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_NO_FATAL_FAILURE(enable(card, mode));
  Rescheduler keyer(card, mode, paintNumber);
  ASSERT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(&keyer));
  keyer.preroll(4);
  scheduleTone(card, 0, 4 * 48000);
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  std::this_thread::sleep_for(3s);
  keyer.keepGoing = false;
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, 0));
  EXPECT_TRUE(keyer.stopped);
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(nullptr));
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  EXPECT_EQ("", card->lastError());
  EXPECT_EQ(0, keyer.refused.load());

  const OutputClockStatistics& clock = statistics.clock;
  EXPECT_GE(clock.framesElapsed, 100u) << "three seconds at 50 frames a second";
  EXPECT_LE(clock.framesElapsed, 200u);
  const std::uint64_t sent = clock.framesElapsed - clock.framesMissed;
  EXPECT_EQ(sent, statistics.framesDisplayed + statistics.framesLate + statistics.framesDropped)
      << "one frame to the pipeline per frame time kept";
  EXPECT_EQ(0u, statistics.audioSampleFramesDropped) << "the sound waits for an encoder behind";
  EXPECT_GT(keyer.count(bmdOutputFrameCompleted), 90u);

  const Decoded decoded = decodeMatroska(path, 20, true);
  ASSERT_EQ("", decoded.error);
  const std::uint64_t dropped = statistics.framesDropped;
  EXPECT_EQ(int(sent - dropped), decoded.videoFrames) << "every frame but those dropped";
  EXPECT_LE(missingFrom(decoded, mode, 0), clock.framesMissed + dropped) << "frames missing but those counted";
  EXPECT_EQ(0u, decoded.firstPts);
  if (clock.framesMissed == 0) {
    // The last frame time, or one before it by no more than the frames dropped.
    const std::uint64_t last = frameNumber(mode, decoded.lastPts);
    EXPECT_LE(last + 1, clock.framesElapsed);
    EXPECT_GE(last + 1 + dropped, clock.framesElapsed) << dropped << " dropped";
    ASSERT_FALSE(decoded.picture.empty());
    ASSERT_GT(decoded.videoPts.size(), 20u);
    EXPECT_EQ(frameNumber(mode, decoded.videoPts[20]) % 256, decoded.pixel(10, 10)[0])
        << "picture 20 is the frame scheduled for its frame time";
  }
  // The tone from stream time 0 is the sound from the first frame on.
  EXPECT_EQ(0u, decoded.firstAudioPts);
  const std::int64_t total = samplesAt(mode, clock.framesElapsed);
  EXPECT_NEAR(double(total), double(decoded.audio.size() / 2), double(samplesAt(mode, 1)))
      << "the sound lasts as long as the pictures";
  const std::vector<std::int16_t> reference = tone(1000, 8000, 0, static_cast<std::uint32_t>(total));
  int mismatches = 0;
  for (std::size_t i = 0; i < std::min(reference.size(), decoded.audio.size()); ++i)
    if (reference[i] != decoded.audio[i]) ++mismatches;
  EXPECT_EQ(0, mismatches);
}

// A keyer that still displays synchronously while the card's playback runs
// (its audio started the timeline): the clock sends one frame per frame time,
// the newest picture displayed, whatever the keyer's own pace.
TEST(StreamScheduledPlayback, SynchronousDisplaysGoOutAtTheClocksFrameTimes) {
  const SoftCardModeConfig& mode = standardMode("720p50");
  TempFolder folder;
  const std::string path = folder.file("sync.mkv");
  StreamConfigFile config(folder, recorderConfig("720p50", path));
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_NO_FATAL_FAILURE(enable(card, mode));
  scheduleTone(card, 0, 48000);
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  // Displays at a third of the rate, painted a new colour each time; the keyer
  // rewrites its one frame right after each call.
  const auto start = std::chrono::steady_clock::now();
  int displays = 0;
  while (std::chrono::steady_clock::now() - start < 2s) {
    paintColumns(frame.get(), 0, static_cast<int>(mode.width), {static_cast<std::uint8_t>(100 + displays % 100), 0, 0, 255});
    ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
    paintColumns(frame.get(), 0, static_cast<int>(mode.width), {0, 0, 255, 255});  // never to be seen
    ++displays;
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, 0));
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());

  const std::uint64_t sent = statistics.clock.framesElapsed - statistics.clock.framesMissed;
  EXPECT_GE(statistics.clock.framesElapsed, 80u);
  EXPECT_EQ(sent, statistics.framesDisplayed + statistics.framesLate + statistics.framesDropped);
  EXPECT_GT(statistics.framesRepeated, sent / 2) << "the pictures between displays are repeats";
  const Decoded decoded = decodeMatroska(path, 50, true);
  ASSERT_EQ("", decoded.error);
  EXPECT_EQ(int(sent - statistics.framesDropped), decoded.videoFrames)
      << "one frame per frame time, not one per display, but those dropped";
  ASSERT_FALSE(decoded.picture.empty());
  EXPECT_GE(decoded.pixel(10, 10)[0], 100) << "a displayed picture, as it was when displayed";
  EXPECT_EQ(0, decoded.pixel(10, 10)[2]) << "never the keyer's frame rewritten after the call";
}

// A sink that takes nothing: the clock goes on at its frame times, the
// frames the pipeline cannot take are dropped and counted, every completion
// still reaches the keyer and its calls return at once.
TEST(StreamScheduledPlayback, ABlockedPipelineDropsFramesAndTheClockGoesOn) {
  const SoftCardModeConfig& mode = standardMode("720p50");
  TempFolder folder;
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Blocked", "modes": ["720p50"], "queueFrames": 4,
      "pipeline": "video. ! identity sync=true ts-offset=3600000000000 ! fakesink audio. ! fakesink"}]})");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_NO_FATAL_FAILURE(enable(card, mode));
  Rescheduler keyer(card, mode, paintNumber);
  ASSERT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(&keyer));
  keyer.preroll(4);
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  std::this_thread::sleep_for(2s);
  const auto before = std::chrono::steady_clock::now();
  std::uint32_t buffered = 0;
  EXPECT_EQ(S_OK, card->GetBufferedVideoFrameCount(&buffered));
  scheduleTone(card, 0, 48000);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the keyer's calls do not wait for the pipeline";
  keyer.keepGoing = false;
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, 0));
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(nullptr));
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  const auto disable = std::chrono::steady_clock::now();
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  EXPECT_LT(std::chrono::steady_clock::now() - disable, 10s) << "a stuck pipeline is stopped as it is";

  EXPECT_GE(statistics.clock.framesElapsed, 60u) << "the clock kept its frame times";
  EXPECT_GE(statistics.framesDropped, statistics.clock.framesElapsed / 2);
  EXPECT_GT(keyer.count(bmdOutputFrameCompleted) + keyer.count(bmdOutputFrameDisplayedLate), 50u)
      << "completions go on while the pipeline takes nothing";
}

// Two playbacks in one enabling, the second after a pause: the recording's
// times only grow, and the second playback's sound starts on its first frame.
TEST(StreamScheduledPlayback, ASecondPlaybackCarriesTheTimelineOn) {
  const SoftCardModeConfig& mode = standardMode("720p50");
  TempFolder folder;
  const std::string path = folder.file("twice.mkv");
  StreamConfigFile config(folder, recorderConfig("720p50", path));
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_NO_FATAL_FAILURE(enable(card, mode));
  std::uint64_t sent = 0, firstSent = 0, missed = 0, firstDropped = 0;
  for (int playback = 0; playback < 2; ++playback) {
    Rescheduler keyer(card, mode, paintNumber);
    ASSERT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(&keyer));
    keyer.preroll(4);
    scheduleTone(card, 0, 2 * 48000);  // each playback's stream time counts from 0
    ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
    std::this_thread::sleep_for(1500ms);
    keyer.keepGoing = false;
    ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, 0));
    const OutputClockStatistics clock = card->statistics().clock;
    sent += clock.framesElapsed - clock.framesMissed;
    missed += clock.framesMissed;
    if (playback == 0) {
      firstSent = sent;
      firstDropped = card->statistics().framesDropped;
    }
    EXPECT_EQ(S_OK, card->SetScheduledFrameCompletionCallback(nullptr));
    // A pause, long enough too for an encoder behind on a loaded machine to
    // take what the pipeline's input holds: the next playback starts on an
    // empty input.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(testsupport::waitFor([&] { return card->statistics().queuedFrames == 0; }, 20s));
  }
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  // A frame number used twice is dropped and counted on its own; an encoder
  // behind drops others.
  EXPECT_EQ(0u, statistics.framesTimeTaken) << "no frame number was used twice";
  EXPECT_EQ(0u, statistics.audioSampleFramesDropped);
  const std::uint64_t dropped = statistics.framesDropped;
  const Decoded decoded = decodeMatroska(path, 0, true);
  ASSERT_EQ("", decoded.error);
  ASSERT_EQ(int(sent - dropped), decoded.videoFrames) << dropped << " dropped";
  ASSERT_GT(sent, firstSent) << "the second playback sent frames";
  // Frame numbers only grow, one for each frame time sent; frame times the
  // clock's thread overslept (under load) are left out of the numbers or the
  // recording, so the last number lies between the frames sent and those
  // with the missed ones (Matroska keeps milliseconds).
  for (std::size_t i = 1; i < decoded.videoPts.size(); ++i)
    ASSERT_GT(frameNumber(mode, decoded.videoPts[i]), frameNumber(mode, decoded.videoPts[i - 1]))
        << "picture " << i << ": the second playback follows the first without a jump back";
  // The last frames' pictures may be among those dropped, never their sound.
  const std::uint64_t last = frameNumber(mode, decoded.lastPts);
  EXPECT_GE(last + 1 + dropped, sent);
  EXPECT_LE(last + 1, sent + missed) << missed << " frame times missed";
  // The sound lasts as the frame times sent do; the second playback's tone
  // starts from its own stream time 0 on its first frame.
  const std::int64_t frames = static_cast<std::int64_t>(decoded.audio.size() / 2);
  EXPECT_GE(double(frames), double(samplesAt(mode, last + 1) - samplesAt(mode, 1)));
  EXPECT_LE(double(frames), double(samplesAt(mode, last + 1 + dropped) + samplesAt(mode, 1)));
  ASSERT_GT(decoded.videoPts.size(), firstSent - firstDropped);
  const std::int64_t second = samplesAt(mode, frameNumber(mode, decoded.videoPts[firstSent - firstDropped]));
  const std::vector<std::int16_t> reference = tone(1000, 8000, 0, 4800);
  ASSERT_GT(frames, second + 4800);
  int mismatches = 0;
  for (std::size_t i = 0; i < reference.size(); ++i)
    if (decoded.audio[std::size_t(second) * 2 + i] != reference[i]) ++mismatches;
  EXPECT_EQ(0, mismatches) << "at sample frame " << second;
}

}  // namespace
