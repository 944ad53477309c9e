// Stream outputs in the keyer's main window: listed after the software card,
// switched to and from while on air as any card is, recordings and an SRT
// feed made through the keyer's own playout, and descriptions that cannot
// work refused in the Error box while the keyer and its other cards go on.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_state.h"
#include "keyer/output/program_audio_capture.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/tone_analysis.h"
#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"
#include "tests/output/stream_output_support.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;

class StreamWindowTest : public CardWindowTest {
 protected:
  void selectFormat(const std::string& format) {
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), format);
    ASSERT_NE(entries.end(), found) << format;
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
  }

  ComPtr<StreamOutputCard> streamCard(const DeviceRecord* record) {
    auto* card = dynamic_cast<StreamOutputCard*>(record->deckLink.get());
    if (card) card->AddRef();
    return ComPtr<StreamOutputCard>::attach(card);
  }

  FakeWebView view{720, 486};
};

// 48 kHz sample frames of frame n of a mode.
std::int64_t samplesAt(const SoftCardModeConfig& mode, std::uint64_t frame) {
  return static_cast<std::int64_t>(frame) * mode.frameDuration * 48000 / mode.timeScale;
}

// A page at the mode's size: an opaque red third on the left, white at half
// alpha in the middle, a transparent third on the right; it plays a 1 kHz tone
// at half of full scale from its start (no user gesture: nobody clicks a page
// on air) and names itself "Tone running" once its sound runs.
std::string keyedTonePage(long width) {
  const std::string third = std::to_string(width / 3);
  return R"html(<!DOCTYPE html>
<html><head><title>Tone</title><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
div { position: absolute; top: 0; height: 100%; width: )html" + third + R"html(px; }
</style></head><body>
<div style="left: 0; background: rgb(255, 0, 0)"></div>
<div style="left: )html" + third + R"html(px; background: rgba(255, 255, 255, 0.5)"></div>
<script>
const context = new AudioContext();
const tone = context.createOscillator();
tone.frequency.value = 1000;
const level = context.createGain();
level.gain.value = 0.5;
tone.connect(level).connect(context.destination);
tone.start();
const named = () => { if (context.state === 'running') document.title = 'Tone running'; };
context.onstatechange = named;
named();
</script>
</body></html>)html";
}

// The longest run of 10 ms pieces of interleaved stereo sound whose left
// channel peaks at `peak` or more.
std::vector<std::int16_t> longestLoudRun(const std::vector<std::int16_t>& samples, double peak) {
  const std::size_t piece = 480 * 2;
  std::size_t bestStart = 0, bestEnd = 0, start = 0;
  for (std::size_t at = 0; at + piece <= samples.size(); at += piece) {
    const std::vector<std::int16_t> block(samples.begin() + std::ptrdiff_t(at),
                                          samples.begin() + std::ptrdiff_t(at + piece));
    if (testsupport::peakOf(testsupport::channel(block, 2, 0)) < peak) {
      start = at + piece;
      continue;
    }
    if (at + piece - start > bestEnd - bestStart) bestStart = start, bestEnd = at + piece;
  }
  return std::vector<std::int16_t>(samples.begin() + std::ptrdiff_t(bestStart),
                                   samples.begin() + std::ptrdiff_t(bestEnd));
}

struct KeyerRecordingCase {
  const char* mode;
  bool interlaced;
  bool topFieldFirst;
};

// The keyer on a sound server of the test's own, so that the page's sound is
// the only one in its program sink.
class StreamKeyerRecording : public StreamWindowTest, public testing::WithParamInterface<KeyerRecordingCase> {
 protected:
  void SetUp() override {
    StreamWindowTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server.running()) << server.failure();
    ASSERT_TRUE(server.addNullSink("desk", "Desk"));
    ASSERT_TRUE(server.pactl({"set-default-sink", "desk"}));
  }

  testsupport::PrivatePulseServer server;
  testsupport::HttpServer http;
};

// Ten seconds recorded through the keyer's own path (the controller's start,
// its playout worker and the card's clock) in FFV1 and PCM, of a real page in
// the web engine: the frame count of the exact rate, the field order, a keyed
// pixel at key level 128 over the blue background, and the page's tone, which
// went from the engine into the keyer's program sink, through its capture
// into the card's audio stream and the pipeline's audio source.
TEST_P(StreamKeyerRecording, TenSecondsOfAPageAndItsToneThroughTheKeyer) {
  const KeyerRecordingCase& c = GetParam();
  const SoftCardModeConfig& mode = streamtest::standardMode(c.mode);
  streamtest::TempFolder folder;
  const std::string path = folder.file("program.mkv");
  streamtest::StreamConfigFile streams(
      folder, std::string(R"({"outputs": [{"name": "Recorder", "modes": [")") + c.mode +
                  R"("], "background": "#0000FF", "queueFrames": 16, "pipeline": )" +
                  streamtest::jsonText("video. ! queue ! avenc_ffv1 threads=0 slices=4 ! mux. audio. ! queue ! "
                                       "audio/x-raw ! mux. matroskamux name=mux ! filesink location=" + path) +
                  "}]}");
  openWith(R"({"cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}]})");
  ASSERT_TRUE(dlg->m_pProgramAudio && dlg->m_pProgramAudio->waitUntilRecording(30000ms));
  ASSERT_EQ(2u, dlg->m_deviceRecords.size());
  ComPtr<StreamOutputCard> stream = streamCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(stream);
  dlg->m_cmbCards->set_active(1);
  selectFormat(c.mode);
  http.addPage("/page.html", keyedTonePage(mode.width));
  dlg->m_editUrl->set_text(http.url("/page.html"));
  ASSERT_EQ(internalKeying, dlg->State().keyingMode);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  dlg->m_sldKeyLevel->set_value(128);
  ASSERT_EQ(128, stream->keyer().level);

  // The recording runs twelve seconds, and six more after the page's sound
  // started (the engine's start-up takes seconds on a loaded machine), so the
  // first ten are never at its end (which a slow encoder may not finish).
  const std::uint64_t framesPerSecond = (mode.timeScale + mode.frameDuration - 1) / mode.frameDuration;
  std::uint64_t toneFrame = 0;
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const std::uint64_t elapsed = stream->statistics().clock.framesElapsed;
        if (toneFrame == 0 && dlg->m_strPageTitle == "Tone running") toneFrame = elapsed + 1;
        return toneFrame > 0 && elapsed >= std::max(12 * framesPerSecond, toneFrame + 6 * framesPerSecond);
      },
      120000ms))
      << "the card's clock runs while the keyer plays; the page says: " << dlg->m_strPageTitle;
  // The clock's counts are those of the playback that runs; the card's own
  // are kept after the stop.
  const OutputClockStatistics clock = stream->statistics().clock;
  dlg->StopOutput();
  const StreamOutputStatistics statistics = stream->statistics();
  EXPECT_FALSE(statistics.enabled);

  // The last picture, seconds after the page showed and its sound started.
  const streamtest::Decoded decoded = streamtest::decodeMatroska(path, -1, true);
  ASSERT_EQ("", decoded.error);
  // Every picture sits on its frame time n × frameDuration (Matroska keeps
  // milliseconds), in order. Frame times the clock's thread overslept and
  // frames the encoder could not take on a loaded machine are not in the
  // recording: they are counted, and the frames of the first ten seconds are
  // the exact rate's, less those.
  ASSERT_FALSE(decoded.videoPts.empty());
  EXPECT_EQ(0u, decoded.firstPts);
  const auto frameNumber = [&](GstClockTime pts) {
    return gst_util_uint64_scale_round(pts, mode.timeScale, GST_SECOND * mode.frameDuration);
  };
  std::uint64_t lastNumber = 0;
  for (std::size_t i = 0; i < decoded.videoPts.size(); ++i) {
    const GstClockTime pts = decoded.videoPts[i];
    const guint64 n = frameNumber(pts);
    const GstClockTime due = gst_util_uint64_scale_round(n, GST_SECOND * mode.frameDuration, mode.timeScale);
    ASSERT_NEAR(double(due), double(pts), double(GST_MSECOND)) << "picture " << i;
    if (i > 0) {
      ASSERT_GT(n, lastNumber) << "picture " << i;
    }
    lastNumber = n;
  }
  const std::uint64_t lost = statistics.framesDropped + clock.framesMissed;
  EXPECT_LE(lastNumber + 1 - decoded.videoPts.size(), lost) << "every frame time missing from the recording is counted";
  const double exact = 10.0 * double(mode.timeScale) / double(mode.frameDuration);
  int firstTen = 0;
  for (GstClockTime pts : decoded.videoPts)
    if (pts < 10 * GST_SECOND) ++firstTen;
  EXPECT_LE(firstTen, exact + 1.0) << "frames of 10 s at " << c.mode;
  EXPECT_GE(firstTen + double(lost), exact - 1.0) << "frames of 10 s at " << c.mode << "; dropped "
                                                  << statistics.framesDropped << ", missed " << clock.framesMissed;
  streamtest::expectFieldOrder(decoded, c.interlaced, c.topFieldFirst);

  // out = fill × 128/255 + blue × (1 − alpha × 128/255), to a level of rounding.
  ASSERT_EQ(mode.width, decoded.width);
  ASSERT_FALSE(decoded.picture.empty());
  const int third = static_cast<int>(mode.width / 3);
  struct Expected {
    int x;
    int b, g, r;
  } expected[] = {{third / 2, 127, 0, 128}, {third + third / 2, 255, 64, 64}, {2 * third + third / 2, 255, 0, 0}};
  for (const Expected& e : expected) {
    const std::uint8_t* p = decoded.pixel(e.x, static_cast<int>(mode.height / 2));
    EXPECT_NEAR(e.b, p[0], 2) << "x " << e.x;
    EXPECT_NEAR(e.g, p[1], 2) << "x " << e.x;
    EXPECT_NEAR(e.r, p[2], 2) << "x " << e.x;
  }

  // The sound lasts as the pictures' frame times do and holds the page's tone
  // at its frequency and level, on both channels: a second of it at least
  // without a break (on a loaded machine the capture may come short now and
  // then; on a quiet one the tone runs from its start to the end).
  // The muxer holds the sound back while the encoder starts (seconds in an
  // instrumented build), and the pipeline's input has room for it all.
  EXPECT_EQ(0u, decoded.firstAudioPts);
  EXPECT_EQ(0u, statistics.audioSampleFramesDropped) << statistics.audioBuffersDropped << " sound buffers dropped";
  EXPECT_NEAR(double(samplesAt(mode, lastNumber + 1)), double(decoded.audio.size() / 2), double(samplesAt(mode, 2)));
  const double pagePeak = 0.5 * 32768;
  const std::vector<std::int16_t> tone = longestLoudRun(decoded.audio, pagePeak / 2);
  ASSERT_GE(tone.size(), 48000u * 2) << "sample frames of tone in one run: " << tone.size() / 2 << " of "
                                     << decoded.audio.size() / 2;
  const std::vector<std::int16_t> last(tone.end() - 48000 * 2, tone.end());
  for (std::size_t channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel);
    const std::vector<double> x = testsupport::channel(last, 2, channel);
    EXPECT_NEAR(1000, testsupport::toneFrequency(x, 48000), 1000 * 0.01);
    EXPECT_NEAR(0, testsupport::decibels(testsupport::rmsOf(x) / (pagePeak / std::sqrt(2.0))), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamKeyerRecording,
                         testing::Values(KeyerRecordingCase{"1080i50", true, true},
                                         KeyerRecordingCase{"720p59.94", false, false}),
                         [](const testing::TestParamInfo<KeyerRecordingCase>& info) {
                           return streamtest::modeTestName(info.param.mode);
                         });

// The SRT program through the keyer: a receiver that calls in on loopback
// decodes five seconds of H.264 video and AAC audio from the MPEG-TS. The
// keyer is on air before the receiver calls, as on a real program feed: a key
// frame each second lets a receiver that joins late start decoding.
TEST_F(StreamWindowTest, AnSrtReceiverGetsTheKeyersProgram) {
  const int port = streamtest::freeUdpPort();
  streamtest::TempFolder folder;
  streamtest::StreamConfigFile streams(
      folder, std::string(R"({"outputs": [{"name": "SRT Program", "modes": ["720p50"], "pipeline": )") +
                  streamtest::jsonText("video. ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 ! "
                                       "mux. audio. ! audioconvert ! avenc_aac ! mux. mpegtsmux name=mux ! "
                                       "srtsink uri=srt://127.0.0.1:" + std::to_string(port) +
                                       "?mode=listener wait-for-connection=false") +
                  "}]}");
  openWith(R"({"cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}]})");
  ASSERT_EQ(2u, dlg->m_deviceRecords.size());
  ComPtr<StreamOutputCard> stream = streamCard(dlg->m_deviceRecords[1].get());
  dlg->m_cmbCards->set_active(1);
  selectFormat("720p50");
  FakeWebView page(1280, 720);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  page.install(*dlg);
  // The listener is there once the pipeline plays, from its first frame.
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const StreamOutputStatistics s = stream->statistics();
        return s.framesDisplayed + s.framesLate >= 5;
      },
      20000ms));

  streamtest::SrtReceiver receiver(port);
  ASSERT_TRUE(receiver.started());
  EXPECT_TRUE(testsupport::pumpUntil([&] { return receiver.poll(5 * 50); }, 40000ms)) << "calls " << receiver.calls;
  const StreamOutputStatistics statistics = stream->statistics();
  dlg->StopOutput();
  EXPECT_GE(receiver.videoFrames, 5 * 50) << "decoded pictures";
  EXPECT_GE(receiver.lastVideo - receiver.firstVideo, 5 * GST_SECOND);
  EXPECT_GE(receiver.audioFrames, 5u * 48000) << "decoded sample frames";
  EXPECT_GT(statistics.clock.framesElapsed, 5u * 50) << "the card's clock paced the feed";
}

// A description with a syntax error and one naming a missing element: each
// start shows the Error box with GStreamer's words, the keyer keeps running,
// and the software card and a good stream output still play.
TEST_F(StreamWindowTest, BadDescriptionsShowGStreamersMessageAndTheOtherCardsStillWork) {
  streamtest::TempFolder folder;
  streamtest::StreamConfigFile streams(folder, R"({"outputs": [
      {"name": "Syntax", "modes": ["NTSC"], "pipeline": "video. ! ! fakesink"},
      {"name": "Missing", "modes": ["NTSC"], "pipeline": "video. ! nosuchelementkorvane ! fakesink"},
      {"name": "Good", "modes": ["NTSC"], "pipeline": "video. ! fakesink audio. ! fakesink"}]})");
  openWith(R"({"cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}]})");
  EXPECT_EQ((std::vector<std::string>{"Software Card 1", "Syntax", "Missing", "Good"}), listEntries(dlg->m_cmbCards));
  ASSERT_EQ(4u, dlg->m_deviceRecords.size());
  struct Case {
    int card;
    const char* words;
  } cases[] = {{1, "syntax error"}, {2, "nosuchelementkorvane"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    boxes.clear();
    dlg->m_cmbCards->set_active(c.card);
    selectFormat("NTSC");
    dlg->StartOutput();
    EXPECT_FALSE(dlg->m_bOutputRunning);
    const auto shown = boxes.boxes();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Error", shown[0].caption);
    const std::string head = "Unable to Enable Video Output\n";
    EXPECT_EQ(0u, shown[0].text.find(head)) << shown[0].text;
    EXPECT_NE(std::string::npos, shown[0].text.find(c.words, head.size())) << shown[0].text;
    EXPECT_FALSE(streamCard(dlg->m_deviceRecords[c.card].get())->statistics().enabled) << "nothing left running";
  }
  boxes.clear();

  // The software card plays.
  dlg->m_cmbCards->set_active(0);
  ComPtr<SoftCard> soft = softCard(dlg->m_deviceRecords[0].get());
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return soft->videoState().framesDisplayed >= 5; }, 20000ms));
  // And so does the good stream output.
  dlg->m_cmbCards->set_active(3);
  ComPtr<StreamOutputCard> good = streamCard(dlg->m_deviceRecords[3].get());
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << good->lastError();
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const StreamOutputStatistics s = good->statistics();
        return s.framesDisplayed + s.framesLate >= 10;
      },
      20000ms));
  dlg->StopOutput();
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(StreamWindowTest, SwitchingBetweenTheSoftwareCardAndAStreamOutputOnAir) {
  streamtest::TempFolder folder;
  const std::string path = folder.file("program.mkv");
  streamtest::StreamConfigFile streams(
      folder, R"({"outputs": [{"name": "Stream Program", "modes": ["NTSC"], "pipeline": )" +
                  streamtest::jsonText("video. ! avenc_ffv1 ! mux. audio. ! audioconvert ! audio/x-raw ! mux. "
                                       "matroskamux name=mux ! filesink location=" + path) +
                  "}]}");
  openWith(R"({"cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}]})");
  EXPECT_EQ((std::vector<std::string>{"Software Card 1", "Stream Program"}), listEntries(dlg->m_cmbCards));
  ASSERT_EQ(2u, dlg->m_deviceRecords.size());
  ComPtr<SoftCard> soft = softCard(dlg->m_deviceRecords[0].get());
  ComPtr<StreamOutputCard> stream = streamCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(soft && stream);
  EXPECT_EQ(3, dlg->m_deviceRecords[1]->keyingCaps) << "internal and external keying";

  // On air on the software card.
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return soft->videoState().framesDisplayed >= 3; }, 20000ms));

  // To the stream output: the card change stops the output, the operator starts it again.
  dlg->m_cmbCards->set_active(1);
  EXPECT_EQ(dlg->m_deviceRecords[1].get(), dlg->m_pCurrentDevice);
  EXPECT_FALSE(dlg->m_bOutputRunning);
  EXPECT_FALSE(soft->videoState().enabled);
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  EXPECT_TRUE(stream->statistics().enabled);
  view.install(*dlg);
  // Ten frames taken by the pipeline, not just handed to its input: a
  // pipeline still starting (its encoder opening, slow in an instrumented
  // build) holds them at its input, and a stop with that input full ends it
  // as it is, before its muxer wrote anything.
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const StreamOutputStatistics s = stream->statistics();
        return s.framesDisplayed + s.framesLate >= 10 + s.queuedFrames;
      },
      20000ms));

  // And back: the stream output stops and its recording is complete.
  dlg->m_cmbCards->set_active(0);
  EXPECT_EQ(dlg->m_deviceRecords[0].get(), dlg->m_pCurrentDevice);
  EXPECT_FALSE(stream->statistics().enabled);
  const streamtest::Decoded decoded = streamtest::decodeMatroska(path, 0, true);
  EXPECT_EQ("", decoded.error);
  EXPECT_GE(decoded.videoFrames, 10);
  EXPECT_GT(decoded.audio.size(), 0u) << "the card's audio stream, silence or not";
  // NTSC goes out as fields, lower field first.
  streamtest::expectFieldOrder(decoded, true, false);
}

// Each card is checked against its own driver: a software card driver of a
// version the rule does not accept asks once for both its cards, and No
// leaves them out while the stream outputs beside them are listed; a driver
// without a version leaves its cards out without a word.
TEST_F(StreamWindowTest, EachCardIsCheckedAgainstItsOwnDriversVersion) {
  streamtest::TempFolder folder;
  streamtest::StreamConfigFile streams(
      folder, R"({"outputs": [{"name": "Stream Program", "modes": ["NTSC"], "pipeline": "video. ! fakesink"}]})");
  const std::string softCards =
      R"("cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}, {"modelName": "Software Card 2", "modes": ["NTSC"]}]})";

  boxes.answerNext(platform::IDNO);
  openWith(R"({"driverVersion": "8.0.0.0", )" + softCards);
  auto shown = boxes.boxes();
  ASSERT_EQ(1u, shown.size()) << "one question for the driver, not one per card";
  EXPECT_EQ("Warning", shown[0].caption);
  EXPECT_NE(std::string::npos, shown[0].text.find("Detected version is 8.0.0.0.")) << shown[0].text;
  EXPECT_EQ((std::vector<std::string>{"Stream Program"}), listEntries(dlg->m_cmbCards));
  close();
  boxes.clear();

  boxes.answerNext(platform::IDYES);
  openWith(R"({"driverVersion": "8.0.0.0", )" + softCards);
  EXPECT_EQ(1u, boxes.boxes().size());
  EXPECT_EQ((std::vector<std::string>{"Software Card 1", "Software Card 2", "Stream Program"}),
            listEntries(dlg->m_cmbCards));
  close();
  boxes.clear();

  openWith(R"({"driverVersion": null, )" + softCards);
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_EQ((std::vector<std::string>{"Stream Program"}), listEntries(dlg->m_cmbCards));
}

}  // namespace
