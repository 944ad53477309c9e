// Stream outputs in the keyer's main window: listed after the software card,
// switched to and from while on air as any card is, recordings and an SRT
// feed made through the keyer's own playout, and descriptions that cannot
// work refused in the Error box while the keyer and its other cards go on.

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"
#include "tests/output/stream_output_support.h"
#include "keyer/app/keyer_state.h"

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

// The keyer's audio blocks are 480 sample frames read from the start of its
// buffer; a 1 kHz tone has a whole number of periods in one, so a buffer that
// starts with one block of it plays a continuous tone. The program sound
// capture (the page's sound, covered by tests/audio) is set aside, so the
// keyer schedules that buffer on the card as it does without one.
void feedTone(CHalvornDlg& dlg) {
  if (dlg.m_pProgramAudio) dlg.m_pProgramAudio->stop();
  dlg.m_pProgramAudio.reset();
  const std::vector<std::int16_t> block = streamtest::tone(1000, 8000, 0, 480);
  std::memcpy(dlg.m_audioBuffer.data(), block.data(), block.size() * sizeof(std::int16_t));
}

// Of the 10 ms pieces of [from, to), how many are the 1 kHz tone exactly (in any phase).
int tonePieces(const std::vector<std::int16_t>& audio, std::int64_t from, std::int64_t to, int* pieces) {
  const std::vector<std::int16_t> reference = streamtest::tone(1000, 8000, 0, 48 * 2);
  int matching = 0;
  *pieces = 0;
  for (std::int64_t at = from; at + 480 <= to && std::size_t(at + 480) * 2 <= audio.size(); at += 480) {
    ++*pieces;
    for (int phase = 0; phase < 48; ++phase) {
      bool same = true;
      for (int i = 0; i < 480 && same; ++i) same = audio[std::size_t(at + i) * 2] == reference[((i + phase) % 48) * 2];
      if (same) {
        ++matching;
        break;
      }
    }
  }
  return matching;
}

struct KeyerRecordingCase {
  const char* mode;
  bool interlaced;
  bool topFieldFirst;
};

class StreamKeyerRecording : public StreamWindowTest, public testing::WithParamInterface<KeyerRecordingCase> {};

// Ten seconds recorded through the keyer's own path (the controller's start,
// its playout worker and the card's clock) in FFV1 and PCM: the frame count of
// the exact rate, the field order, a keyed pixel at key level 128 over the
// blue background, and the tone the keyer's audio stream carried (fed into
// the keyer's own audio buffer, in place of the page's sound).
TEST_P(StreamKeyerRecording, TenSecondsThroughTheKeyer) {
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
  ASSERT_EQ(2u, dlg->m_deviceRecords.size());
  ComPtr<StreamOutputCard> stream = streamCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(stream);
  dlg->m_cmbCards->set_active(1);
  selectFormat(c.mode);
  feedTone(*dlg);
  FakeWebView page(static_cast<int>(mode.width), static_cast<int>(mode.height));
  // Left: opaque red; middle: white at half alpha (premultiplied); right: transparent.
  const int third = static_cast<int>(mode.width / 3);
  page.paint = [&](std::vector<std::uint8_t>& pixels) {
    for (long y = 0; y < mode.height; ++y)
      for (int x = 0; x < mode.width; ++x) {
        std::uint8_t* p = &pixels[(std::size_t(y) * mode.width + x) * 4];
        const std::uint8_t value[3][4] = {{0, 0, 255, 255}, {128, 128, 128, 128}, {0, 0, 0, 0}};
        std::copy_n(value[std::min(x / third, 2)], 4, p);
      }
  };
  ASSERT_EQ(internalKeying, dlg->m_nKeyingMode);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  page.install(*dlg);
  dlg->m_sldKeyLevel->set_value(128);
  ASSERT_EQ(128, stream->keyer().level);
  const std::uint64_t tenSeconds = 10 * mode.timeScale / mode.frameDuration + 1;
  ASSERT_TRUE(testsupport::pumpUntil([&] { return stream->statistics().clock.framesElapsed >= tenSeconds + 5; }, 60000ms))
      << "the card's clock runs while the keyer plays";
  dlg->StopOutput();
  const StreamOutputStatistics statistics = stream->statistics();
  EXPECT_FALSE(statistics.enabled);
  EXPECT_EQ(0u, statistics.framesDropped);

  const streamtest::Decoded decoded = streamtest::decodeMatroska(path, static_cast<int>(tenSeconds / 2), true);
  ASSERT_EQ("", decoded.error);
  // Frames of the first ten seconds; frame times the clock's thread overslept
  // on a loaded machine are not in the recording and are counted apart.
  const double exact = 10.0 * double(mode.timeScale) / double(mode.frameDuration);
  int firstTen = 0;
  for (GstClockTime pts : decoded.videoPts)
    if (pts < 10 * GST_SECOND) ++firstTen;
  EXPECT_NEAR(exact, firstTen, 1.0 + double(statistics.clock.framesMissed)) << "frames of 10 s at " << c.mode;
  EXPECT_EQ(0u, decoded.firstPts);
  for (std::size_t i = 1; i < decoded.videoPts.size(); ++i)
    ASSERT_LT(decoded.videoPts[i - 1], decoded.videoPts[i]) << "picture " << i;
  if (c.interlaced) {
    EXPECT_EQ(GST_VIDEO_INTERLACE_MODE_INTERLEAVED, decoded.interlaceMode) << decoded.videoCaps;
    EXPECT_EQ(decoded.videoFrames, decoded.interlacedBuffers);
  } else {
    EXPECT_EQ(GST_VIDEO_INTERLACE_MODE_PROGRESSIVE, decoded.interlaceMode) << decoded.videoCaps;
    EXPECT_EQ(0, decoded.interlacedBuffers);
  }
  EXPECT_EQ(c.topFieldFirst ? decoded.videoFrames : 0, decoded.topFieldFirstBuffers);

  // out = fill × 128/255 + blue × (1 − alpha × 128/255), to a level of rounding.
  ASSERT_EQ(mode.width, decoded.width);
  ASSERT_FALSE(decoded.picture.empty());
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

  // The sound lasts as the pictures do and is the keyer's tone.
  EXPECT_EQ(0u, decoded.firstAudioPts);
  EXPECT_NEAR(double(samplesAt(mode, decoded.videoFrames)), double(decoded.audio.size() / 2), double(samplesAt(mode, 2)));
  int pieces = 0;
  const int tone = tonePieces(decoded.audio, 48000, 9 * 48000, &pieces);
  EXPECT_GT(pieces, 700);
  // The keyer's audio stream is one 10 ms block ahead of the card's clock; on
  // a loaded machine its blocks can come after their time, and the card counts
  // those. Every piece that is not the tone is accounted for by them.
  const auto latePieces = static_cast<int>((statistics.audioSampleFramesLate + 479) / 480);
  EXPECT_GE(tone + latePieces, pieces * 9 / 10)
      << "10 ms pieces of the tone between 1 s and 9 s: " << tone << " of " << pieces << ", " << latePieces
      << " pieces' worth scheduled too late; clock frame times missed " << statistics.clock.framesMissed;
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
  feedTone(*dlg);
  FakeWebView page(1280, 720);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  page.install(*dlg);

  streamtest::SrtReceiver receiver(port);
  ASSERT_TRUE(receiver.started());
  EXPECT_TRUE(testsupport::pumpUntil([&] { return receiver.poll(5 * 50); }, 40000ms));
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
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const StreamOutputStatistics s = stream->statistics();
        return s.framesDisplayed + s.framesLate >= 10;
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
  EXPECT_EQ(decoded.videoFrames, decoded.interlacedBuffers) << "NTSC goes out as fields";
  EXPECT_EQ(0, decoded.topFieldFirstBuffers) << "lower field first";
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
