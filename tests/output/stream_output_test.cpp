// The stream output driver on real GStreamer pipelines: recordings decoded
// back, an SRT receiver on loopback, descriptions that cannot work, and the
// driver's place in the registry beside the software card.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/card_drivers.h"
#include "keyer/output/card_registry.h"
#include "keyer/output/driver_version.h"
#include "keyer/output/stream_output_audio_queue.h"
#include "keyer/output/stream_output_config.h"
#include "keyer/output/stream_output_gst.h"
#include "tests/output/stream_output_support.h"

namespace {

using namespace streamtest;
using namespace std::chrono_literals;

// Returns an owning reference to the asked interface, or an empty pointer when the object does not
// offer it. The reset on failure means a caller can test the result alone, as the ASSERT_TRUE on
// the ICardErrorInfo does.
template <class T>
ComPtr<T> query(IUnknown* object, REFIID iid) {
  ComPtr<T> result;
  if (FAILED(object->QueryInterface(iid, result.putVoid()))) result.reset();
  return result;
}

// Waits (bounded) until the card's input queue has room, so that a test that
// needs every frame recorded feeds no faster than the encoder takes them.
void waitForRoom(StreamOutputCard* card, unsigned queueFrames) {
  // The wait is at most 2000 × 5 ms, about ten seconds, and then returns without a failure of its
  // own; a stuck pipeline shows up later as dropped frames. With queueFrames 8 it holds back while
  // seven or more frames are queued and goes on at six.
  for (int i = 0; i < 2000 && card->statistics().queuedFrames + 1 >= queueFrames; ++i) std::this_thread::sleep_for(5ms);
}

// First audio sample frame of video frame `frame`, rounded down. It is computed from the frame
// number rather than summed, so the rounding does not build up: at 59.94 frames a second a frame
// lasts 800.8 sample frames, and frames 0 to 5 start at 0, 800, 1601, 2402, 3203 and 4004.
std::int64_t audioPosition(const SoftCardModeConfig& mode, std::uint64_t frame) {
  // Multiplying before the one division keeps the fraction until the end; dividing 48000 by the
  // time scale first would lose it.
  return static_cast<std::int64_t>(frame) * mode.frameDuration * 48000 / mode.timeScale;
}

// Plays `frames` frames of the frame on the card, each with its part of a
// 1 kHz tone scheduled first (stream times in sample frames).
void playFrames(StreamOutputCard* card, IDeckLinkVideoFrame* frame, const SoftCardModeConfig& mode, int frames,
                unsigned queueFrames, bool withTone) {
  // An ASSERT here leaves this helper but not the test that called it, which goes on with fewer
  // frames played; the caller's own checks on statistics and frame counts then fail too.
  for (int n = 0; n < frames; ++n) {
    if (withTone) {
      const std::int64_t start = audioPosition(mode, n);
      // The length is the distance to the next frame's start, so neighbouring blocks touch without
      // gap or overlap even where their sizes differ, 800 and then 801 at 59.94 frames a second.
      const auto count = static_cast<std::uint32_t>(audioPosition(mode, n + 1) - start);
      std::vector<std::int16_t> samples = tone(1000, 8000, start, count);
      // The stream time is counted in units of 1/48000 s, so the sample position serves as the
      // time unchanged.
      ASSERT_EQ(S_OK, card->ScheduleAudioSamples(samples.data(), count, start, 48000, nullptr));
    }
    // Waiting comes after the audio and before the picture: the sound of a frame is already with
    // the card when its picture enters the queue, and the picture finds a free place instead of
    // being dropped.
    waitForRoom(card, queueFrames);
    ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame));
  }
}

// Enables the card's video at the mode and its audio stream, and makes a frame of the mode.
void enableWithSound(StreamOutputCard* card, const SoftCardModeConfig& mode, ComPtr<IDeckLinkMutableVideoFrame>* frame) {
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ASSERT_EQ(S_OK, card->EnableAudioOutput(48000, 16, 2, bmdAudioOutputStreamContinuous));
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame->put()));
}

// ---- Configuration ----

TEST(StreamOutputConfig, ParsesOutputsAndRefusesWhatCannotWork) {
  // The same config object is handed to the failing parses further down, so what the good text
  // gave has to be checked before them.
  StreamDriverConfig config;
  std::string error;
  ASSERT_TRUE(ParseStreamDriverConfig(
      R"({"outputs": [{"name": "SRT Program", "modes": ["1080i50", "720p59.94"], "pipeline": "video. ! fakesink",
                       "background": "#10A0fF", "queueFrames": 3},
                      {"name": "All modes", "pipeline": "video. ! fakesink"}]})",
      &config, &error))
      << error;
  ASSERT_EQ(2u, config.outputs.size());
  EXPECT_EQ("SRT Program", config.outputs[0].name);
  ASSERT_EQ(2u, config.outputs[0].modes.size());
  EXPECT_EQ("1080i50", config.outputs[0].modes[0].name);
  EXPECT_EQ(bmdUpperFieldFirst, config.outputs[0].modes[0].fieldDominance);
  // 59.94 is 60000/1001, so the duration must be the exact 1001 and not a rounded value.
  EXPECT_EQ(1001, config.outputs[0].modes[1].frameDuration);
  EXPECT_EQ(StreamBackground::Kind::Colour, config.outputs[0].background.kind);
  // The text mixes upper and lower case digits, #10A0fF, and red ends up in the highest byte of
  // the number.
  EXPECT_EQ(0x10A0FFu, config.outputs[0].background.colour);
  EXPECT_EQ(3, config.outputs[0].queueFrames);
  EXPECT_EQ(StandardSoftCardModes().size(), config.outputs[1].modes.size()) << "all modes when absent";
  EXPECT_EQ(0x000000u, config.outputs[1].background.colour) << "black when absent";

  // A text that must be refused, with a part of the message expected for it. Matching a part
  // leaves the rest of the wording free to change while still proving that the refusal came from
  // the intended check.
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {R"({"outputs": [{"name": "A", "pipeline": "video. ! fakesink", "modes": ["1080i51"]}]})", "no mode named"},
      {R"({"outputs": [{"name": "A"}]})", "needs a \"pipeline\""},
      {R"({"outputs": [{"pipeline": "video. ! fakesink"}]})", "needs a \"name\""},
      {R"({"outputs": [{"name": "A", "pipeline": "x", "background": "#12345"}]})", "#RRGGBB"},
      {R"({"outputs": [{"name": "A", "pipeline": "x", "background": "#12345G"}]})", "#RRGGBB"},
      {R"({"outputs": [{"name": "A", "pipeline": "x", "background": "image:"}]})", "image:PATH"},
      {R"({"outputs": [{"name": "A", "pipeline": "x", "queueFrames": 0}]})", "queueFrames"},
      {R"({"outputs": [{"name": "A", "pipeline": "x", "colour": 1}]})", "unknown output key"},
      {R"({"outputs": [{"name": "A", "pipeline": "x"}, {"name": "A", "pipeline": "y"}]})", "two outputs"},
      {R"({"outputs": {}})", "must be a list"},
      {R"({"outputs": [)", "JSON error"},
  };
  for (const Case& c : cases) {
    // Cleared so that a message left by the case before cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(ParseStreamDriverConfig(c.json, &config, &error)) << c.json;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.json << " gave: " << error;
  }
  // Nesting far deeper than the stack could hold frames for is refused like any other shape.
  const std::string deep = R"({"outputs": )" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  // The outer list is a valid value for "outputs", but its first item is another list where an
  // output object belongs. The expected message is therefore the one about an object, not the
  // "must be a list" of the table above.
  error.clear();
  EXPECT_FALSE(ParseStreamDriverConfig(deep, &config, &error));
  EXPECT_NE(std::string::npos, error.find("must be an object")) << error;

  StreamBackground background;
  // What follows the first colon is taken as it stands, blank included; the path needs no quoting
  // inside the background text.
  ASSERT_TRUE(ParseStreamBackground("image:/tmp/a b.png", &background, &error));
  EXPECT_EQ(StreamBackground::Kind::Image, background.kind);
  EXPECT_EQ("/tmp/a b.png", background.text);
  // Parsing into the object that still holds the image shows that both kind and text are replaced.
  ASSERT_TRUE(ParseStreamBackground("source:videotestsrc is-live=true", &background, &error));
  EXPECT_EQ(StreamBackground::Kind::Source, background.kind);
  EXPECT_EQ("videotestsrc is-live=true", background.text);
}

// The variable is removed first because the environment of the test run may carry one. An empty
// list from streamCards stands for a refused iterator as well as for an iterator without cards, so
// the test holds for either. The driver's version has to be readable even while the configuration
// is broken.
TEST(StreamOutputDriver, NoVariableNoCardAndABrokenFileNoCard) {
  unsetenv("KORVANE_STREAM_CONFIG");
  EXPECT_TRUE(streamCards().empty());
  TempFolder folder;
  StreamConfigFile file(folder, "{\"outputs\": [");
  EXPECT_TRUE(streamCards().empty());
  std::string version;
  ASSERT_TRUE(MakeStreamOutputDriver().driverVersion(&version));
  EXPECT_TRUE(IsAcceptedDriverVersion(DriverVersionValue(version))) << version;
}

// ---- The audio between the callback and the frames ----

TEST(StreamOutputAudioQueue, GapsAreSilenceAndLateOrEarlySamplesAreLeftOut) {
  // Follows one queue through a row of reads and writes, where each step depends on the position
  // the last read left. write returns how many sample frames it left out, not how many it took, so
  // 0 means the whole block went in.
  StreamOutputAudioQueue queue;
  std::vector<std::int16_t> block(2 * 100, 7);
  EXPECT_EQ(0u, queue.write(block.data(), 100, 50));
  // Prefilled with -1 so that a 0 found afterwards was written by the read as silence and is not
  // left over from the buffer.
  std::vector<std::int16_t> out(2 * 200, -1);
  queue.read(0, 200, out.data());
  for (int i = 0; i < 200; ++i) EXPECT_EQ((i >= 50 && i < 150) ? 7 : 0, out[i * 2]) << i;
  // Already read: too late.
  EXPECT_EQ(100u, queue.write(block.data(), 100, 100));
  // Half of it beyond the window.
  const std::int64_t edge = 200 + StreamOutputAudioQueue::kCapacityFrames;
  // After the read up to 200 the window reaches from 200 to edge. The block covers edge - 50 to
  // edge + 50, so its first half is kept and the 50 sample frames past the edge are reported as
  // left out.
  EXPECT_EQ(50u, queue.write(block.data(), 100, edge - 50));
  // A skip drops what lay between, and what was read is silence again.
  queue.read(edge - 50, 50, out.data());
  EXPECT_EQ(7, out[0]);
  // Reading the same positions a second time gives silence: a read empties what it hands out, so
  // old sound cannot come back when the ring's places are used again.
  queue.read(edge - 50, 50, out.data());
  EXPECT_EQ(0, out[0]);
  // Across the ring's end.
  EXPECT_EQ(0u, queue.write(block.data(), 100, edge + StreamOutputAudioQueue::kCapacityFrames - 150));
  queue.read(edge + StreamOutputAudioQueue::kCapacityFrames - 150, 100, out.data());
  // The first loop looked at the left sample of the pairs; i * 2 + 1 is the right one, so the two
  // channels are both covered.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(7, out[i * 2 + 1]) << i;
}

// ---- Recordings ----

struct RecordingCase {
  const char* mode;
  bool interlaced;
  // False stands for two things, told apart by `interlaced`: a progressive mode such as 720p59.94,
  // or an interlaced one whose bottom field comes first, such as NTSC.
  bool topFieldFirst;
};

// The fixture holds no state; it exists to carry the mode as the test's parameter, and each run
// builds its own folder, configuration and card.
class StreamRecording : public testing::TestWithParam<RecordingCase> {};

// Ten seconds keyed internally at level 128 over a blue background, FFV1 and
// PCM in Matroska: the frame count of the exact rate, the field order, the
// keyed colours and the tone, all read back by GStreamer.
TEST_P(StreamRecording, TenSecondsKeyedOverTheBackgroundWithTheTone) {
  const RecordingCase& c = GetParam();
  const SoftCardModeConfig& mode = standardMode(c.mode);
  TempFolder folder;
  const std::string path = folder.file("program.mkv");
  StreamConfigFile config(folder, std::string(R"({"outputs": [{"name": "Recorder", "modes": [")") + c.mode +
                                      R"("], "background": "#0000FF", "queueFrames": 8, "pipeline": )" +
                                      jsonText("video. ! queue ! avenc_ffv1 threads=0 slices=4 ! mux. audio. ! queue ! "
                                               "audio/x-raw ! mux. matroskamux name=mux ! filesink location=" + path) +
                                      "}]}");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, bmdVideoOutputFlagDefault)) << card->lastError();
  ASSERT_EQ(S_OK, card->EnableAudioOutput(48000, 16, 2, bmdAudioOutputStreamContinuous));
  ASSERT_EQ(S_OK, card->Enable(false));
  ASSERT_EQ(S_OK, card->SetLevel(128));
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  // Left: opaque red; middle: white at half alpha (premultiplied); right: transparent.
  const int third = static_cast<int>(mode.width / 3);
  paintColumns(frame.get(), 0, third, {0, 0, 255, 255});
  paintColumns(frame.get(), third, 2 * third, {128, 128, 128, 128});
  const int frames = static_cast<int>(10 * mode.timeScale / mode.frameDuration);  // whole frames of 10 s
  playFrames(card, frame.get(), mode, frames, 8, true);
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(0u, statistics.framesDropped);
  EXPECT_EQ(std::uint64_t(frames), statistics.framesDisplayed + statistics.framesLate);

  const Decoded decoded = decodeMatroska(path, frames / 2, true);
  ASSERT_EQ("", decoded.error);
  const double exact = 10.0 * double(mode.timeScale) / double(mode.frameDuration);
  EXPECT_NEAR(exact, decoded.videoFrames, 1.0) << "frames of 10 s at " << c.mode;
  EXPECT_EQ(0u, decoded.firstPts);
  // Matroska keeps times in whole milliseconds.
  EXPECT_NEAR(double(gst_util_uint64_scale(frames - 1, mode.frameDuration * GST_SECOND, mode.timeScale)),
              double(decoded.lastPts), double(GST_MSECOND));
  ASSERT_EQ(mode.width, decoded.width);
  ASSERT_EQ(mode.height, decoded.height);
  expectFieldOrder(decoded, c.interlaced, c.topFieldFirst);

  // out = fill × 128/255 + blue × (1 − alpha × 128/255), to a level of rounding.
  ASSERT_FALSE(decoded.picture.empty());
  struct Expected {
    int x;
    int b, g, r;
  } expected[] = {{third / 2, 127, 0, 128}, {third + third / 2, 64 + 191, 64, 64}, {2 * third + third / 2, 255, 0, 0}};
  for (const Expected& e : expected) {
    const std::uint8_t* p = decoded.pixel(e.x, mode.height / 2);
    EXPECT_NEAR(std::min(e.b, 255), p[0], 2) << "x " << e.x;
    EXPECT_NEAR(e.g, p[1], 2) << "x " << e.x;
    EXPECT_NEAR(e.r, p[2], 2) << "x " << e.x;
    EXPECT_EQ(255, p[3]) << "x " << e.x;
  }

  // The tone, sample for sample where it was scheduled, from time 0.
  EXPECT_EQ(0u, decoded.firstAudioPts);
  const std::int64_t total = audioPosition(mode, frames);
  ASSERT_NEAR(double(total), double(decoded.audio.size() / 2), 2.0);
  const std::vector<std::int16_t> reference = tone(1000, 8000, 0, static_cast<std::uint32_t>(total));
  int mismatches = 0;
  for (std::size_t i = 0; i < std::min(reference.size(), decoded.audio.size()); ++i)
    if (reference[i] != decoded.audio[i]) ++mismatches;
  EXPECT_EQ(0, mismatches);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamRecording,
                         testing::Values(RecordingCase{"1080i50", true, true}, RecordingCase{"720p59.94", false, false},
                                         RecordingCase{"NTSC", true, false}),
                         [](const testing::TestParamInfo<RecordingCase>& info) {
                           // GoogleTest takes letters, digits and underscores in these names, so
                           // the point must go: 720p59.94 becomes 720p59_94.
                           return modeTestName(info.param.mode);
                         });

// External keying into codecs that carry alpha: the fill's alpha, and the
// separate key picture, equal the page's alpha at opaque, half and transparent pixels.
TEST(StreamExternalKeying, AlphaAndSeparateKeyCarryThePagesAlpha) {
  const SoftCardModeConfig& mode = standardMode("720p50");
  TempFolder folder;
  const std::string alphaPath = folder.file("alpha.mkv");
  const std::string keyPath = folder.file("fillkey.mkv");
  // The outputs differ in the use of key.: the first leaves the page's alpha inside the fill, the
  // second also sends the key as a video track of its own. The fill is linked to the muxer first,
  // matching decodeMatroska, which reads the first video track as the picture.
  StreamConfigFile config(
      folder, std::string(R"({"outputs": [{"name": "Alpha", "modes": ["720p50"], "pipeline": )") +
                  jsonText("video. ! avenc_ffv1 ! matroskamux ! filesink location=" + alphaPath) +
                  R"(}, {"name": "Fill and key", "modes": ["720p50"], "pipeline": )" +
                  jsonText("video. ! avenc_ffv1 ! mux. key. ! avenc_ffv1 ! mux. matroskamux name=mux ! filesink location=" +
                           keyPath) +
                  "}]}");
  auto cards = streamCards();
  ASSERT_EQ(2u, cards.size());
  const int third = static_cast<int>(mode.width / 3);
  for (auto& card : cards) {
    ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
    ASSERT_EQ(S_OK, card->Enable(true));
    // Full level, so the alpha values come out as painted and can be compared without scaling.
    ASSERT_EQ(S_OK, card->SetLevel(255));
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
    paintColumns(frame.get(), 0, third, {10, 200, 30, 255});
    paintColumns(frame.get(), third, 2 * third, {64, 32, 16, 128});
    // The configuration names no queueFrames, so the 8 here counts on the card's default queue
    // having room for a seventh frame; otherwise the check for no drops below could fail.
    playFrames(card.get(), frame.get(), mode, 25, 8, false);
    EXPECT_EQ(S_OK, card->DisableVideoOutput());
    EXPECT_EQ(0u, card->statistics().framesDropped);
  }
  // The card has to find out from the description whether a key is wanted, as nothing else in the
  // configuration says so.
  EXPECT_FALSE(cards[0]->statistics().takesKey);
  EXPECT_TRUE(cards[1]->statistics().takesKey);

  const Decoded alpha = decodeMatroska(alphaPath, 12, false);
  ASSERT_EQ("", alpha.error);
  EXPECT_EQ(25, alpha.videoFrames);
  ASSERT_FALSE(alpha.picture.empty());
  const int y = static_cast<int>(mode.height / 2);
  EXPECT_EQ(255, alpha.pixel(third / 2, y)[3]);
  EXPECT_EQ(128, alpha.pixel(third + third / 2, y)[3]);
  EXPECT_EQ(0, alpha.pixel(2 * third + third / 2, y)[3]);
  // Colour bytes must pass through without being multiplied by alpha or mixed with a background,
  // as happens with internal keying.
  EXPECT_EQ(200, alpha.pixel(third / 2, y)[1]) << "the fill's colours as the page gave them";

  const Decoded fillKey = decodeMatroska(keyPath, 12, false, true);
  ASSERT_EQ("", fillKey.error);
  // One byte a pixel in GRAY8. The exact size also makes the row arithmetic of the lambda below
  // valid, since it assumes rows without padding.
  ASSERT_EQ(std::size_t(mode.width * mode.height), fillKey.keyPicture.size());
  const auto key = [&](int x) { return fillKey.keyPicture[std::size_t(y) * mode.width + x]; };
  EXPECT_EQ(255, key(third / 2));
  EXPECT_EQ(128, key(third + third / 2));
  EXPECT_EQ(0, key(2 * third + third / 2));
}

// ---- SRT on loopback ----

// The README's SRT program: a receiver that calls in gets decodable MPEG-TS
// with H.264 video and AAC audio, five seconds of each.
TEST(StreamSrt, ACallerReceivesFiveSecondsOfVideoAndAudio) {
  std::string error;
  // Needed ahead of the receiver, which builds its pipeline with GStreamer directly and not
  // through the card.
  ASSERT_TRUE(StreamGstInit(&error)) << error;
  const SoftCardModeConfig& mode = standardMode("720p50");
  // SRT runs over UDP, so a free UDP port is what the listener needs.
  const int port = freeUdpPort();
  TempFolder folder;
  // With wait-for-connection=false the sender runs before anyone has called, so enabling the card
  // does not hang on the receiver. A key picture at least every 50 frames, one second in this
  // mode, lets a caller who joins late start decoding soon.
  StreamConfigFile config(
      folder, std::string(R"({"outputs": [{"name": "SRT Program", "modes": ["720p50"], "pipeline": )") +
                  jsonText("video. ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 ! mux. audio. ! "
                           "audioconvert ! avenc_aac ! mux. mpegtsmux name=mux ! srtsink uri=srt://127.0.0.1:" +
                           std::to_string(port) + "?mode=listener wait-for-connection=false") +
                  "}]}");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ASSERT_EQ(S_OK, card->EnableAudioOutput(48000, 16, 2, 0));
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  paintColumns(frame.get(), 0, static_cast<int>(mode.width), {0, 128, 0, 255});

  // Made once the card is enabled, so that the listener has had its chance to open; should the
  // call still come too early, poll calls again.
  SrtReceiver receiver(port);
  ASSERT_TRUE(receiver.started());

  // The sender at the mode's rate for up to 20 s, until the receiver has 5 s of both
  // (a loaded machine may drop a frame now and then: the receiver then waits for more).
  const auto start = std::chrono::steady_clock::now();
  // Nanoseconds of one frame, 20,000,000 at 50 frames a second.
  const auto period = std::chrono::nanoseconds(mode.frameDuration * 1000000000LL / mode.timeScale);
  for (int n = 0; std::chrono::steady_clock::now() - start < 20s; ++n) {
    // Sleeping until a time counted from the start, not for a period, keeps the mean rate: after a
    // slow pass the next ones follow at once until the sender has caught up.
    std::this_thread::sleep_until(start + n * period);
    const std::int64_t begin = audioPosition(mode, n);
    const auto count = static_cast<std::uint32_t>(audioPosition(mode, n + 1) - begin);
    std::vector<std::int16_t> samples = tone(440, 6000, begin, count);
    // The result is left unchecked on purpose of the loop's tolerance: what decides is the amount
    // of sound the receiver has decoded at the end.
    card->ScheduleAudioSamples(samples.data(), count, begin, 48000, nullptr);
    ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
    // 250 pictures span 249 intervals, 4.98 s, so poll's second condition of five seconds between
    // first and last asks for at least one picture more.
    if (receiver.poll(5 * 50)) break;
  }
  EXPECT_EQ(S_OK, card->DisableAudioOutput());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  EXPECT_GE(receiver.videoFrames, 5 * 50) << "decoded pictures";
  // With no picture received the subtraction is 0 − GST_CLOCK_TIME_NONE, which wraps to 1 ns in
  // unsigned arithmetic, so the check still fails as it must.
  EXPECT_GE(receiver.lastVideo - receiver.firstVideo, 5 * GST_SECOND);
  EXPECT_GE(receiver.audioFrames, 5u * 48000) << "decoded sample frames";
}

// ---- Descriptions that cannot work ----

// Each is refused at enable with GStreamer's own words, leaves nothing
// running, and the good output beside them still plays.
TEST(StreamBadDescription, RefusedWithGStreamersMessageAndTheOthersStillWork) {
  // The output's name, its description and a part of the text that must come back. The name is
  // tested as well, because the message has to begin with it.
  struct Case {
    const char* name;
    const char* pipeline;
    const char* message;
  } cases[] = {
      {"Syntax", "video. ! ! fakesink", "syntax error"},
      {"Missing", "video. ! nosuchelementkorvane ! fakesink", "nosuchelementkorvane"},
      {"No video", "audio. ! fakesink", "does not take the video"},
      {"Own video", "videotestsrc name=video ! fakesink", "video"},
      {"Audio to a video pad", "video. ! avenc_ffv1 ! mux. audio. ! queue ! mux. matroskamux name=mux ! fakesink",
       "does not take the keyer's audio"},
      {"Bad property", "video. ! fakesink nosuchproperty=1", "nosuchproperty"},
      {"Refused caps", "video. ! capsfilter caps=video/x-raw,format=I420 ! fakesink", "does not take the keyer's video"},
      {"Bad file", "video. ! avenc_ffv1 ! matroskamux ! filesink location=/nonexistent-korvane/dir/x.mkv", "filesink"},
  };
  TempFolder folder;
  std::string json = R"({"outputs": [)";
  // Each entry ends with a comma; the "Good" entry added after the loop has none and closes the
  // list, so it has to stay last.
  for (const Case& c : cases)
    json += std::string(R"({"name": ")") + c.name + R"(", "modes": ["720p50"], "pipeline": )" + jsonText(c.pipeline) + "},";
  json += R"({"name": "Good", "modes": ["720p50"], "pipeline": "video. ! fakesink"}]})";
  StreamConfigFile config(folder, json);
  auto cards = streamCards();
  ASSERT_EQ(std::size(cases) + 1, cards.size());
  const SoftCardModeConfig& mode = standardMode("720p50");
  // Cards come in configuration order, which is what pairs cards[i] with cases[i] and makes the
  // good one the last.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    StreamOutputCard* card = cards[i].get();
    EXPECT_EQ(E_FAIL, card->EnableVideoOutput(mode.code, 0)) << cases[i].name;
    // The cast chooses the interface through which the card becomes an IUnknown, giving the
    // conversion a single path.
    auto info = query<ICardErrorInfo>(static_cast<IDeckLinkOutput*>(card), IID_ICardErrorInfo);
    ASSERT_TRUE(info);
    std::string text;
    ASSERT_EQ(S_OK, info->GetLastErrorText(&text));
    EXPECT_NE(std::string::npos, text.find(cases[i].message)) << cases[i].name << " gave: " << text;
    // Position 0 means the text starts with the name, so an operator with several outputs can tell
    // which one failed.
    EXPECT_EQ(0u, text.find(cases[i].name)) << "the text names the output: " << text;
    EXPECT_FALSE(card->statistics().enabled) << cases[i].name;
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    // Making a frame works without a running output, so the refusal in the next check comes from
    // displaying it and not from lacking a frame.
    ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
    EXPECT_EQ(E_ACCESSDENIED, card->DisplayVideoFrameSync(frame.get())) << "no pipeline behind " << cases[i].name;
    // Disabling an output that failed to start has to succeed too, so a caller can clean up
    // without knowing how far the enabling got.
    EXPECT_EQ(S_OK, card->DisableVideoOutput());
  }
  StreamOutputCard* good = cards.back().get();
  ASSERT_EQ(S_OK, good->EnableVideoOutput(mode.code, 0)) << good->lastError();
  EXPECT_EQ("", good->lastError());
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, good->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  for (int n = 0; n < 10; ++n) EXPECT_EQ(S_OK, good->DisplayVideoFrameSync(frame.get()));
  EXPECT_EQ(S_OK, good->DisableVideoOutput());
  // No wait for room here, so some of the ten may be dropped; the sum shows that each is counted
  // exactly once, and the check after it that at least one got through.
  EXPECT_EQ(10u, good->statistics().framesDisplayed + good->statistics().framesLate + good->statistics().framesDropped);
  EXPECT_LT(good->statistics().framesDropped, 10u);
}

// A sink that never takes anything: frames drop and are counted, the keyer's
// calls return at once.
TEST(StreamSlowPipeline, ABlockedSinkDropsFramesAndNeverStallsTheKeyer) {
  TempFolder folder;
  // A live pipeline whose sink syncs to a clock far ahead: every buffer waits.
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Blocked", "modes": ["720p50"], "queueFrames": 4,
      "pipeline": "video. ! identity ts-offset=3600000000000 ! fakesink sync=true"}]})");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  const SoftCardModeConfig& mode = standardMode("720p50");
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  const auto start = std::chrono::steady_clock::now();
  // Sent without waitForRoom, as the point is what happens when the queue of four is full.
  for (int n = 0; n < 100; ++n) ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
  const auto took = std::chrono::steady_clock::now() - start;
  // Read while the output is still enabled, so the counts describe the sending itself and not what
  // disabling does to the frames still held.
  const StreamOutputStatistics statistics = card->statistics();
  // Leaves up to ten frames for the queue of four and for what the pipeline takes in before it
  // blocks.
  EXPECT_GE(statistics.framesDropped, 90u);
  EXPECT_EQ(100u, statistics.framesDisplayed + statistics.framesLate + statistics.framesDropped);
  // The sink's buffers are due an hour ahead, 3600000000000 ns, so a single call waiting for one
  // would far exceed this limit. The generous 20 s is for slow machines.
  EXPECT_LT(took, 20s) << "a hundred frames never wait for the sink";
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
}

// A sink whose receiver stops reading for a while (a named pipe nobody
// reads, as a network peer that stalls): the sound it holds back waits in the
// pipeline's input. A stall shorter than that input's room loses nothing;
// in a longer one the input fills to its bound and no further, and the sample
// frames dropped are counted, exactly what the receiver misses.
TEST(StreamSlowPipeline, SoundHeldBackByAStalledSinkIsKeptOrDroppedAndCounted) {
  const SoftCardModeConfig& mode = standardMode("PAL");
  const double room = double(StreamOutputPipeline::kAudioRoom) / GST_SECOND;
  struct Case {
    const char* name;
    double stall;  // seconds of sound pushed while the receiver reads nothing
    bool loses;
  } cases[] = {{"shorter than the room", room - 2, false}, {"longer than the room", room + 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string fifo = folder.file("sound.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opened before the sink opens it for writing, read from only later.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    StreamConfigFile config(folder, R"({"outputs": [{"name": "Stalled", "modes": ["PAL"], "queueFrames": 8, "pipeline": )" +
                                        jsonText("video. ! fakesink sync=false audio. ! filesink sync=false location=" + fifo) +
                                        "}]}");
    auto cards = streamCards();
    ASSERT_EQ(1u, cards.size());
    StreamOutputCard* card = cards[0].get();
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    ASSERT_NO_FATAL_FAILURE(enableWithSound(card, mode, &frame));
    const int perSecond = static_cast<int>(mode.timeScale / mode.frameDuration);
    const int stalled = static_cast<int>(c.stall * perSecond);
    int sent = 0;
    const auto play = [&](int frames) {
      for (int n = sent; n < sent + frames; ++n) {
        const std::int64_t start = audioPosition(mode, n);
        const auto count = static_cast<std::uint32_t>(audioPosition(mode, n + 1) - start);
        std::vector<std::int16_t> samples = tone(1000, 8000, start, count);
        ASSERT_EQ(S_OK, card->ScheduleAudioSamples(samples.data(), count, start, 48000, nullptr));
        ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
      }
      sent += frames;
    };
    ASSERT_NO_FATAL_FAILURE(play(stalled));
    // The receiver reads again, to the end of the stream, and a second of sound follows.
    std::vector<std::int16_t> received;
    std::thread reading([&] {
      fcntl(reader, F_SETFL, 0);
      std::int16_t chunk[4096];
      for (ssize_t got; (got = read(reader, chunk, sizeof chunk)) != 0;)
        if (got > 0) received.insert(received.end(), chunk, chunk + got / 2);
        else if (errno != EINTR) break;
    });
    play(perSecond);  // a failure is reported; the stream still ends, so the reader does
    EXPECT_EQ(S_OK, card->DisableAudioOutput());
    EXPECT_EQ(S_OK, card->DisableVideoOutput());
    reading.join();
    close(reader);
    EXPECT_EQ("", card->lastError());

    const StreamOutputStatistics statistics = card->statistics();
    const std::int64_t total = audioPosition(mode, sent);
    const auto got = static_cast<std::int64_t>(received.size() / 2);
    EXPECT_EQ(total, got + std::int64_t(statistics.audioSampleFramesDropped))
        << "every sample frame the receiver misses is counted as dropped";
    const std::vector<std::int16_t> reference = tone(1000, 8000, 0, static_cast<std::uint32_t>(total));
    if (!c.loses) {
      EXPECT_EQ(0u, statistics.audioBuffersDropped);
      EXPECT_EQ(0u, statistics.audioSampleFramesDropped);
      ASSERT_EQ(reference.size(), received.size());
      EXPECT_TRUE(reference == received) << "the tone sample for sample";
      continue;
    }
    EXPECT_GT(statistics.audioBuffersDropped, 0u);
    // The input held its room before it dropped, and not much more: its
    // bound, the pipe's and the sink's buffers (under a second), and the
    // second after the stall.
    ASSERT_GE(got, std::int64_t(room * 48000)) << "held before dropping";
    EXPECT_LE(got, std::int64_t((room + 3) * 48000)) << "the input's bound";
    // Up to the first drop the tone is whole.
    const std::size_t whole = std::size_t(room * 48000) * 2;
    EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + std::ptrdiff_t(whole), received.begin()));
  }
}

// A pipeline whose sinks take nothing is stopped as it is, undrained: the
// sound still in its input goes with it and is counted as dropped, all of it
// but the lag's last frames and the buffer the stuck element holds.
TEST(StreamSlowPipeline, SoundLeftInTheInputOfAStuckPipelineIsCountedAtTheStop) {
  const SoftCardModeConfig& mode = standardMode("PAL");
  TempFolder folder;
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Stuck", "modes": ["PAL"], "queueFrames": 4, "pipeline":
      "video. ! identity sync=true ts-offset=3600000000000 ! fakesink audio. ! identity sync=true ts-offset=3600000000000 ! fakesink"}]})");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_NO_FATAL_FAILURE(enableWithSound(card, mode, &frame));
  const int sent = 50;  // two seconds, well within the sound's room
  for (int n = 0; n < sent; ++n) ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
  EXPECT_EQ(0u, card->statistics().audioSampleFramesDropped) << "the input holds it while the pipeline runs";
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_GT(statistics.framesDropped, 0u) << "the pictures' input was full, so nothing drained";
  EXPECT_NEAR(double(audioPosition(mode, sent)), double(statistics.audioSampleFramesDropped),
              double(audioPosition(mode, 4)));
  EXPECT_GE(statistics.audioBuffersDropped, std::uint64_t(sent - 4));
}

// Frame numbers that jump ahead by more than the most sound one push carries
// (a clock thread stalled for seconds): the sound skips to the new frames'
// time, and the sample frames skipped are counted as dropped.
TEST(StreamSlowPipeline, SoundSkippedAfterAJumpInFrameNumbersIsCounted) {
  const SoftCardModeConfig& mode = standardMode("PAL");
  TempFolder folder;
  const std::string path = folder.file("sound.raw");
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Jump", "modes": ["PAL"], "pipeline": )" +
                                      jsonText("video. ! fakesink audio. ! filesink location=" + path) + "}]}");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_NO_FATAL_FAILURE(enableWithSound(card, mode, &frame));
  const std::uint64_t jump = 6 * mode.timeScale / mode.frameDuration;  // six seconds
  card->pushFrame(nullptr, 0);
  card->pushFrame(nullptr, jump);
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(0u, statistics.audioBuffersDropped);
  EXPECT_GT(statistics.audioSampleFramesDropped, 0u);
  const auto written = static_cast<std::int64_t>(std::filesystem::file_size(path) / 4);
  EXPECT_LE(written, std::int64_t(StreamOutputPipeline::kMaxAudioPush) + audioPosition(mode, 3))
      << "one push's most and the last frames' sound";
  EXPECT_EQ(audioPosition(mode, jump + 1), written + std::int64_t(statistics.audioSampleFramesDropped))
      << "the sound written and the sound skipped make the timeline";
}

// A pipeline that fails while on air: the frames after it are dropped and
// counted, the keyer's calls still succeed, and the reason is kept.
TEST(StreamSlowPipeline, APipelineThatFailsOnAirDropsTheRestAndKeepsTheReason) {
  TempFolder folder;
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Failing", "modes": ["720p50"],
      "pipeline": "video. ! identity error-after=5 ! fakesink"}]})");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  const SoftCardModeConfig& mode = standardMode("720p50");
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  for (int n = 0; n < 40; ++n) {
    ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
    // Gives the pipeline's own threads time to reach the error and the card time to notice it
    // while frames are still arriving; forty frames take about 200 ms.
    std::this_thread::sleep_for(5ms);
  }
  // Half of the forty is asked for, which leaves room for the five buffers let through and for
  // those sent before the failure was noticed.
  EXPECT_GE(card->statistics().framesDropped, 20u);
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  // Looked at after disabling on purpose: the reason has to outlive the pipeline, and it names the
  // element that failed.
  EXPECT_NE(std::string::npos, card->lastError().find("identity")) << card->lastError();
  // The next enabling starts afresh.
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0));
  EXPECT_EQ("", card->lastError());
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
}

// The README's confidence monitor: a local window on the display.
TEST(StreamWindow, ALocalWindowShowsTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  TempFolder folder;
  StreamConfigFile config(folder, R"({"outputs": [{"name": "Monitor", "modes": ["720p50"],
      "pipeline": "video. ! videoconvert ! ximagesink"}]})");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  const SoftCardModeConfig& mode = standardMode("720p50");
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 100; ++n) {
    // 20 ms is the length of a frame at 720p50, so the window is fed at its real rate for two
    // seconds.
    std::this_thread::sleep_until(start + n * 20ms);
    ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
  }
  const StreamOutputStatistics statistics = card->statistics();
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  EXPECT_EQ("", card->lastError());
  // Asks for one frame shown or late and no more, since how fast a window draws depends on the
  // display.
  EXPECT_GT(statistics.framesDisplayed + statistics.framesLate, 0u);
}

// The output clock's seam: a frame index of its own, and a repeat of the last
// frame when nothing new is due (before the first frame: the background).
TEST(StreamOutputClockSeam, FramesAtTheirIndexAndRepeatsOfTheLast) {
  TempFolder folder;
  const std::string path = folder.file("repeats.mkv");
  StreamConfigFile config(folder, std::string(R"({"outputs": [{"name": "Seam", "modes": ["720p50"],
      "background": "#00FF00", "pipeline": )") + jsonText("video. ! avenc_ffv1 ! matroskamux ! filesink location=" + path) + "}]}");
  auto cards = streamCards();
  ASSERT_EQ(1u, cards.size());
  StreamOutputCard* card = cards[0].get();
  const SoftCardModeConfig& mode = standardMode("720p50");
  ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
  card->Enable(false);
  card->SetLevel(255);
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
  paintColumns(frame.get(), 0, static_cast<int>(mode.width), {255, 0, 0, 255});
  // A null frame means that nothing new is due. The second argument is the place in the output's
  // timeline, so the three calls fill places 0, 1 and 2 without a hole.
  card->pushFrame(nullptr, 0);      // nothing shown yet: the background
  card->pushFrame(frame.get(), 1);  // the page
  waitForRoom(card, 8);
  card->pushFrame(nullptr, 2);      // the page again
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  // Both null pushes count as repeats, the one that showed the background as well as the one that
  // showed the page again.
  EXPECT_EQ(2u, card->statistics().framesRepeated);

  // decodeMatroska keeps the pixels of one picture a run, so the file is decoded once for each of
  // the three.
  for (int index = 0; index < 3; ++index) {
    const Decoded decoded = decodeMatroska(path, index, false);
    ASSERT_EQ("", decoded.error);
    ASSERT_EQ(3, decoded.videoFrames);
    ASSERT_FALSE(decoded.picture.empty());
    const std::uint8_t* p = decoded.pixel(100, 100);
    if (index == 0) {
      EXPECT_EQ(0, p[0]);
      EXPECT_EQ(255, p[1]) << "the background";
      EXPECT_EQ(255, p[3]);
    } else {
      EXPECT_EQ(255, p[0]) << "the page, frame " << index;
      EXPECT_EQ(0, p[1]);
    }
  }
}

// ---- Backgrounds ----

// A still image and a live source, each scaled to the mode, under internal keying.
TEST(StreamBackgrounds, StillImageAndLiveSourceAreScaledUnderThePage) {
  std::string error;
  ASSERT_TRUE(StreamGstInit(&error)) << error;
  TempFolder folder;
  // A 64 x 36 PNG of pure green, made with GStreamer.
  const std::string image = folder.file("green.png");
  {
    // num-buffers=1 makes the source end by itself after one picture; without it no end of stream
    // would come.
    GstElement* maker = gst_parse_launch(
        "videotestsrc pattern=green num-buffers=1 ! video/x-raw,width=64,height=36 ! videoconvert ! pngenc ! "
        "filesink name=file",
        nullptr);
    ASSERT_NE(nullptr, maker);
    GstElement* file = gst_bin_get_by_name(GST_BIN(maker), "file");
    g_object_set(file, "location", image.c_str(), nullptr);
    gst_object_unref(file);
    gst_element_set_state(maker, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(maker);
    // The end of stream reaches the bus once the sink is done with the data. Stopping the pipeline
    // before that could leave a PNG cut short for the card to load.
    gst_message_unref(gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_object_unref(bus);
    gst_element_set_state(maker, GST_STATE_NULL);
    gst_object_unref(maker);
  }
  const std::string stillPath = folder.file("still.mkv");
  const std::string livePath = folder.file("live.mkv");
  // The third output names an image that does not exist; the loop below leaves it out, and it is
  // enabled at the end to see the refusal.
  StreamConfigFile config(
      folder, std::string(R"({"outputs": [{"name": "Still", "modes": ["720p50"], "background": )") +
                  jsonText("image:" + image) + R"(, "pipeline": )" +
                  jsonText("video. ! avenc_ffv1 ! matroskamux ! filesink location=" + stillPath) +
                  R"(}, {"name": "Live", "modes": ["720p50"], "background": "source:videotestsrc is-live=true pattern=red", "pipeline": )" +
                  jsonText("video. ! avenc_ffv1 ! matroskamux ! filesink location=" + livePath) +
                  R"(}, {"name": "Missing", "modes": ["720p50"], "background": "image:/nonexistent-korvane.png", "pipeline": "video. ! fakesink"}]})");
  auto cards = streamCards();
  ASSERT_EQ(3u, cards.size());
  const SoftCardModeConfig& mode = standardMode("720p50");
  for (int i = 0; i < 2; ++i) {
    StreamOutputCard* card = cards[i].get();
    ASSERT_EQ(S_OK, card->EnableVideoOutput(mode.code, 0)) << card->lastError();
    card->Enable(false);
    card->SetLevel(255);
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    ASSERT_EQ(S_OK, card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put()));
    // Covers the first 100 columns and leaves the rest transparent, so one picture shows both the
    // page and the background.
    paintColumns(frame.get(), 0, 100, {255, 255, 255, 255});
    // The live source needs a moment for its first picture.
    for (int n = 0; n < 25; ++n) {
      std::this_thread::sleep_for(20ms);
      waitForRoom(card, 8);
      card->DisplayVideoFrameSync(frame.get());
    }
    EXPECT_EQ(S_OK, card->DisableVideoOutput());
  }
  // 24 is the last of the 25 pictures, which gives the live source the longest time to deliver.
  // Had a frame been dropped there would be no such number, and the check for an empty picture
  // would tell.
  const Decoded still = decodeMatroska(stillPath, 24, false);
  ASSERT_EQ("", still.error);
  ASSERT_FALSE(still.picture.empty());
  EXPECT_EQ(255, still.pixel(50, 360)[0]) << "the page";
  // The point lies far outside the image's own 64 × 36 pixels, so green here can come only from
  // scaling it up to 1280 × 720.
  const std::uint8_t* green = still.pixel(1000, 700);
  // Limits instead of exact values, since the colours pass through conversions between YUV and RGB
  // on their way.
  EXPECT_LT(green[0], 10);
  EXPECT_GT(green[1], 200) << "the image, scaled to the whole picture";
  EXPECT_LT(green[2], 10);
  const Decoded live = decodeMatroska(livePath, 24, false);
  ASSERT_EQ("", live.error);
  ASSERT_FALSE(live.picture.empty());
  const std::uint8_t* red = live.pixel(1000, 700);
  EXPECT_LT(red[0], 10);
  EXPECT_LT(red[1], 10);
  EXPECT_GT(red[2], 200) << "the live source";

  // A missing image is refused when the output is enabled, not when the configuration is read: the
  // card is in the list like the others.
  EXPECT_EQ(E_FAIL, cards[2]->EnableVideoOutput(mode.code, 0));
  EXPECT_NE(std::string::npos, cards[2]->lastError().find("background image")) << cards[2]->lastError();
}

// ---- The registry ----

TEST(StreamOutputRegistry, BothDriversCardsInTheListEachWithItsDriversVersion) {
  // Without its variable the software driver gives the single card that the list of names below
  // expects; a setting from the test run's environment could change that.
  unsetenv("KORVANE_SOFTCARD_CONFIG");
  TempFolder folder;
  StreamConfigFile config(folder, R"({"outputs": [{"name": "SRT Program", "pipeline": "video. ! fakesink"},
                                                   {"name": "Recorder", "pipeline": "video. ! fakesink"}]})");
  RegisterKeyerCardDrivers();
  const std::vector<std::string> drivers = CardDriverNames();
  // The order counts as well as the number, because the registry lists the cards driver by driver
  // and users see them in that order.
  ASSERT_EQ(2u, drivers.size());
  EXPECT_EQ("Software card", drivers[0]);
  EXPECT_EQ("Stream output", drivers[1]);

  ComPtr<IDeckLinkIterator> iterator;
  ASSERT_EQ(S_OK, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));
  std::vector<std::string> names, driverOf;
  ComPtr<IDeckLink> card;
  while (iterator->Next(card.put()) == S_OK) {
    std::string name, version, driver;
    card->GetModelName(&name);
    names.push_back(name);
    // The registry is asked through the plain card interface which driver a card came from, so the
    // answer must be right for cards of both kinds in one list.
    ASSERT_TRUE(GetCardDriverVersion(card.get(), &version, &driver)) << name;
    EXPECT_TRUE(IsAcceptedDriverVersion(DriverVersionValue(version))) << name << " " << version;
    driverOf.push_back(driver);
  }
  EXPECT_EQ((std::vector<std::string>{"Software Card 1", "SRT Program", "Recorder"}), names);
  EXPECT_EQ((std::vector<std::string>{"Software card", "Stream output", "Stream output"}), driverOf);
  std::string version;
  // No card gives a plain false, and the driver's name may be left out of the call.
  EXPECT_FALSE(GetCardDriverVersion(nullptr, &version));
}

}  // namespace
