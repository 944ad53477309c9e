// The card's embedded audio stream as the controller feeds it: the software
// card's own thread calls the controller's audio callback, and a scripted card
// shows what happens to blocks the card refuses.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/soft_card.h"

namespace {

using namespace std::chrono_literals;

// The block schedule the controller uses: whole blocks of 480 sample frames
// (10 ms at 48 kHz), stream times in sample frames.
constexpr std::uint32_t kBlockFrames = 480;
// With the scale equal to the sample rate, one tick is one sample frame, so block n starts at
// exactly n * 480.
constexpr BMDTimeScale kStreamTimeScale = 48000;

// Polls the condition on the calling thread, with 5 ms of sleep between tries. The condition is
// tested before the clock, so one that already holds gives true even with a timeout of zero.
template <class F>
bool waitFor(F&& done, std::chrono::milliseconds timeout = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A card output that takes or refuses each block as scripted and records the calls.
class ScriptedAudioOutput final : public IDeckLinkOutput {
 public:
  // One call as it was received. Only the presence of a buffer is kept, not its address, so
  // expected blocks can be written as plain values.
  struct Block {
    std::uint32_t frames;
    BMDTimeValue streamTime;
    BMDTimeScale timeScale;
    bool hadBuffer;
    bool operator==(const Block&) const = default;
  };
  std::vector<bool> accept;  // per call; taken when the script has run out
  std::vector<Block> blocks;
  int playbackStarts = 0;

  HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t frames, BMDTimeValue streamTime, BMDTimeScale timeScale,
                               std::uint32_t* written) override {
    // The number of blocks noted so far is this call's index in the script, so it is read before
    // the call is added. With a script of {true, false}, the second call finds 1 and is refused,
    // while the third finds 2, past the end, and is taken.
    const bool take = blocks.size() >= accept.size() || accept[blocks.size()];
    blocks.push_back({frames, streamTime, timeScale, buffer != nullptr});
    if (written) return E_INVALIDARG;  // the controller never asks for the count
    return take ? S_OK : E_FAIL;
  }
  HRESULT StartScheduledPlayback(BMDTimeValue start, BMDTimeScale scale, double speed) override {
    // A start with other values is still answered S_OK but not counted, so it shows up as a
    // missing start.
    if (start == 0 && scale == 100 && speed == 1.0) ++playbackStarts;
    return S_OK;
  }
  HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame*, BMDTimeValue, BMDTimeValue, BMDTimeScale) override { return E_NOTIMPL; }
  HRESULT StopScheduledPlayback(BMDTimeValue, BMDTimeValue*, BMDTimeScale) override { return E_NOTIMPL; }
  HRESULT GetBufferedVideoFrameCount(std::uint32_t*) override { return E_NOTIMPL; }

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The fixed count never leads to a deletion; the object is a fixture member and goes when the
  // fixture does.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator**) override { return E_NOTIMPL; }
  HRESULT EnableVideoOutput(BMDDisplayMode, BMDVideoOutputFlags) override { return E_NOTIMPL; }
  HRESULT DisableVideoOutput() override { return E_NOTIMPL; }
  HRESULT CreateVideoFrame(int, int, int, BMDPixelFormat, BMDFrameFlags, IDeckLinkMutableVideoFrame**) override {
    return E_NOTIMPL;
  }
  HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame*) override { return E_NOTIMPL; }
  HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback*) override { return E_NOTIMPL; }
  HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback*) override { return E_NOTIMPL; }
  HRESULT EnableAudioOutput(BMDAudioSampleRate, BMDAudioSampleType, std::uint32_t, BMDAudioOutputStreamType) override {
    return E_NOTIMPL;
  }
  HRESULT DisableAudioOutput() override { return E_NOTIMPL; }
};

// Runs the controller's audio callback on a dialog object. SetUp only fills the audio buffer; each
// test puts an output into the record and makes the record current itself.
class CardAudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg = std::make_unique<CHalvornDlg>(cmd);
    dlg->InitAudioBuffer();
  }
  // Members are destroyed in reverse order, the record before the dialog, so the dialog's pointer
  // to it is cleared first. This also runs when an ASSERT has ended the test early.
  void TearDown() override { dlg->m_pCurrentDevice = nullptr; }

  CCustomCommandLineInfo cmd;
  std::unique_ptr<CHalvornDlg> dlg;
  ScriptedAudioOutput scripted;  // outlives the record that points at it
  DeviceRecord record;
};

TEST_F(CardAudioStreamTest, EveryCallOfTheCardSchedulesTheNextSilentBlockAndTheFirstStartsPlayback) {
  SoftCardConfig config;
  config.modelName = "Audio Card";
  auto card = ComPtr<SoftCard>::attach(new SoftCard(config));
  ASSERT_EQ(card->QueryInterface(IID_IDeckLinkOutput, record.output.putVoid()), S_OK);
  dlg->m_pCurrentDevice = &record;

  IDeckLinkOutput* output = record.output.get();
  // Set before the audio is enabled, so that it is in place for the card's first call, the
  // preroll.
  ASSERT_EQ(output->SetAudioCallback(dlg.get()), S_OK);
  ASSERT_EQ(output->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2,
                                      bmdAudioOutputStreamContinuous), S_OK);
  EXPECT_TRUE(waitFor([&] { return card->audioState().playbackCalls >= 20; }));
  ASSERT_EQ(output->DisableAudioOutput(), S_OK);  // no call runs after it
  output->SetAudioCallback(nullptr);

  // With the audio off the counts stand still and can be compared with each other exactly.
  const SoftCardAudioState s = card->audioState();
  EXPECT_EQ(s.prerollCalls, 1u);
  EXPECT_EQ(s.playbackStarts, 1u);
  EXPECT_EQ(s.playbackStartTime, 0);
  EXPECT_EQ(s.playbackTimeScale, 100);
  EXPECT_EQ(s.playbackSpeed, 1.0);
  // Each call must lead to exactly one block. One preroll and 20 playback calls, for instance,
  // make 21 blocks, 10080 sample frames, and a last block at time 9600.
  EXPECT_EQ(s.scheduledBlocks, s.prerollCalls + s.playbackCalls);
  EXPECT_EQ(s.refusedBlocks, 0u);
  EXPECT_EQ(dlg->m_nAudioBlockCounter.load(), s.scheduledBlocks);
  EXPECT_EQ(s.scheduledSampleFrames, s.scheduledBlocks * kBlockFrames);
  EXPECT_EQ(s.lastStreamTime, BMDTimeValue(s.scheduledBlocks - 1) * kBlockFrames);
  EXPECT_EQ(s.lastTimeScale, kStreamTimeScale);

  // The card refuses blocks once its audio is off; they are not counted.
  const std::uint32_t counter = dlg->m_nAudioBlockCounter.load();
  EXPECT_EQ(dlg->RenderAudioSamples(false), S_OK);
  EXPECT_EQ(dlg->m_nAudioBlockCounter.load(), counter);
  EXPECT_EQ(card->audioState().refusedBlocks, 1u);

  // Two seconds of silence, never written.
  EXPECT_EQ(dlg->m_audioBuffer.size(), 384000u);
  // The 384000 bytes are 2 seconds of 48000 frames at 4 bytes each, two channels of 16 bits.
  EXPECT_TRUE(std::all_of(dlg->m_audioBuffer.begin(), dlg->m_audioBuffer.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(CardAudioStreamTest, ARefusedBlockIsOfferedAgainAtTheSameStreamTime) {
  ScriptedAudioOutput& output = scripted;
  record.output = ComPtr<IDeckLinkOutput>::attach(&output);  // not counted: the fake answers 1
  dlg->m_pCurrentDevice = &record;
  output.accept = {true, false, false, true, true};
  const bool preroll[] = {true, true, false, false, false};
  // The stream time follows the count of accepted blocks. Call 1 is taken at 0, calls 2 and 3 are
  // refused at 480 and leave the count at 1, call 4 is taken at 480 and call 5 at 960, which makes
  // five offers but a count of 3.
  for (bool p : preroll) EXPECT_EQ(dlg->RenderAudioSamples(p), S_OK);

  using Block = ScriptedAudioOutput::Block;
  EXPECT_THAT(output.blocks, ::testing::ElementsAre(Block{480, 0, 48000, true}, Block{480, 480, 48000, true},
                                                    Block{480, 480, 48000, true}, Block{480, 480, 48000, true},
                                                    Block{480, 960, 48000, true}));
  EXPECT_EQ(dlg->m_nAudioBlockCounter.load(), 3u);
  EXPECT_EQ(output.playbackStarts, 2);  // once per preroll call, whatever became of the block
}

// The scripted output sits in the record in both cases, so a block scheduled in spite of the
// missing part would be noted.
TEST_F(CardAudioStreamTest, WithoutACardOrABufferNothingIsScheduled) {
  ScriptedAudioOutput& output = scripted;
  record.output = ComPtr<IDeckLinkOutput>::attach(&output);
  const struct {
    const char* name;
    bool card;
    bool buffer;
  } cases[] = {{"no current card", false, true}, {"no buffer", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dlg->m_pCurrentDevice = c.card ? &record : nullptr;
    // The buffer is not filled again between cases, so this case has to come last; otherwise the
    // case without a card would lack both.
    if (!c.buffer) dlg->m_audioBuffer.clear();
    // Having nothing to schedule is answered with S_OK, not with an error.
    EXPECT_EQ(dlg->RenderAudioSamples(false), S_OK);
    EXPECT_TRUE(output.blocks.empty());
    EXPECT_EQ(dlg->m_nAudioBlockCounter.load(), 0u);
  }
}

}  // namespace
