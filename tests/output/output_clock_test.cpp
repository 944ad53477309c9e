// Scheduled playback on the software card's output clock, as the keyer meets
// it: frames shown at the mode's exact rate from a small pool fed from the
// completions, each completion result produced by the scheduling pattern that
// causes it, frames held by reference, and audio on the same timeline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/soft_card.h"
#include "keyer/output/soft_video_frame.h"
#include "tests/output/fed_playback.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Generous: the tests share a loaded machine.
constexpr auto kTimeout = 20s;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  return testsupport::waitFor(done, timeout);
}

// A slow mode for the patterns below (10 frames a second), so that a test
// knows which frame time has passed without racing the clock.
constexpr BMDTimeValue kSlowDuration = 1000;
constexpr BMDTimeScale kSlowScale = 10000;

ComPtr<SoftCard> makeCard(std::vector<SoftCardModeConfig> modes) {
  SoftCardConfig config;
  config.modelName = "Clock Test Card";
  config.internalKeying = config.externalKeying = true;
  config.modes = std::move(modes);
  return ComPtr<SoftCard>::attach(new SoftCard(config));
}

ComPtr<SoftCard> makeSlowCard() {
  SoftCardModeConfig slow;
  slow.name = "slow";
  slow.code = fourcc("slow");
  slow.width = 4;
  slow.height = 2;
  slow.frameDuration = kSlowDuration;
  slow.timeScale = kSlowScale;
  return makeCard({slow});
}

ULONG refCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

struct Completion {
  IDeckLinkVideoFrame* frame;
  BMDOutputFrameCompletionResult result;
  ULONG refsDuringCall;
};

// The keyer's side of the completion callback: notes each completion and
// hands the frame to `onCompleted` (called on the card's thread).
class RecordingCallback : public IDeckLinkVideoOutputCallback {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      completions.push_back({frame, result, refCount(frame)});
    }
    if (onCompleted) onCompleted(frame, result);
    changed.notify_all();
    return S_OK;
  }
  HRESULT ScheduledPlaybackHasStopped() override {
    stops++;
    changed.notify_all();
    return S_OK;
  }
  std::vector<Completion> all() {
    std::lock_guard<std::mutex> guard(lock);
    return completions;
  }
  std::vector<BMDOutputFrameCompletionResult> resultsOf(IDeckLinkVideoFrame* frame) {
    std::vector<BMDOutputFrameCompletionResult> results;
    for (const Completion& c : all())
      if (c.frame == frame) results.push_back(c.result);
    return results;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Completion> completions;
  std::function<void(IDeckLinkVideoFrame*, BMDOutputFrameCompletionResult)> onCompleted;
  std::atomic<int> stops{0};
};

ComPtr<IDeckLinkMutableVideoFrame> makeFrame(SoftCard* card, int width, int height, std::uint8_t fill) {
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  EXPECT_EQ(S_OK, card->CreateVideoFrame(width, height, width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  void* bytes = nullptr;
  frame->GetBytes(&bytes);
  std::memset(bytes, fill, static_cast<std::size_t>(width) * height * 4);
  return frame;
}

TEST(SoftCardClock, FedInTimeEveryFrameTimeShowsANewFrameAtTheExactRate) {
  const char* names[] = {"1080i59.94", "NTSC", "1080p23.98", "1080p50", "1080p60"};
  std::vector<SoftCardModeConfig> modes;
  for (const char* name : names)
    for (const SoftCardModeConfig& m : StandardSoftCardModes())
      if (m.name == name) modes.push_back(m);
  ASSERT_EQ(std::size(names), modes.size());
  ComPtr<SoftCard> card = makeCard(modes);
  for (const SoftCardModeConfig& mode : modes) {
    SCOPED_TRACE(mode.name);
    const testsupport::FedPlaybackResult run = testsupport::FedPlayback::play(card.get(), mode, 2500ms, 8);  // 7 ahead: room for a loaded machine
    EXPECT_EQ(S_OK, run.firstError);
    const OutputClockStatistics& c = run.running;
    const double rate = double(mode.timeScale) / double(mode.frameDuration);
    EXPECT_EQ(c.frameDuration, mode.frameDuration);
    EXPECT_EQ(c.timeScale, mode.timeScale);
    EXPECT_EQ(c.framesDisplayed + c.framesRepeated, c.framesElapsed) << "one picture per frame time";
    // Frame times follow the playback time exactly.
    const BMDTimeValue elapsedTime = c.playbackTime - c.playbackStartTime;
    EXPECT_GE(elapsedTime, BMDTimeValue(c.framesElapsed - 1) * mode.frameDuration);
    EXPECT_LT(elapsedTime, BMDTimeValue(c.framesElapsed + 1) * mode.frameDuration);
    // Against the test's own clock: a whole-millisecond timer would be 4 % off.
    EXPECT_NEAR(double(c.framesElapsed), run.wallSeconds * rate, 0.012 * run.wallSeconds * rate + 2);
    ASSERT_GT(run.paceSeconds, 1.0);
    // Frame times the clock's thread overslept (a stalled machine) leave the
    // screen late; each may cost the pace one frame.
    EXPECT_NEAR(run.paceFrames / run.paceSeconds, rate, 0.012 * rate + double(c.framesMissed) / run.paceSeconds)
        << "frames leave the screen at the rate";
    // A machine stall past a frame time makes the card repeat and then drop
    // or show late; only then may anything but "completed" appear.
    if (c.framesMissed == 0) {
      EXPECT_EQ(0u, c.framesDropped);
      EXPECT_EQ(0u, c.framesDisplayedLate);
      EXPECT_EQ(0u, run.late + run.dropped);
      EXPECT_EQ(0u, c.framesRepeated) << "fed in time, nothing repeats";
      EXPECT_EQ(0, c.lastFrameDrift) << "the last frame showed at its own time";
    } else {
      EXPECT_LE(c.framesDropped + c.framesDisplayedLate, 2 * c.framesMissed);
      std::printf("%s: %llu frame times overslept under load\n", mode.name.c_str(),
                  static_cast<unsigned long long>(c.framesMissed));
    }
    const OutputClockStatistics& f = run.final;
    EXPECT_EQ(f.framesDisplayed + f.framesDropped + f.framesFlushed,
              run.completed + run.late + run.dropped + run.flushed) << "each frame completes once";
    EXPECT_EQ(0u, run.bufferedAfterStop) << "every frame has completed once the stop returns";
    EXPECT_TRUE(run.framesReturned) << "the card holds no frame after the stop";
    EXPECT_EQ(1u, run.stops);
  }
}

struct SlowCardTest : ::testing::Test {
  void SetUp() override {
    card = makeSlowCard();
    card->SetScheduledFrameCompletionCallback(&callback);
    ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("slow"), 0));
    for (int i = 0; i < 4; ++i) frames.push_back(makeFrame(card.get(), 4, 2, std::uint8_t(0x10 * (i + 1))));
  }
  void TearDown() override {
    card->StopScheduledPlayback(0, nullptr, kSlowScale);
    card->DisableVideoOutput();
    card->SetScheduledFrameCompletionCallback(nullptr);
  }
  HRESULT schedule(int frame, BMDTimeValue frameTime) {
    return card->ScheduleVideoFrame(frames[frame].get(), frameTime * kSlowDuration, kSlowDuration, kSlowScale);
  }
  bool elapsed(std::uint64_t frameTimes) {
    return waitFor([&] { return card->videoState().clock.framesElapsed >= frameTimes; });
  }

  ComPtr<SoftCard> card;
  RecordingCallback callback;
  std::vector<ComPtr<IDeckLinkMutableVideoFrame>> frames;
};

TEST_F(SlowCardTest, EachCompletionResultComesFromThePatternThatCausesIt) {
  ASSERT_EQ(S_OK, schedule(0, 0));
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  // Nothing new at frame times 1 to 3: frame 0 repeats.
  ASSERT_TRUE(elapsed(4));
  OutputClockStatistics c = card->videoState().clock;
  EXPECT_EQ(1u, c.framesDisplayed);
  EXPECT_GE(c.framesRepeated, 3u);
  EXPECT_TRUE(callback.all().empty()) << "a frame on air has not completed";

  // Two frames for times that have passed: the newer shows late at the next
  // frame time, the older is dropped, and frame 0 completes as it leaves.
  ASSERT_EQ(S_OK, schedule(1, 1));
  ASSERT_EQ(S_OK, schedule(2, 2));
  ASSERT_TRUE(waitFor([&] { return callback.all().size() >= 2; }));
  EXPECT_EQ(std::vector<BMDOutputFrameCompletionResult>{bmdOutputFrameCompleted}, callback.resultsOf(frames[0].get()));
  EXPECT_EQ(std::vector<BMDOutputFrameCompletionResult>{bmdOutputFrameDropped}, callback.resultsOf(frames[1].get()));
  EXPECT_EQ(frames[2].get(), card->scheduledFrameOnAir().get());
  c = card->videoState().clock;
  EXPECT_EQ(2u, c.framesDisplayed);
  EXPECT_EQ(1u, c.framesDisplayedLate);
  EXPECT_EQ(1u, c.framesDropped);
  EXPECT_LT(c.lastFrameDrift, 0) << "shown after its own time";

  // A frame older than the one on air never goes on air: pictures do not go backwards.
  ASSERT_EQ(S_OK, schedule(1, 0));
  ASSERT_TRUE(waitFor([&] { return callback.resultsOf(frames[1].get()).size() == 2; }));
  EXPECT_EQ(bmdOutputFrameDropped, callback.resultsOf(frames[1].get()).back());
  EXPECT_EQ(frames[2].get(), card->scheduledFrameOnAir().get());

  // A frame far ahead is flushed by the stop; the frame on air leaves with its result.
  ASSERT_EQ(S_OK, schedule(3, 1000));
  std::uint32_t buffered = 0;
  ASSERT_EQ(S_OK, card->GetBufferedVideoFrameCount(&buffered));
  EXPECT_EQ(2u, buffered) << "the frame on air and the one waiting";
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, kSlowScale));
  EXPECT_EQ(std::vector<BMDOutputFrameCompletionResult>{bmdOutputFrameDisplayedLate},
            callback.resultsOf(frames[2].get()));
  EXPECT_EQ(std::vector<BMDOutputFrameCompletionResult>{bmdOutputFrameFlushed}, callback.resultsOf(frames[3].get()));
  EXPECT_EQ(1, callback.stops.load());
  c = card->videoState().clock;
  EXPECT_FALSE(c.running);
  EXPECT_EQ(1u, c.framesFlushed);
  EXPECT_EQ(c.framesDisplayed + c.framesRepeated, c.framesElapsed);
  for (const Completion& done : callback.all()) EXPECT_GE(done.refsDuringCall, 2u) << "held until the call returns";
  for (auto& frame : frames) EXPECT_EQ(1u, refCount(frame.get()));
}

TEST_F(SlowCardTest, FramesAreHeldByReferenceAndTheLastOneStaysOnAirAsACopy) {
  EXPECT_EQ(1u, refCount(frames[0].get()));
  ASSERT_EQ(S_OK, schedule(0, 0));
  EXPECT_EQ(2u, refCount(frames[0].get())) << "the card holds one reference from the schedule";
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  ASSERT_TRUE(waitFor([&] { return card->scheduledFrameOnAir().get() == frames[0].get(); }));
  EXPECT_EQ(std::vector<std::uint8_t>(32, 0x10), card->displayedFrame().pixels);
  // Not a copy: the picture on air is the frame's own memory.
  void* bytes = nullptr;
  frames[0]->GetBytes(&bytes);
  std::memset(bytes, 0x55, 32);
  EXPECT_EQ(std::vector<std::uint8_t>(32, 0x55), card->displayedFrame().pixels);
  EXPECT_EQ(E_ACCESSDENIED, card->DisplayVideoFrameSync(frames[1].get())) << "scheduled frames own the picture";

  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, kSlowScale));
  EXPECT_EQ(1u, refCount(frames[0].get())) << "released at its completion";
  EXPECT_FALSE(card->scheduledFrameOnAir());
  std::memset(bytes, 0x66, 32);
  EXPECT_EQ(std::vector<std::uint8_t>(32, 0x55), card->displayedFrame().pixels) << "the card kept a copy";
  EXPECT_EQ(S_OK, card->DisplayVideoFrameSync(frames[1].get())) << "synchronous display works again";
  EXPECT_EQ(std::vector<std::uint8_t>(32, 0x20), card->displayedFrame().pixels);
}

TEST_F(SlowCardTest, ScheduleRefusesWhatACardWould) {
  ComPtr<IDeckLinkMutableVideoFrame> wrongSize = makeFrame(card.get(), 8, 2, 0);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  const Case cases[] = {
      {"null frame", [&] { return card->ScheduleVideoFrame(nullptr, 0, 1000, kSlowScale); }, E_POINTER},
      {"not the mode's size", [&] { return card->ScheduleVideoFrame(wrongSize.get(), 0, 1000, kSlowScale); },
       E_INVALIDARG},
      {"time scale 0", [&] { return card->ScheduleVideoFrame(frames[0].get(), 0, 1000, 0); }, E_INVALIDARG},
      {"no duration", [&] { return card->ScheduleVideoFrame(frames[0].get(), 0, 0, kSlowScale); }, E_INVALIDARG},
      {"start at another speed", [&] { return card->StartScheduledPlayback(0, kSlowScale, 2.0); }, E_INVALIDARG},
      {"stop at a time without a scale", [&] { return card->StopScheduledPlayback(10, nullptr, 0); }, E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.name;
  EXPECT_EQ(std::size(cases) - 2, card->videoState().refusedSchedules);

  // The card's buffer is finite; the frames it took come back when stopped.
  std::uint32_t taken = 0;
  while (taken < 1000 && schedule(0, 10 + taken) == S_OK) ++taken;
  EXPECT_EQ(OutputClock::kMaxBufferedFrames, taken);
  EXPECT_EQ(E_OUTOFMEMORY, schedule(0, 5000));
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, kSlowScale)) << "not running: the held frames flush";
  EXPECT_EQ(taken, callback.resultsOf(frames[0].get()).size());
  EXPECT_EQ(1u, refCount(frames[0].get()));
  EXPECT_EQ(0, callback.stops.load()) << "no playback ran, so none stopped";

  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  EXPECT_EQ(E_ACCESSDENIED, card->StartScheduledPlayback(0, kSlowScale, 1.0)) << "already running";
  ASSERT_EQ(S_OK, card->DisableVideoOutput()) << "ends the playback";
  EXPECT_FALSE(card->videoState().clock.running);
  EXPECT_EQ(1, callback.stops.load());
  EXPECT_EQ(E_ACCESSDENIED, schedule(0, 0)) << "video output disabled";
  EXPECT_EQ(E_ACCESSDENIED, card->StartScheduledPlayback(0, kSlowScale, 1.0)) << "no output enabled";
}

TEST_F(SlowCardTest, AStopFromInsideACompletionEndsThePlaybackAfterIt) {
  std::atomic<bool> stopped{false};
  callback.onCompleted = [&](IDeckLinkVideoFrame*, BMDOutputFrameCompletionResult) {
    if (!stopped.exchange(true)) {
      EXPECT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, kSlowScale));
      // The clock's own lock is free here.
      EXPECT_TRUE(card->videoState().clock.running) << "the stop completes after the callback";
    }
  };
  ASSERT_EQ(S_OK, schedule(0, 0));
  ASSERT_EQ(S_OK, schedule(1, 1));
  ASSERT_EQ(S_OK, schedule(2, 50));
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  ASSERT_TRUE(waitFor([&] { return callback.stops.load() == 1; }));
  EXPECT_EQ(std::vector<BMDOutputFrameCompletionResult>{bmdOutputFrameFlushed}, callback.resultsOf(frames[2].get()));
  ASSERT_TRUE(waitFor([&] { return !card->videoState().clock.running; }));
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0)) << "a new playback after that stop";
}

// The card drains its audio on its own thread, which runs while an audio callback is set.
class SilentAudio : public IDeckLinkAudioOutputCallback {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT RenderAudioSamples(bool) override { return S_OK; }
};

TEST(SoftCardClock, AudioPlaysOnTheVideoTimeline) {
  ComPtr<SoftCard> card = makeSlowCard();
  RecordingCallback callback;
  SilentAudio audio;
  card->SetScheduledFrameCompletionCallback(&callback);
  card->SetAudioCallback(&audio);
  ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("slow"), 0));
  ASSERT_EQ(S_OK, card->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                          bmdAudioOutputStreamContinuous));
  std::vector<unsigned char> silence(96000 * 4, 0);
  ASSERT_EQ(S_OK, card->ScheduleAudioSamples(silence.data(), 96000, 0, 48000, nullptr));
  ComPtr<IDeckLinkMutableVideoFrame> frame = makeFrame(card.get(), 4, 2, 1);
  ASSERT_EQ(S_OK, card->ScheduleVideoFrame(frame.get(), 0, kSlowDuration, kSlowScale));
  // The start's own time scale is the card's to convert: here milliseconds.
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 1000, 1.0));
  EXPECT_TRUE(card->audioState().playbackRunning);

  // Stopping at a later time: at the first frame time at or after it.
  BMDTimeValue actual = 0;
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(450, &actual, 1000));
  EXPECT_EQ(500, actual);
  ASSERT_TRUE(waitFor([&] { return callback.stops.load() == 1 && !card->audioState().playbackRunning; }));
  OutputClockStatistics c = card->videoState().clock;
  EXPECT_EQ(5u, c.framesElapsed);
  EXPECT_EQ(5 * kSlowDuration, c.playbackTime - c.playbackStartTime);
  EXPECT_EQ(24000u, card->audioState().playedSampleFrames) << "half a second at 48 kHz, to the sample";
  EXPECT_EQ(96000u - 24000u, card->audioState().bufferedSampleFrames);

  // Stopped now, wherever the timeline is: the audio stops at the same time.
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  std::this_thread::sleep_for(330ms);
  const SoftCardAudioState running = card->audioState();
  c = card->videoState().clock;
  EXPECT_TRUE(running.playbackRunning);
  EXPECT_NEAR(double(running.playedSampleFrames) / 48000.0,
              double(c.playbackTime - c.playbackStartTime) / kSlowScale, 0.1);
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, &actual, kSlowScale));
  c = card->videoState().clock;
  EXPECT_EQ(actual, c.playbackTime);
  EXPECT_EQ(std::uint64_t((c.playbackTime - c.playbackStartTime) * 48000 / kSlowScale),
            card->audioState().playedSampleFrames);
  EXPECT_FALSE(card->audioState().playbackRunning);
  card->DisableAudioOutput();
  card->DisableVideoOutput();
  card->SetScheduledFrameCompletionCallback(nullptr);
  card->SetAudioCallback(nullptr);
}

}  // namespace

namespace {

TEST(SoftCardClock, AudioAloneHasATimelineThatVideoTakesOver) {
  ComPtr<SoftCard> card = makeSlowCard();
  SilentAudio audio;
  card->SetAudioCallback(&audio);
  const auto enableAudio = [&] {
    return card->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                   bmdAudioOutputStreamContinuous);
  };
  ASSERT_EQ(S_OK, enableAudio());
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  OutputClockStatistics c = card->videoState().clock;
  EXPECT_TRUE(c.running);
  EXPECT_EQ(0, c.frameDuration) << "a timeline without frames";
  EXPECT_EQ(S_OK, card->DisableVideoOutput()) << "video was not enabled";
  EXPECT_TRUE(card->videoState().clock.running) << "the audio plays on";

  // Enabling video ends the audio's own timeline; the audio prerolls again
  // and the next start carries both.
  ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("slow"), 0));
  EXPECT_FALSE(card->videoState().clock.running);
  EXPECT_FALSE(card->audioState().playbackRunning);
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, kSlowScale, 1.0));
  EXPECT_EQ(kSlowDuration, card->videoState().clock.frameDuration);
  EXPECT_TRUE(card->audioState().playbackRunning);

  // Audio switched off and on while the video runs joins the running timeline.
  ASSERT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_TRUE(card->videoState().clock.running) << "the video plays on";
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(S_OK, enableAudio());
  EXPECT_TRUE(card->audioState().playbackRunning);
  ASSERT_EQ(S_OK, card->StopScheduledPlayback(0, nullptr, kSlowScale));
  const SoftCardAudioState joined = card->audioState();
  c = card->videoState().clock;
  EXPECT_LT(joined.playedSampleFrames, std::uint64_t((c.playbackTime - c.playbackStartTime) * 48000 / kSlowScale))
      << "played from the join, not from the start";
  ASSERT_EQ(S_OK, card->DisableVideoOutput());
  card->DisableAudioOutput();
  card->SetAudioCallback(nullptr);
}

}  // namespace

namespace {

// The clock on its own, as any driver meets it: what its sink is handed.
class RecordingSink : public OutputClockSink {
 public:
  explicit RecordingSink(OutputClock*& clock) : m_clock(clock) {}
  struct Shown {
    IDeckLinkVideoFrame* frame;
    std::uint64_t index;
    BMDTimeValue time;
  };
  void showFrame(IDeckLinkVideoFrame* frame, std::uint64_t index, BMDTimeValue time) override {
    m_clock->statistics();  // the clock's lock is free during the call
    std::lock_guard<std::mutex> guard(lock);
    shown.push_back({frame, index, time});
  }
  void playbackStopped(IDeckLinkVideoFrame* last) override {
    std::lock_guard<std::mutex> guard(lock);
    stoppedWith = last;
    lastRefs = last ? refCount(last) : 0;
    ++stops;
  }
  std::mutex lock;
  std::vector<Shown> shown;
  IDeckLinkVideoFrame* stoppedWith = nullptr;
  ULONG lastRefs = 0;
  int stops = 0;

 private:
  OutputClock*& m_clock;
};

TEST(OutputClock, HandsTheSinkEachFrameTimeInOrderAndStopsAtTheFrameTimeAsked) {
  OutputClock* clockPointer = nullptr;
  RecordingSink sink(clockPointer);
  OutputClock clock(sink);
  clockPointer = &clock;
  RecordingCallback callback;
  clock.setCompletionCallback(&callback);
  EXPECT_EQ(E_POINTER, clock.scheduleFrame(nullptr, 0, 1, 1));
  ComPtr<IDeckLinkVideoFrame> f0 = ComPtr<IDeckLinkVideoFrame>::attach(new SoftVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0));
  EXPECT_EQ(E_ACCESSDENIED, clock.scheduleFrame(f0.get(), 0, 1, 1)) << "no frame rate yet";
  EXPECT_EQ(E_INVALIDARG, clock.setFrameRate(1000, 0));
  ASSERT_EQ(S_OK, clock.setFrameRate(kSlowDuration, kSlowScale));
  std::vector<ComPtr<IDeckLinkVideoFrame>> frames = {std::move(f0)};
  for (int i = 1; i < 3; ++i)
    frames.push_back(ComPtr<IDeckLinkVideoFrame>::attach(new SoftVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0)));
  // Out of order, and in the caller's own time scale (ms): shown in display order.
  ASSERT_EQ(S_OK, clock.scheduleFrame(frames[2].get(), 200, 100, 1000));
  ASSERT_EQ(S_OK, clock.scheduleFrame(frames[0].get(), 0, 100, 1000));
  ASSERT_EQ(S_OK, clock.scheduleFrame(frames[1].get(), 100, 100, 1000));
  EXPECT_EQ(3u, clock.bufferedFrameCount());
  ASSERT_EQ(S_OK, clock.start(0, kSlowScale, 1.0));
  BMDTimeValue actual = 0;
  ASSERT_EQ(S_OK, clock.stop(5 * kSlowDuration, &actual, kSlowScale));
  EXPECT_EQ(5 * kSlowDuration, actual);
  ASSERT_TRUE(waitFor([&] { return callback.stops.load() == 1; }));

  std::lock_guard<std::mutex> guard(sink.lock);
  ASSERT_EQ(5u, sink.shown.size());
  IDeckLinkVideoFrame* const expected[] = {frames[0].get(), frames[1].get(), frames[2].get(), nullptr, nullptr};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], sink.shown[i].frame);
    EXPECT_EQ(i, sink.shown[i].index);
    EXPECT_EQ(BMDTimeValue(i) * kSlowDuration, sink.shown[i].time);
  }
  EXPECT_EQ(1, sink.stops);
  EXPECT_EQ(frames[2].get(), sink.stoppedWith);
  EXPECT_EQ(2u, sink.lastRefs) << "still held while the sink takes its copy";
  const std::vector<Completion> done = callback.all();
  ASSERT_EQ(3u, done.size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].get(), done[i].frame);
    EXPECT_EQ(bmdOutputFrameCompleted, done[i].result);
    EXPECT_EQ(1u, refCount(frames[i].get()));
  }
  const OutputClockStatistics c = clock.statistics();
  EXPECT_EQ(5u, c.framesElapsed);
  EXPECT_EQ(3u, c.framesDisplayed);
  EXPECT_EQ(2u, c.framesRepeated);
  EXPECT_EQ(2u, c.lastFrameIndex);
  EXPECT_EQ(2 * kSlowDuration, c.lastDisplayTime);
  EXPECT_EQ(0, c.lastFrameDrift);
  EXPECT_EQ(5 * kSlowDuration, c.playbackTime);
  clock.setCompletionCallback(nullptr);
}

// A stop and a start from another thread (the card's audio prerolling again)
// both wait for the stopped thread's last callbacks; whichever wakes first
// joins it, and the start then runs a playback of its own.
TEST(OutputClock, AStartWhileAStopWaitsForTheLastCallbacksRunsItsOwnPlayback) {
  class SlowStopSink : public OutputClockSink {
   public:
    void showFrame(IDeckLinkVideoFrame*, std::uint64_t, BMDTimeValue) override {}
    void playbackStopped(IDeckLinkVideoFrame*) override { std::this_thread::sleep_for(20ms); }
  } sink;
  OutputClock clock(sink);
  ASSERT_EQ(S_OK, clock.setFrameRate(kSlowDuration, kSlowScale));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(S_OK, clock.start(0, kSlowScale, 1.0));
    const std::uint64_t starts = clock.statistics().playbackStarts;
    std::atomic<HRESULT> restarted{E_FAIL};
    std::thread starter([&] {
      // Stopped, but the thread is still making its last callbacks.
      while (clock.statistics().running) std::this_thread::yield();
      restarted = clock.start(0, kSlowScale, 1.0);
    });
    EXPECT_EQ(S_OK, clock.stop(0, nullptr, 0));
    starter.join();
    EXPECT_EQ(S_OK, restarted.load());
    EXPECT_EQ(starts + 1, clock.statistics().playbackStarts);
    EXPECT_TRUE(clock.statistics().running);
    EXPECT_EQ(S_OK, clock.stop(0, nullptr, 0));
    EXPECT_FALSE(clock.statistics().running);
  }
}

}  // namespace
