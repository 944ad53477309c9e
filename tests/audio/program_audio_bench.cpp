// Figures, not a test: a long continuous 1 kHz tone played into the program
// sink of a private PulseAudio server and read the way a card drains its
// buffer: 480 sample frames at a time, exactly 48000 a second of the steady
// clock (a late wake-up reads what fell due meanwhile). Checks the tone's phase
// continuity sample by sample (a gap, a dropped or a repeated block breaks
// it) and reports the ring's fill level, the capture's rate corrections and
// the capture latency.
//
//   program_audio_bench [SECONDS]   (default 600)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <pulse/simple.h>

#include "keyer/output/program_audio_capture.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/tone_player.h"

namespace {

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 16384;
constexpr std::size_t kBlock = 480;
// A sine obeys x[n+1] = 2cos(w)x[n] - x[n-1]; quantisation and the server's
// resampler leave a few units of residual, a break leaves thousands.
constexpr double kBreak = 500;

struct Figures {
  std::uint64_t frames = 0;
  std::uint64_t toneFrames = 0;
  std::uint64_t breaks = 0;
  std::uint64_t silentBlocks = 0;
  double worstResidual = 0;
  std::size_t fillMin = SIZE_MAX, fillMax = 0;
  double fillSum = 0;
  std::uint64_t fillCount = 0;
  std::uint32_t rateMin = UINT32_MAX, rateMax = 0;
};

// The capture latency, measured: clicks are played into the program sink by a
// stream of its own, and the time from the moment the server plays a click
// (written at t, played at t + the stream's reported latency) to the moment
// read() hands it over is taken, at the steady clock.
void measureLatency(ProgramAudioCapture& capture, int clicks) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 480 * 4 * 2;  // 20 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "korvane-bench-click", PA_STREAM_PLAYBACK, capture.sinkName().c_str(),
                                    "click", &spec, nullptr, &attr, &error);
  if (!stream) {
    std::printf("latency: cannot play clicks (%d)\n", error);
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> playedAtNs{0};  // when the current click plays, 0: none pending
  std::vector<double> measured;
  std::thread reader([&] {
    std::vector<std::int16_t> block(kBlock * 2);
    const auto start = Clock::now();
    std::uint64_t consumed = 0;
    while (!done) {
      const double due = std::chrono::duration<double>(Clock::now() - start).count() * 48000;
      if (double(consumed + kBlock) > due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      consumed += kBlock;
      capture.read(block.data(), kBlock);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < kBlock; ++i) {
        if (std::abs(block[2 * i]) < 8000) continue;
        const std::int64_t played = playedAtNs.exchange(0);
        if (played == 0) break;
        // The sample's own place in the block: it leaves read() with the block.
        measured.push_back((now.time_since_epoch().count() - played) / 1e6);
        break;
      }
    }
  });
  std::vector<std::int16_t> piece(kBlock * 2, 0);
  for (int n = 0; n < clicks * 50; ++n) {  // a click every half second
    const bool click = n % 50 == 25;
    piece.assign(piece.size(), 0);
    if (click) {
      for (std::size_t i = 0; i < 48; ++i) piece[2 * i] = piece[2 * i + 1] = 20000;
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      // The buffered pieces before this one play first.
      playedAtNs = (Clock::now() + std::chrono::microseconds(latency)).time_since_epoch().count();
    }
    if (pa_simple_write(stream, piece.data(), piece.size() * sizeof(std::int16_t), &error) < 0) break;
  }
  pa_simple_drain(stream, &error);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  reader.join();
  pa_simple_free(stream);
  if (measured.empty()) {
    std::printf("latency: no click came through\n");
    return;
  }
  std::sort(measured.begin(), measured.end());
  double sum = 0;
  for (double m : measured) sum += m;
  std::printf("capture latency as the capture tells it: %.1f ms\n", capture.latency().count() / 1000.0);
  std::printf("capture latency measured over %zu clicks: min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
              measured.size(), measured.front(), measured[measured.size() / 2], sum / measured.size(),
              measured.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  testsupport::PrivatePulseServer server;
  if (!server.running()) {
    std::fprintf(stderr, "bench: no PulseAudio server: %s\n", server.failure().c_str());
    return 1;
  }
  server.addNullSink("desk", "Desk");
  server.pactl({"set-default-sink", "desk"});
  ProgramAudioCapture capture;
  capture.start();
  if (!capture.waitUntilRecording(std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench: the capture did not start\n");
    return 1;
  }
  measureLatency(capture, 10);
  testsupport::TonePlayer tone(capture.sinkName(), kToneHz, kAmplitude);

  const double c = 2 * std::cos(2 * M_PI * kToneHz / 48000);
  std::vector<std::int16_t> block(kBlock * 2);
  double x1 = 0, x2 = 0;  // the two samples before, left channel
  bool inTone = false;
  int sinceTone = 0;      // samples since the tone (re)started: the recurrence needs two
  Figures f;
  auto next = std::chrono::steady_clock::now();
  const auto start = next;
  const auto warmUp = start + std::chrono::seconds(5);  // the tone starts and the fill settles
  auto lastReport = start;
  std::uint64_t consumed = 0;  // sample frames read since the start
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds + 5)) {
    const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 48000;
    if (double(consumed + kBlock) > due) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      continue;
    }
    consumed += kBlock;
    capture.read(block.data(), kBlock);
    const auto now = std::chrono::steady_clock::now();
    const bool measuring = now >= warmUp;
    double peak = 0;
    for (std::size_t i = 0; i < kBlock; ++i) peak = std::max(peak, std::fabs(double(block[2 * i])));
    if (peak < kAmplitude / 2) {
      if (measuring && inTone) ++f.silentBlocks;
      inTone = false;
      sinceTone = 0;
    } else {
      inTone = true;
      for (std::size_t i = 0; i < kBlock; ++i) {
        const double x = block[2 * i];
        if (sinceTone >= 2 && measuring) {
          const double residual = std::fabs(x - (c * x1 - x2));
          f.worstResidual = std::max(f.worstResidual, residual);
          if (residual > kBreak) {
            ++f.breaks;
            const ProgramAudioFigures p = capture.figures();
            std::printf("break at %.3f s: residual %.0f, rate %u, fill %zu\n",
                        std::chrono::duration<double>(now - start).count(), residual, p.rate, p.fillFrames);
          }
          ++f.toneFrames;
        }
        x2 = x1;
        x1 = x;
        ++sinceTone;
      }
    }
    if (measuring) {
      f.frames += kBlock;
      const ProgramAudioFigures p = capture.figures();
      f.fillMin = std::min(f.fillMin, p.fillFrames);
      f.fillMax = std::max(f.fillMax, p.fillFrames);
      f.fillSum += p.fillFrames;
      ++f.fillCount;
      f.rateMin = std::min(f.rateMin, p.rate);
      f.rateMax = std::max(f.rateMax, p.rate);
    }
    if (now - lastReport >= std::chrono::seconds(seconds > 120 ? 60 : 10)) {
      lastReport = now;
      const ProgramAudioFigures p = capture.figures();
      std::printf("%6.0f s: fill %zu frames (smoothed %.0f), rate %u, breaks %llu, underruns %llu\n",
                  std::chrono::duration<double>(now - start).count(), p.fillFrames, p.smoothedFillFrames, p.rate,
                  static_cast<unsigned long long>(f.breaks), static_cast<unsigned long long>(p.underruns));
      std::fflush(stdout);
    }
    next = now;
  }
  const ProgramAudioFigures p = capture.figures();
  std::printf("tone read: %.1f s of %.1f s measured\n", f.toneFrames / 48000.0, f.frames / 48000.0);
  std::printf("phase breaks (gaps, drops, repeats): %llu; worst residual %.1f (of amplitude %.0f)\n",
              static_cast<unsigned long long>(f.breaks), f.worstResidual, kAmplitude);
  std::printf("silent blocks inside the tone: %llu\n", static_cast<unsigned long long>(f.silentBlocks));
  std::printf("ring fill: min %zu, mean %.0f, max %zu sample frames (target %zu)\n", f.fillMin,
              f.fillSum / std::max<std::uint64_t>(1, f.fillCount), f.fillMax, ProgramAudioCapture::kTargetFrames);
  std::printf("capture rate: %u to %u sample frames per second\n", f.rateMin, f.rateMax);
  std::printf("underruns %llu, backlog dropped %llu frames, overflow %llu frames, connections %llu\n",
              static_cast<unsigned long long>(p.underruns), static_cast<unsigned long long>(p.trimmedFrames),
              static_cast<unsigned long long>(p.overflowFrames), static_cast<unsigned long long>(p.connections));
  std::printf("capture latency as the capture tells it: %lld us (stream %lld us + ring %.0f frames, target %zu)\n",
              static_cast<long long>(capture.latency().count()), static_cast<long long>(p.streamLatencyUs),
              p.smoothedFillFrames, ProgramAudioCapture::kTargetFrames);
  return f.breaks == 0 ? 0 : 2;
}
