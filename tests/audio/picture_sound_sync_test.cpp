// A sound and the picture that a page shows at the same page time leave the
// card together: a page that flashes white and beeps at the same page time
// once a second, on the software card; the first white field of each flash
// (its display time on the card's timeline) against the start of its beep in
// the card's audio recording (whose sample n plays at n / 48000 s of the same
// timeline), over 10 flashes, within one field (20 ms at 50 Hz).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio/recording_card_fixture.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr int kFlashes = 10;
// Flashes left out while the page's sound starts and the capture's fill settles.
constexpr int kSettlingFlashes = 12;
constexpr double kFieldSeconds = 0.020;  // one field at 50 Hz

// Black, and for the first 200 ms of every second of the page's time white
// with a 100 ms 1 kHz beep that starts with it.
constexpr char kFlashPage[] = R"(<!DOCTYPE html>
<html><head><title>Flash</title></head><body style="margin:0">
<div id="f" style="position:fixed;left:0;top:0;right:0;bottom:0;background:black"></div>
<script>
const context = new AudioContext();
const flash = document.getElementById('f');
let last = -1;
function beep() {
  const tone = context.createOscillator();
  const level = context.createGain();
  tone.frequency.value = 1000;
  level.gain.value = 0.5;
  tone.connect(level).connect(context.destination);
  tone.start();
  tone.stop(context.currentTime + 0.1);
}
function frame(t) {
  const second = Math.floor(t / 1000);
  const lit = t - second * 1000 < 200;
  flash.style.background = lit ? 'white' : 'black';
  if (lit && second !== last) { last = second; beep(); }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>
</body></html>)";

// Watches the frames the card's clock puts on air and keeps the display
// time, in seconds of the timeline, of each first white field after black.
// The fields' colours are read on the card's clock thread as each frame goes
// on air (the keyer rewrites a frame once it has left the air, so it may not
// be read later); this thread pairs them with the frame's display time.
class FlashWatcher {
 public:
  explicit FlashWatcher(ComPtr<SoftCard> card) : m_card(std::move(card)) {
    m_card->watchFrames([this](IDeckLinkVideoFrame* frame, std::uint64_t index) {
      void* bytes = nullptr;
      if (!frame || FAILED(frame->GetBytes(&bytes)) || !bytes) return;
      // PAL is upper field first: the frame's even lines leave at its display
      // time, its odd lines half a frame later.
      const std::size_t upper = std::size_t(frame->GetHeight() / 2) & ~std::size_t(1);
      const Fields fields{frame, index, {whiteAt(frame, bytes, upper), whiteAt(frame, bytes, upper + 1)}};
      std::lock_guard<std::mutex> guard(m_lock);
      m_onAir = fields;
    });
    m_thread = std::thread([this] { run(); });
  }
  ~FlashWatcher() {
    m_card->watchFrames({});
    m_stop = true;
    m_thread.join();
  }
  std::vector<double> flashes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flashes;
  }
  bool sawScheduledFrames() const { return m_scheduled; }

 private:
  static constexpr int kBlackFields = 10;

  // The fields of the frame that went on air last, as they were then.
  struct Fields {
    IDeckLinkVideoFrame* frame = nullptr;  // only compared, never read here
    std::uint64_t index = 0;               // the frame time it went on air at
    bool white[2] = {false, false};
  };

  void run() {
    int blackFields = 0;
    while (!m_stop) {
      const OutputClockStatistics before = m_card->videoState().clock;
      ComPtr<IDeckLinkVideoFrame> frame = m_card->scheduledFrameOnAir();
      const OutputClockStatistics after = m_card->videoState().clock;
      Fields fields;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        fields = m_onAir;
      }
      // The frame, its fields and its display time belong together only when
      // no other came between.
      if (frame && frame.get() == fields.frame && fields.index == after.lastFrameIndex &&
          before.lastFrameIndex == after.lastFrameIndex && after.timeScale > 0) {
        m_scheduled = true;
        // A flash may begin with either field. A flash counts after a black
        // stretch of at least kBlackFields (the page is black for 800 ms
        // between flashes).
        const double shown = double(after.lastDisplayTime - after.playbackStartTime) / double(after.timeScale);
        const double halfFrame = double(after.frameDuration) / double(after.timeScale) / 2;
        for (std::size_t field = 0; field < 2; ++field) {
          if (!fields.white[field]) {
            ++blackFields;
            continue;
          }
          if (blackFields >= kBlackFields) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_flashes.push_back(shown + double(field) * halfFrame);
          }
          blackFields = 0;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  static bool whiteAt(IDeckLinkVideoFrame* frame, void* bytes, std::size_t line) {
    const auto* pixel = static_cast<const std::uint8_t*>(bytes) + line * std::size_t(frame->GetRowBytes()) +
                        std::size_t(frame->GetWidth() / 2) * 4;
    return pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200;
  }

  ComPtr<SoftCard> m_card;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_scheduled{false};
  std::mutex m_lock;  // m_flashes and m_onAir
  std::vector<double> m_flashes;
  Fields m_onAir;
  std::thread m_thread;
};

// The start of each beep in the recording, in seconds: the first loud sample
// after at least half a second of quiet.
std::vector<double> beepStarts(const std::vector<std::int16_t>& samples) {
  std::vector<double> starts;
  std::size_t quiet = 0;
  for (std::size_t n = 0; n < samples.size() / 2; ++n) {
    if (std::abs(samples[n * 2]) > 1000) {
      if (quiet >= 24000) starts.push_back(double(n) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return starts;
}

class PictureSoundSyncTest : public RecordingCardTest {
 protected:
  void SetUp() override {
    RecordingCardTest::SetUp();
    if (IsSkipped()) return;
    addSinks({{"desk", "Desk"}}, "desk");
  }
};

TEST_F(PictureSoundSyncTest, TheFirstWhiteFieldAndTheStartOfTheBeepLeaveTheCardWithinOneField) {
  CHalvornDlg& w = open();
  ComPtr<SoftCard> air = airCard();
  ASSERT_TRUE(air);
  FlashWatcher watcher(air);
  play(w, kFlashPage);
  ASSERT_TRUE(w.m_bOutputRunning);
  if (!pumpUntil([&] { return watcher.sawScheduledFrames(); }, 15000ms))
    GTEST_SKIP() << "the output shows its frames at once, not on the card's timeline";
  // The settling flashes, then the flashes measured.
  EXPECT_TRUE(pumpUntil([&] { return watcher.flashes().size() >= kSettlingFlashes + kFlashes + 2; }, 90000ms));
  pumpFor(500ms);
  const std::vector<double> flashes = watcher.flashes();
  const std::vector<double> beeps = beepStarts(recorded());
  ASSERT_GE(beeps.size(), 2u);
  // Each flash with the beep nearest to it.
  int measured = 0;
  for (std::size_t i = kSettlingFlashes; i < flashes.size() && measured < kFlashes; ++i) {
    double best = 1e9;
    for (double b : beeps)
      if (std::fabs(b - flashes[i]) < std::fabs(best)) best = b - flashes[i];
    if (std::fabs(best) > 0.5) continue;  // that beep is not in the recording yet
    ++measured;
    std::printf("flash %d at %.3f s: beep %+.1f ms\n", measured, flashes[i], best * 1000);
    EXPECT_LE(std::fabs(best), kFieldSeconds) << "flash at " << flashes[i] << " s";
  }
  EXPECT_EQ(measured, kFlashes);
  // The figures the card's audio thread keeps, read once it has stopped.
  w.StopOutput();
  const ProgramAudioFigures f = w.m_pProgramAudio->figures();
  std::printf("capture %lld us modelled, %.0f us measured (%u card calls), players %lld us, audio lead %u sample "
              "frames, alignments %llu, capture underruns %llu\n",
              static_cast<long long>(w.m_pProgramAudio->latency().count()), w.m_dAudioCaptureDelayUs,
              w.m_nAudioDelaySamples, static_cast<long long>(f.playersLatencyUs), w.m_nAudioLeadFrames,
              static_cast<unsigned long long>(w.m_nAudioAlignments.load()), static_cast<unsigned long long>(f.underruns));
}

}  // namespace
