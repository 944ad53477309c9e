// The software card's audio stream as the keyer's audio callback meets it:
// the card's thread, the preroll and playback calls, the accepted blocks and
// the guarantee that no call runs after DisableAudioOutput has returned.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/soft_card.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Generous: the tests run four at a time on a small machine.
constexpr auto kTimeout = 10s;

// Hides the shared helper's name behind a default limit, so the tests pass only their condition.
// The qualified call below is needed: an unqualified one would find this function and recurse.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  return testsupport::waitFor(done, timeout);
}

// Each text in failSteps names a step that the card is told to refuse; the default is a card on
// which nothing is set to fail. Tests build a fresh card for each case, because enabling,
// scheduling and the counters all leave state behind.
ComPtr<SoftCard> makeCard(std::vector<std::string> failSteps = {}) {
  SoftCardConfig config;
  config.modelName = "Audio Test Card";
  config.internalKeying = config.externalKeying = true;
  config.modes = StandardSoftCardModes();
  config.failSteps.insert(failSteps.begin(), failSteps.end());
  return ComPtr<SoftCard>::attach(new SoftCard(config));
}

// Counts calls as the keyer's callback would see them; `body` runs inside each call.
// Like the keyer's own callback it does no counting, so it must outlive the card
// that holds it: each test declares it before its card.
class RecordingCallback : public IDeckLinkAudioOutputCallback {
 public:
  // No other interface is offered, and the out pointer is left untouched, so a caller must go by
  // the result code.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // The counter rises before body runs, so body sees its own call counted: in the third preroll
  // call prerollCalls already reads 3.
  HRESULT RenderAudioSamples(bool preroll) override {
    // Set before body and cleared after it, so a test that reads inside once a stop has returned
    // learns whether a call was still under way.
    inside = true;
    (preroll ? prerollCalls : playbackCalls)++;
    // Tests that only count calls leave body empty, and calling an empty std::function would
    // throw.
    if (body) body(preroll);
    inside = false;
    return S_OK;
  }

  // Not guarded by a lock. Set it before the card can start calling, as the tests here do, since
  // the card's thread reads it in each call.
  std::function<void(bool)> body;
  // The counters and the flag are atomic because the card's thread writes them while the test's
  // thread polls them.
  std::atomic<int> prerollCalls{0};
  std::atomic<int> playbackCalls{0};
  std::atomic<bool> inside{false};
};

// The format most tests share. A sample frame is 2 channels of 2 bytes, hence the factor 4 in the
// buffer sizes below.
HRESULT enableStandard(SoftCard* card) {
  return card->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                 bmdAudioOutputStreamContinuous);
}

TEST(SoftCardAudio, PrerollUntilPlaybackStartsThenPlaybackCalls) {
  // Either order of enabling and setting the callback starts the card's calls.
  for (bool callbackFirst : {true, false}) {
    SCOPED_TRACE(callbackFirst ? "callback first" : "enable first");
    RecordingCallback callback;
    ComPtr<SoftCard> card = makeCard();
    // 480 sample frames of 4 bytes are 1920 bytes, or 10 ms at 48 kHz.
    std::vector<unsigned char> silence(480 * 4, 0);
    // Starts at -1 so that the 0 expected later proves two things: playback was started from the
    // callback, and no playback call had come before it.
    std::atomic<int> playbackCallsAtStart{-1};
    callback.body = [&](bool preroll) {
      card->ScheduleAudioSamples(silence.data(), 480, 0, 48000, nullptr);
      // Start on the third preroll call, so several preroll calls come first.
      if (preroll && callback.prerollCalls == 3) {
        // Read before the start call; read afterwards, the count could no longer show that preroll
        // came first.
        playbackCallsAtStart = callback.playbackCalls.load();
        EXPECT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
      }
    };
    if (callbackFirst) card->SetAudioCallback(&callback);
    ASSERT_EQ(S_OK, enableStandard(card.get()));
    if (!callbackFirst) card->SetAudioCallback(&callback);

    // Five playback calls on top of the three preroll calls give the total of at least 8 checked
    // below.
    ASSERT_TRUE(waitFor([&] { return callback.playbackCalls >= 5; }));
    EXPECT_EQ(0, playbackCallsAtStart.load());
    EXPECT_EQ(3, callback.prerollCalls.load());  // none after playback started

    // A copy taken while the card is still running, so totals that keep growing are compared with
    // a lower bound or with each other, not with a fixed number.
    const SoftCardAudioState state = card->audioState();
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.threadRunning);
    EXPECT_TRUE(state.playbackRunning);
    EXPECT_EQ(1u, state.playbackStarts);
    EXPECT_EQ(0, state.playbackStartTime);
    EXPECT_EQ(100, state.playbackTimeScale);
    EXPECT_DOUBLE_EQ(1.0, state.playbackSpeed);
    EXPECT_EQ(bmdAudioSampleRate48kHz, state.sampleRate);
    EXPECT_EQ(bmdAudioSampleType16bitInteger, state.sampleType);
    EXPECT_EQ(2u, state.channelCount);
    EXPECT_EQ(bmdAudioOutputStreamContinuous, state.streamType);
    EXPECT_GE(state.prerollCalls + state.playbackCalls, 8u);
    // Holds however many blocks have gone in, because each one has 480 frames: 8 blocks make 3840.
    EXPECT_EQ(state.scheduledBlocks * 480, state.scheduledSampleFrames);
    // Ends the calls while silence and playbackCallsAtStart still exist. Both are declared after
    // the card, so they are destroyed before it, and body uses them.
    ASSERT_EQ(S_OK, card->DisableAudioOutput());
  }
}

TEST(SoftCardAudio, NoCallsWithoutBothCallbackAndEnabledOutput) {
  RecordingCallback callback;
  ComPtr<SoftCard> card = makeCard();
  // Enabled without a callback, then a callback without enabled output.
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  // Long enough for about five 10 ms periods, so a thread started by mistake would show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(card->audioState().threadRunning);
  // Disabled before the callback is set, so the card never has both at once.
  ASSERT_EQ(S_OK, card->DisableAudioOutput());
  card->SetAudioCallback(&callback);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(0, callback.prerollCalls + callback.playbackCalls);
  EXPECT_FALSE(card->audioState().threadRunning);
}

TEST(SoftCardAudio, NoCallAfterDisableOrCallbackRemovalReturns) {
  // The callback lingers in each call, so a stop that did not wait would be caught.
  for (bool removeCallback : {false, true}) {
    SCOPED_TRACE(removeCallback ? "callback removed" : "output disabled");
    RecordingCallback callback;
    ComPtr<SoftCard> card = makeCard();
    // With 5 ms spent in each call, the stop below is likely to arrive in the middle of one.
    callback.body = [](bool) { std::this_thread::sleep_for(5ms); };
    card->SetAudioCallback(&callback);
    ASSERT_EQ(S_OK, enableStandard(card.get()));
    // Waits for two calls so that the stop meets a stream that is really running, not one still
    // starting.
    ASSERT_TRUE(waitFor([&] { return callback.prerollCalls >= 2; }));
    if (removeCallback) card->SetAudioCallback(nullptr); else card->DisableAudioOutput();
    EXPECT_FALSE(callback.inside.load());
    // Taken straight after the stop returned; a call made later would raise the sum during the 50
    // ms that follow.
    const int calls = callback.prerollCalls + callback.playbackCalls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, callback.prerollCalls + callback.playbackCalls);
    EXPECT_FALSE(card->audioState().threadRunning);
  }
}

TEST(SoftCardAudio, DisableFromInsideTheCallbackEndsTheCalls) {
  RecordingCallback callback;
  ComPtr<SoftCard> card = makeCard();
  std::atomic<bool> disabled{false};
  callback.body = [&](bool) {
    // exchange returns the old value, so only the first call disables the output and later calls
    // do nothing.
    if (!disabled.exchange(true)) {
      // This runs on the thread that makes the calls, so the card must not wait here for the
      // current call to end: it would wait for itself.
      EXPECT_EQ(S_OK, card->DisableAudioOutput());
    }
  };
  card->SetAudioCallback(&callback);
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  // disabled turns true before DisableAudioOutput is even entered, so the flag alone is not
  // enough; inside turning false shows that the call has finished.
  ASSERT_TRUE(waitFor([&] { return disabled.load() && !callback.inside; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(1, callback.prerollCalls + callback.playbackCalls);
  EXPECT_FALSE(card->audioState().enabled);
  // The card takes the stream again afterwards.
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  // The count carries on from the single call above, so 2 means one new call. disabled is still
  // true, so body leaves the output on this time.
  ASSERT_TRUE(waitFor([&] { return callback.prerollCalls >= 2; }));
  card->DisableAudioOutput();
}

TEST(SoftCardAudio, EnableAcceptsTheCardsFormatsOnly) {
  struct Case {
    const char* name;
    BMDAudioSampleRate rate;
    BMDAudioSampleType type;
    std::uint32_t channels;
    BMDAudioOutputStreamType stream;
    bool failStep;
    HRESULT expected;
  };
  const Case cases[] = {
      {"48 kHz 16-bit stereo continuous", 48000, 16, 2, 0, false, S_OK},
      {"32-bit, 8 channels", 48000, 32, 8, 0, false, S_OK},
      {"16 channels, timestamped", 48000, 16, 16, 2, false, S_OK},
      {"44.1 kHz", 44100, 16, 2, 0, false, E_INVALIDARG},
      {"24-bit", 48000, 24, 2, 0, false, E_INVALIDARG},
      {"mono", 48000, 16, 1, 0, false, E_INVALIDARG},
      {"unknown stream type", 48000, 16, 2, 3, false, E_INVALIDARG},
      {"configured to fail", 48000, 16, 2, 0, true, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A card of its own for each case, since an output that is already enabled refuses a second
    // enabling whatever the format.
    ComPtr<SoftCard> card = c.failStep ? makeCard({SoftCardStep::kEnableAudioOutput}) : makeCard();
    EXPECT_EQ(c.expected, card->EnableAudioOutput(c.rate, c.type, c.channels, c.stream));
    EXPECT_EQ(c.expected == S_OK, card->audioState().enabled);
  }
  ComPtr<SoftCard> card = makeCard();
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  EXPECT_EQ(E_ACCESSDENIED, enableStandard(card.get())) << "enabled twice";
}

TEST(SoftCardAudio, ScheduleAcceptsBlocksOfEnabledOutputUpToTwoSeconds) {
  // Sized for the largest case, 96001 frames, although that one is expected to be refused: the
  // limit is 2 × 48000 = 96000.
  std::vector<unsigned char> buffer(96001 * 4, 0);
  struct Case {
    const char* name;
    bool enabled;
    bool nullBuffer;
    std::uint32_t frames;
    HRESULT expected;
  };
  const Case cases[] = {
      {"one block", true, false, 480, S_OK},
      {"empty block", true, false, 0, S_OK},
      {"two seconds", true, false, 96000, S_OK},
      {"over two seconds", true, false, 96001, E_INVALIDARG},
      {"null buffer", true, true, 480, E_POINTER},
      {"output disabled", false, false, 480, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<SoftCard> card = makeCard();
    if (c.enabled) {
      ASSERT_EQ(S_OK, enableStandard(card.get()));
    }
    // A value that no case expects, so a refused call passes only if it writes 0 itself.
    std::uint32_t written = 12345;
    EXPECT_EQ(c.expected, card->ScheduleAudioSamples(c.nullBuffer ? nullptr : buffer.data(), c.frames, 960, 48000,
                                                      &written));
    const SoftCardAudioState state = card->audioState();
    const bool accepted = c.expected == S_OK;
    EXPECT_EQ(accepted ? c.frames : 0u, written);
    // The empty block counts as accepted too: one block more, but 0 sample frames.
    EXPECT_EQ(accepted ? 1u : 0u, state.scheduledBlocks);
    EXPECT_EQ(accepted ? c.frames : 0u, state.scheduledSampleFrames);
    EXPECT_EQ(accepted ? 0u : 1u, state.refusedBlocks);
    EXPECT_EQ(accepted ? 960 : 0, state.lastStreamTime);
    EXPECT_EQ(accepted ? 48000 : 0, state.lastTimeScale);
  }
}

TEST(SoftCardAudio, PlaybackDrainsTheBufferAtTheCardsClock) {
  RecordingCallback callback;  // schedules nothing: the buffer must run dry
  ComPtr<SoftCard> card = makeCard();
  std::vector<unsigned char> buffer(4800 * 4, 0);
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  EXPECT_EQ(E_INVALIDARG, card->StartScheduledPlayback(0, 0, 1.0)) << "time scale 0";
  ASSERT_EQ(S_OK, card->ScheduleAudioSamples(buffer.data(), 4800, 0, 48000, nullptr));
  EXPECT_EQ(4800u, card->audioState().bufferedSampleFrames);
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  EXPECT_EQ(E_ACCESSDENIED, card->StartScheduledPlayback(0, 100, 1.0)) << "already running";
  // Set only once playback runs, so the calls begin as playback calls and no preroll call is
  // expected.
  card->SetAudioCallback(&callback);
  // 4800 sample frames last 100 ms at 48 kHz.
  ASSERT_TRUE(waitFor([&] { return card->audioState().underrunPeriods > 0; }));
  EXPECT_EQ(0u, card->audioState().bufferedSampleFrames);
  EXPECT_GT(callback.playbackCalls.load(), 0);
  EXPECT_EQ(0, callback.prerollCalls.load());
  card->DisableAudioOutput();
  EXPECT_FALSE(card->audioState().playbackRunning);
  EXPECT_EQ(E_ACCESSDENIED, card->StartScheduledPlayback(0, 100, 1.0)) << "audio output disabled";
}

TEST(SoftCardAudio, TheBufferedSampleFrameCountFollowsTheClockBetweenTheCardsCalls) {
  ComPtr<SoftCard> card = makeCard();
  std::vector<unsigned char> buffer(48000 * 4, 0);
  std::uint32_t buffered = 1;
  EXPECT_EQ(E_POINTER, card->GetBufferedAudioSampleFrameCount(nullptr));
  ASSERT_EQ(S_OK, card->GetBufferedAudioSampleFrameCount(&buffered));
  EXPECT_EQ(0u, buffered) << "disabled";
  ASSERT_EQ(S_OK, enableStandard(card.get()));
  ASSERT_EQ(S_OK, card->ScheduleAudioSamples(buffer.data(), 48000, 0, 48000, nullptr));
  ASSERT_EQ(S_OK, card->GetBufferedAudioSampleFrameCount(&buffered));
  EXPECT_EQ(48000u, buffered) << "nothing plays before the start";
  // Taken before the start call, so the measured time is never shorter than the time played.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(S_OK, card->StartScheduledPlayback(0, 100, 1.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Asked without a callback running: the count is as of now, not of the
  // last 10 ms period.
  ASSERT_EQ(S_OK, card->GetBufferedAudioSampleFrameCount(&buffered));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // At least 0.3 s has been played, which is 14400 frames, so no more than 33600 remain; one
  // period of 480 is allowed on top.
  EXPECT_LE(double(buffered), 48000 - 0.3 * 48000 + 480);
  // The lower limit uses the measured time, since a busy machine may sleep longer: after 0.35 s,
  // 48000 - 16800 - 480 = 30720.
  EXPECT_GE(double(buffered), 48000 - elapsed * 48000 - 480);
  card->DisableAudioOutput();
  ASSERT_EQ(S_OK, card->GetBufferedAudioSampleFrameCount(&buffered));
  EXPECT_EQ(0u, buffered) << "disabling drops the buffer";
}

}  // namespace
