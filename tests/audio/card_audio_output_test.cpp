// The card's audio stream as output starts and stops in the main window, on
// the software card: the card's output interface is watched through a
// recorder that passes every call on and notes the ones that matter here.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Puts a forwarding recorder between the window's card record and the software card, then starts
// and stops the output twice and compares what was noted with the card's own state. The calls that
// switch video and audio on or off are noted by name before they are passed on, audio blocks by
// stream time once the card has taken them. Blocks may arrive on the card's thread while the test
// reads, so one lock guards both lists and readers get copies.
class RecordingOutput final : public IDeckLinkOutput {
 public:
  // Puts the recorder in the slot's place; the slot's card stays behind it.
  void wrap(ComPtr<IDeckLinkOutput>& slot) {
    // The card's output is kept here before the slot is overwritten, so it stays referenced and
    // the forwarded calls have a target.
    m_inner = slot;
    slot = ComPtr<IDeckLinkOutput>::attach(this);
  }
  std::vector<std::string> switches() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_switches;
  }
  std::vector<BMDTimeValue> acceptedStreamTimes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_streamTimes;
  }
  // Called before each run so that its order and times are judged alone.
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_switches.clear();
    m_streamTimes.clear();
  }

  HRESULT EnableVideoOutput(BMDDisplayMode mode, BMDVideoOutputFlags flags) override {
    // Noted before the call is passed on, so the list shows the order of the calls whatever they
    // return.
    note("EnableVideoOutput");
    return m_inner->EnableVideoOutput(mode, flags);
  }
  HRESULT DisableVideoOutput() override {
    note("DisableVideoOutput");
    return m_inner->DisableVideoOutput();
  }
  HRESULT EnableAudioOutput(BMDAudioSampleRate rate, BMDAudioSampleType type, std::uint32_t channels,
                            BMDAudioOutputStreamType stream) override {
    note("EnableAudioOutput");
    return m_inner->EnableAudioOutput(rate, type, channels, stream);
  }
  HRESULT DisableAudioOutput() override {
    note("DisableAudioOutput");
    return m_inner->DisableAudioOutput();
  }
  HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t frames, BMDTimeValue streamTime, BMDTimeScale scale,
                               std::uint32_t* written) override {
    // The card is called without the lock held, so the recorder never blocks its readers while the
    // card works. A refused block is left out, because it is offered again at the same time and
    // would otherwise appear twice.
    const HRESULT result = m_inner->ScheduleAudioSamples(buffer, frames, streamTime, scale, written);
    std::lock_guard<std::mutex> guard(m_lock);
    if (SUCCEEDED(result)) m_streamTimes.push_back(streamTime);
    return result;
  }

  // The query is answered by the card itself, so calls through a pointer obtained this way bypass
  // the recorder.
  HRESULT QueryInterface(REFIID iid, void** object) override { return m_inner->QueryInterface(iid, object); }
  ULONG AddRef() override { return 1; }  // lives in the test; the card behind it is counted by m_inner
  ULONG Release() override { return 1; }
  HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) override {
    return m_inner->GetDisplayModeIterator(iterator);
  }
  HRESULT CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat format, BMDFrameFlags flags,
                           IDeckLinkMutableVideoFrame** frame) override {
    return m_inner->CreateVideoFrame(width, height, rowBytes, format, flags, frame);
  }
  HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) override { return m_inner->DisplayVideoFrameSync(frame); }
  HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) override {
    return m_inner->SetScheduledFrameCompletionCallback(callback);
  }
  HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback* callback) override {
    return m_inner->SetAudioCallback(callback);
  }
  HRESULT StartScheduledPlayback(BMDTimeValue start, BMDTimeScale scale, double speed) override {
    return m_inner->StartScheduledPlayback(start, scale, speed);
  }
  HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue time, BMDTimeValue duration,
                             BMDTimeScale scale) override {
    return m_inner->ScheduleVideoFrame(frame, time, duration, scale);
  }
  HRESULT StopScheduledPlayback(BMDTimeValue at, BMDTimeValue* actual, BMDTimeScale scale) override {
    return m_inner->StopScheduledPlayback(at, actual, scale);
  }
  HRESULT GetBufferedVideoFrameCount(std::uint32_t* count) override { return m_inner->GetBufferedVideoFrameCount(count); }
  HRESULT GetScheduledStreamTime(BMDTimeScale scale, BMDTimeValue* time, double* speed) override {
    return m_inner->GetScheduledStreamTime(scale, time, speed);
  }

 private:
  // Takes the lock itself and so must not be called with it held, as std::mutex is not recursive.
  void note(const char* call) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_switches.push_back(call);
  }

  ComPtr<IDeckLinkOutput> m_inner;
  std::mutex m_lock;
  std::vector<std::string> m_switches;
  std::vector<BMDTimeValue> m_streamTimes;
};

class CardAudioOutputTest : public CardWindowTest {
 protected:
  RecordingOutput recorder;  // outlives the window, whose card record points at it
};

TEST_F(CardAudioOutputTest, EachRunCarriesAnAudioStreamFromTimeZeroAndStopsItBeforeTheVideo) {
  CHalvornDlg& w = openWith(std::nullopt);
  ASSERT_TRUE(w.m_pCurrentDevice);
  ComPtr<SoftCard> card = softCard(w.m_pCurrentDevice);
  ASSERT_TRUE(card);
  // Must come before StartOutput, or the enabling calls would be missing from the list.
  recorder.wrap(w.m_pCurrentDevice->output);

  // Two runs, as a format change stops and starts the output.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    recorder.clear();
    w.StartOutput();
    ASSERT_TRUE(w.m_bOutputRunning);
    SoftCardAudioState s = card->audioState();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.sampleRate, 48000u);
    EXPECT_EQ(s.sampleType, 16u);
    EXPECT_EQ(s.channelCount, 2u);
    EXPECT_EQ(s.streamType, bmdAudioOutputStreamContinuous);
    // Ten blocks of 480 sample frames are 4800 frames, or 100 ms of sound at 48 kHz.
    EXPECT_TRUE(testsupport::pumpUntil([&] { return recorder.acceptedStreamTimes().size() >= 10; }, 20000ms));

    w.StopOutput();
    // The state is a copy, so it is read again to see what the stop changed.
    s = card->audioState();
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.threadRunning);
    // The match is exact: a repeated or missing switch fails as well as a wrong order.
    EXPECT_THAT(recorder.switches(),
                ElementsAre("EnableVideoOutput", "EnableAudioOutput", "DisableAudioOutput", "DisableVideoOutput"));

    // One block after the other from time 0, 480 sample frames each.
    const std::vector<BMDTimeValue> times = recorder.acceptedStreamTimes();
    std::vector<BMDTimeValue> expected;
    // Block 2, for example, must start at 960. A gap, a repeated time or a second run that went on
    // from the first one's times would differ from this list.
    for (std::size_t i = 0; i < times.size(); ++i) expected.push_back(BMDTimeValue(i) * 480);
    EXPECT_EQ(times, expected);
    // The counter has to start again at 0 with each run, or the second run would show the blocks
    // of both.
    EXPECT_EQ(w.m_nAudioBlockCounter.load(), times.size());

    // Nothing is scheduled once the output has stopped.
    testsupport::pumpFor(50ms);
    EXPECT_EQ(recorder.acceptedStreamTimes().size(), times.size());
  }
}

}  // namespace
