// The keyer's program sink and the capture of its sound for the card, against
// a real PulseAudio server of the test's own: a tone played into the program
// sink reaches the card's reads at its frequency and level, silence stays
// digital silence, the operator hears it on the default sink through the
// loopback, leftovers of dead keyers go, and the server's faults give silence
// and then the sound back.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/audio_endpoints.h"
#include "keyer/output/program_audio_capture.h"
#include "keyer/output/program_audio_sink.h"
#include "tests/audio/card_reader.h"
#include "tests/audio/monitor_recorder.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/tone_analysis.h"
#include "tests/audio/tone_player.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 16384;  // half scale
constexpr double kRate = 48000;
// Generous for a loaded machine: the server and the capture start within it.
constexpr auto kSettle = 30s;

template <class F>
bool waitFor(F&& done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The last second of what the card read holds the tone, on both channels.
struct Tone {
  double frequency[2] = {0, 0};
  double rms[2] = {0, 0};
};

Tone measure(const std::vector<std::int16_t>& samples) {
  Tone tone;
  const std::size_t second = 48000 * 2;
  const std::vector<std::int16_t> last(samples.end() - std::min(samples.size(), second), samples.end());
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<double> x = channel(last, 2, c);
    tone.frequency[c] = toneFrequency(x, kRate);
    tone.rms[c] = rmsOf(x);
  }
  return tone;
}

// Reads until a whole second of the tone has come, then measures it.
bool readTone(CardReader& reader, Tone* tone, std::chrono::steady_clock::duration timeout) {
  std::vector<std::int16_t> run;  // the tone so far, from its first loud block on
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const std::vector<std::int16_t> got = reader.take();
    for (std::size_t at = 0; at + CardReader::kBlock * 2 <= got.size(); at += CardReader::kBlock * 2) {
      const std::vector<std::int16_t> block(got.begin() + at, got.begin() + at + CardReader::kBlock * 2);
      if (peakOf(channel(block, 2, 0)) < kToneAmplitude / 2) run.clear();
      else run.insert(run.end(), block.begin(), block.end());
    }
    if (run.size() >= 48000 * 2 * 3 / 2) {  // measure after half a second has settled
      *tone = measure(run);
      return true;
    }
  }
  return false;
}

// True when the card read nothing but digital silence over `time`.
bool readsSilence(CardReader& reader, std::chrono::milliseconds time, double* loudest) {
  reader.take();
  std::this_thread::sleep_for(time);
  const std::vector<std::int16_t> got = reader.take();
  *loudest = peakOf(channel(got, 1, 0));
  return !got.empty() && *loudest == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class ProgramAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server for the test: " << server.failure();
    addSinks();
  }
  void addSinks() {
    ASSERT_TRUE(server.addNullSink("desk", "Desk"));
    ASSERT_TRUE(server.addNullSink("other", "Other"));
    ASSERT_TRUE(server.pactl({"set-default-sink", "desk"}));
  }
  // The server's modules, one "name argument" a line.
  std::string modules() {
    std::string out;
    server.pactl({"list", "short", "modules"}, &out);
    return out;
  }
  bool hasSink(const std::string& name) {
    std::string out;
    server.pactl({"list", "short", "sinks"}, &out);
    for (const std::string& line : lines(out))
      if (line.find("\t" + name + "\t") != std::string::npos) return true;
    return false;
  }

  PrivatePulseServer server;
};

TEST_F(ProgramAudioCaptureTest, TheProgramSinkIsTheKeyersOwnHiddenFromTheEndpointsAndGoneAfterStop) {
  const std::string name = "halvorn_program_" + std::to_string(getpid());
  {
    ProgramAudioCapture capture;
    EXPECT_EQ(capture.sinkName(), name);
    capture.start();
    ASSERT_TRUE(capture.waitUntilRecording(kSettle));
    EXPECT_TRUE(hasSink(name));
    std::string description;
    server.pactl({"list", "sinks"}, &description);
    EXPECT_NE(description.find("Description: Halvorn program"), std::string::npos);
    EXPECT_NE(modules().find("source=" + name + ".monitor"), std::string::npos) << modules();
    // Loading the program sink left the operator's default alone.
    EXPECT_EQ(server.defaultSink(), "desk");

    auto endpoints = AudioEndpoints::connect(2s);
    ASSERT_TRUE(endpoints);
    const std::vector<AudioEndpoint> expected = {{"desk", "Desk"}, {"other", "Other"}};
    EXPECT_EQ(endpoints->activeEndpoints(), expected);
    EXPECT_FALSE(endpoints->setDefaultEndpoint(name, 0));
    EXPECT_EQ(server.defaultSink(), "desk");
  }
  EXPECT_FALSE(hasSink(name));
  EXPECT_EQ(modules().find("halvorn_program_"), std::string::npos) << modules();
}

TEST_F(ProgramAudioCaptureTest, AToneInTheProgramSinkReachesTheCardAtItsFrequencyAndLevel) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  CardReader reader(capture);
  TonePlayer tone(capture.sinkName(), kToneHz, kToneAmplitude);
  Tone heard;
  ASSERT_TRUE(readTone(reader, &heard, kSettle)) << "no second of tone";
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(heard.frequency[c], kToneHz, kToneHz * 0.01);
    EXPECT_NEAR(decibels(heard.rms[c] / (kToneAmplitude / std::sqrt(2.0))), 0, 1.0);
  }
  EXPECT_LT(reader.longestRead(), 100ms);  // the card's callback never waits for the server
  const ProgramAudioFigures figures = capture.figures();
  EXPECT_GT(figures.readFrames, 48000u);
  EXPECT_GE(figures.streamLatencyUs, 0);
  EXPECT_LT(figures.streamLatencyUs, 1000000);
  std::printf("capture latency: stream %lld us + ring %zu frames = %lld us; fill %zu frames\n",
              static_cast<long long>(figures.streamLatencyUs), ProgramAudioCapture::kTargetFrames,
              static_cast<long long>(capture.latency().count()), figures.fillFrames);
}

TEST_F(ProgramAudioCaptureTest, NothingPlayingGivesDigitalSilenceFromTheCapture) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  CardReader reader(capture);
  TonePlayer silence(capture.sinkName(), kToneHz, 0);
  // The ring has filled and the card reads what the server delivers.
  ASSERT_TRUE(waitFor([&] { return capture.figures().readFrames > 48000; }, kSettle));
  double loudest = 0;
  EXPECT_TRUE(readsSilence(reader, 1000ms, &loudest)) << "loudest sample " << loudest;
}

TEST_F(ProgramAudioCaptureTest, SoundCapturedWhileTheCardDidNotReadNeverReachesItLater) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  TonePlayer silence(capture.sinkName(), kToneHz, 0);  // keeps the sink's monitor flowing after the tone
  {
    TonePlayer tone(capture.sinkName(), kToneHz, kToneAmplitude);
    // The ring fills with the tone to its two seconds while nobody reads.
    ASSERT_TRUE(waitFor([&] { return capture.figures().fillFrames >= ProgramAudioCapture::kRingFrames; }, kSettle));
  }
  std::this_thread::sleep_for(300ms);
  // The card starts reading: what it gets is now, not two seconds ago.
  CardReader reader(capture);
  double loudest = 0;
  EXPECT_TRUE(readsSilence(reader, 1000ms, &loudest)) << "loudest sample " << loudest;
  EXPECT_GE(capture.figures().trimmedFrames, ProgramAudioCapture::kRingFrames - CardReader::kBlock);
}

TEST_F(ProgramAudioCaptureTest, TheOperatorHearsTheProgramOnTheDefaultSinkOnlyAndItFollowsTheDefault) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  TonePlayer tone(capture.sinkName(), kToneHz, kToneAmplitude);
  const struct {
    const char* defaultSink;
    const char* quiet;
  } cases[] = {{"desk", "other"}, {"other", "desk"}, {"desk", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultSink);
    ASSERT_TRUE(server.pactl({"set-default-sink", c.defaultSink}));
    // The loopback moves within a step of the capture's loop; then listen afresh.
    std::this_thread::sleep_for(500ms);
    MonitorRecorder heard(c.defaultSink, kToneHz);
    MonitorRecorder quiet(c.quiet, kToneHz);
    ASSERT_TRUE(heard.recording()) << heard.failure();
    ASSERT_TRUE(quiet.recording()) << quiet.failure();
    // An idle null sink may hand its monitor the first block only after its
    // two-second latency; then it delivers as asked.
    EXPECT_TRUE(waitFor([&] { return heard.tonePieces() >= 10 && quiet.pieces() >= 10; }, kSettle))
        << heard.tonePieces() << " " << quiet.pieces();
    EXPECT_EQ(quiet.tonePieces(), 0);
  }
}

TEST_F(ProgramAudioCaptureTest, WhileTheDefaultIsAProgramSinkNoLoopbackFeedsItBack) {
  // Another keyer's program sink (this test's parent runs) made the default.
  const std::string foreign = ProgramAudioSink::NameFor(getppid());
  ASSERT_TRUE(server.addNullSink(foreign, "Halvorn program"));
  ASSERT_TRUE(server.pactl({"set-default-sink", foreign}));
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  EXPECT_EQ(modules().find("module-loopback"), std::string::npos) << modules();
  // Once a real sink is the default, the operator hears the program there.
  ASSERT_TRUE(server.pactl({"set-default-sink", "desk"}));
  EXPECT_TRUE(waitFor([&] { return modules().find("module-loopback") != std::string::npos; }, kSettle));
  TonePlayer tone(capture.sinkName(), kToneHz, kToneAmplitude);
  MonitorRecorder heard("desk", kToneHz);
  EXPECT_TRUE(waitFor([&] { return heard.tonePieces() >= 10; }, kSettle)) << heard.tonePieces();
}

TEST_F(ProgramAudioCaptureTest, LeftoversOfKeyersThatNoLongerRunAreUnloadedAtStartUp) {
  // A process id that ran and has ended.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string deadSink = ProgramAudioSink::NameFor(dead);
  const std::string liveSink = ProgramAudioSink::NameFor(getppid());
  for (const std::string& sink : {deadSink, liveSink}) {
    ASSERT_TRUE(server.addNullSink(sink, "Halvorn program"));
    ASSERT_TRUE(server.pactl({"load-module", "module-loopback", "source=" + sink + ".monitor", "sink=desk"}));
  }
  // Names that only look alike are no keyer's.
  ASSERT_TRUE(server.addNullSink("halvorn_program_x1", "Not a keyer"));
  // A keyer on another machine that shares the server: its process id says nothing here.
  const std::string elsewhere = ProgramAudioSink::NameFor(dead + 1000000);
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=" + elsewhere,
                            "sink_properties=\"device.description='Halvorn program' halvorn.host='elsewhere'\""}));

  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  const std::string list = modules();
  EXPECT_EQ(list.find(deadSink + " "), std::string::npos) << list;
  EXPECT_EQ(list.find("source=" + deadSink + ".monitor"), std::string::npos) << list;
  EXPECT_NE(list.find("sink_name=" + liveSink), std::string::npos) << list;
  EXPECT_NE(list.find("source=" + liveSink + ".monitor"), std::string::npos) << list;
  EXPECT_TRUE(hasSink("halvorn_program_x1"));
  EXPECT_TRUE(hasSink(elsewhere));
  EXPECT_TRUE(hasSink(capture.sinkName()));
}

TEST_F(ProgramAudioCaptureTest, AServerThatGoesAwayGivesSilenceAndTheSoundComesBackWithTheServer) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  CardReader reader(capture);
  TonePlayer tone(capture.sinkName(), kToneHz, kToneAmplitude);
  Tone heard;
  ASSERT_TRUE(readTone(reader, &heard, kSettle));

  server.stop();
  ASSERT_TRUE(waitFor([&] { return !capture.figures().connected; }, kSettle));
  // What the server had delivered before it went (the ring's 80 ms) still plays.
  std::this_thread::sleep_for(200ms);
  double loudest = 0;
  EXPECT_TRUE(readsSilence(reader, 500ms, &loudest)) << "loudest sample " << loudest;

  ASSERT_TRUE(server.start());
  addSinks();
  // The capture connects again by itself and loads its sink; the tone's
  // player finds the sink and plays again.
  ASSERT_TRUE(readTone(reader, &heard, kSettle)) << "the tone did not come back";
  EXPECT_NEAR(heard.frequency[0], kToneHz, kToneHz * 0.01);
  EXPECT_EQ(capture.figures().connections, 2u);
  EXPECT_LT(reader.longestRead(), 100ms);
}

TEST_F(ProgramAudioCaptureTest, AMissingServerGivesSilenceUntilItComes) {
  server.stop();
  ProgramAudioCapture capture;
  capture.start();
  EXPECT_FALSE(capture.waitUntilRecording(300ms));
  CardReader reader(capture);
  double loudest = 0;
  EXPECT_TRUE(readsSilence(reader, 300ms, &loudest));
  ASSERT_TRUE(server.start());
  addSinks();
  EXPECT_TRUE(capture.waitUntilRecording(kSettle));
  EXPECT_TRUE(hasSink(capture.sinkName()));
}

TEST_F(ProgramAudioCaptureTest, AFrozenServerNeverHoldsTheCardAndTheCaptureStopsWithinItsTimeOuts) {
  ProgramAudioCapture capture;
  capture.start();
  ASSERT_TRUE(capture.waitUntilRecording(kSettle));
  {
    CardReader reader(capture);
    server.pause();
    double loudest = 0;
    EXPECT_TRUE(readsSilence(reader, 1500ms, &loudest));
    EXPECT_LT(reader.longestRead(), 100ms);
  }
  // Unloading at stop waits for the frozen server at most a few time-outs.
  const auto start = std::chrono::steady_clock::now();
  capture.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, ProgramAudioCapture::kServerTimeout * 4);
  server.resume();
}

}  // namespace
