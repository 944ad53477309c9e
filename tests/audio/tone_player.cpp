/*
 * Produces a continuous sine on a worker thread and feeds it to a PulseAudio sink in 10 ms pieces.
 * The outer loop keeps a connection open and the inner loop fills and writes pieces. A failed
 * write ends the inner loop, so the stream is freed and opened anew. The atomic counters let other
 * threads watch progress.
 */
#include "tests/audio/tone_player.h"

#include <chrono>
#include <cmath>
#include <vector>

#include <pulse/simple.h>

namespace testsupport {

namespace {
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPiece = kRate / 100;  // 10 ms
}  // namespace

// The thread is the last member declared, so what run() reads is initialised before it starts.
TonePlayer::TonePlayer(std::string sink, double hz, double amplitude)
    : m_sink(std::move(sink)), m_hz(hz), m_amplitude(amplitude), m_thread([this] { run(); }) {}

TonePlayer::~TonePlayer() {
  m_stop = true;
  m_thread.join();
}

void TonePlayer::run() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 480 frames of 4 bytes, 20 times: 38400 bytes.
  attr.tlength = kPiece * 4 * 20;  // 200 ms ahead: no gap on a loaded machine
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  std::vector<std::int16_t> piece(kPiece * 2);
  // Kept across reconnections, so the phase continues.
  std::uint64_t frame = 0;
  while (!m_stop) {
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "korvane-test-tone", PA_STREAM_PLAYBACK, m_sink.c_str(), "tone", &spec,
                                      nullptr, &attr, &error);
    if (!stream) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++m_connections;
    while (!m_stop) {
      for (std::size_t i = 0; i < kPiece; ++i, ++frame) {
        // Wrapping every 100 s keeps the phase small; it is seamless when m_hz * 100 is whole.
        const double phase = 2 * M_PI * m_hz * double(frame % (kRate * 100)) / kRate;
        const auto value = static_cast<std::int16_t>(std::lround(m_amplitude * std::sin(phase)));
        piece[2 * i] = piece[2 * i + 1] = value;
      }
      // The write blocks at the server's pace: the tone plays in real time.
      if (pa_simple_write(stream, piece.data(), piece.size() * sizeof(std::int16_t), &error) < 0) break;
      ++m_pieces;
    }
    pa_simple_free(stream);
  }
}

}  // namespace testsupport
