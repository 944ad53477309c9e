#include "tests/audio/monitor_recorder.h"

#include <cmath>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace testsupport {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPieceFrames = kRate / 20;  // 50 ms
// A tone counts when its amplitude is at least this (of 32767) and carries
// most of the piece's energy.
constexpr double kToneAmplitude = 1000;
constexpr double kToneShare = 0.8;

// Amplitude of one frequency in the samples (Goertzel), in sample units.
double amplitudeAt(const std::vector<short>& samples, double hz) {
  const double w = 2 * M_PI * hz / kRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (short x : samples) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / samples.size();
}

double rms(const std::vector<short>& samples) {
  double sum = 0;
  for (short x : samples) sum += double(x) * x;
  return std::sqrt(sum / samples.size());
}

}  // namespace

MonitorRecorder::MonitorRecorder(const std::string& sink, double toneHz) : m_toneHz(toneHz) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = kPieceFrames * sizeof(short);
  int error = 0;
  const std::string monitor = sink + ".monitor";
  pa_simple* stream = pa_simple_new(nullptr, "korvane-test", PA_STREAM_RECORD, monitor.c_str(), "monitor", &spec,
                                    nullptr, &attr, &error);
  if (!stream) {
    m_failure = std::string("cannot record ") + monitor + ": " + pa_strerror(error);
    return;
  }
  m_recording = true;
  m_thread = std::thread([this, stream] { run(stream); });
}

MonitorRecorder::~MonitorRecorder() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void MonitorRecorder::run(void* handle) {
  auto* stream = static_cast<pa_simple*>(handle);
  std::vector<short> piece(kPieceFrames);
  int error = 0;
  // A monitor delivers a piece every 50 ms, so the stop flag is seen soon.
  while (!m_stop && pa_simple_read(stream, piece.data(), piece.size() * sizeof(short), &error) == 0) {
    const double level = rms(piece);
    if (level > m_loudest) m_loudest = level;
    const double tone = amplitudeAt(piece, m_toneHz) / std::sqrt(2.0);  // as RMS
    if (tone * std::sqrt(2.0) >= kToneAmplitude && tone >= kToneShare * level) ++m_tonePieces;
    ++m_pieces;
  }
  m_recording = false;
  pa_simple_free(stream);
}

}  // namespace testsupport
