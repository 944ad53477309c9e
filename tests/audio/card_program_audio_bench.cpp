// Figures, not a test: a long continuous 1 kHz tone through the whole card
// path. A tone is played into the program sink of a private PulseAudio
// server; the controller's audio callback (CHalvornDlg::RenderAudioSamples)
// feeds the software card from the program sink's capture on the card's own
// clock, and the card records what it plays (monitorAudioFile). Afterwards
// the recording is checked sample by sample for the tone's phase continuity
// (a gap, a dropped or a repeated block breaks it); every second the card's
// buffer level, the capture ring's level and target and the capture's rate are sampled,
// and their min / median / max are reported per minute and overall.
//
// The private server runs on real-time threads where the system allows it
// (as a desktop's sound server does), the card's audio and the capture raise
// their own (platform::RaiseAudioThreadPriority).
//
//   card_program_audio_bench [SECONDS] [WAV]   (default 600, a file in /tmp)
// Run it pinned, e.g.: taskset -c 6,7 card_program_audio_bench 600

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/soft_card.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/tone_player.h"
#include "tests/output/wav_file.h"

namespace {

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 16384;
// A sine obeys x[n+1] = 2cos(w)x[n] - x[n-1]; quantisation, the server's
// resampler and the rate correction leave a few units of residual, a break
// leaves thousands.
constexpr double kBreak = 500;
constexpr int kSettlingSeconds = 10;

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* name, std::size_t from, std::size_t to) const {
    to = std::min(to, values.size());
    if (from >= to) return;
    std::vector<double> v(values.begin() + std::ptrdiff_t(from), values.begin() + std::ptrdiff_t(to));
    std::sort(v.begin(), v.end());
    std::printf("  %-22s min %10.1f  median %10.1f  max %10.1f\n", name, v.front(), v[v.size() / 2], v.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const std::string wav = argc > 2 ? argv[2] : "/tmp/korvane-card-bench-" + std::to_string(getpid()) + ".wav";

  // The sound server on real-time threads where allowed, as a desktop's
  // runs: the figures are of the keyer's path, not of a starved server.
  testsupport::PrivatePulseServer server(/*realtime=*/true);
  if (!server.running()) {
    std::printf("no PulseAudio server: %s\n", server.failure().c_str());
    return 1;
  }
  server.addNullSink("desk", "Desk");
  server.pactl({"set-default-sink", "desk"});

  CCustomCommandLineInfo cmd;
  CHalvornDlg dlg(cmd);
  dlg.InitAudioBuffer();
  dlg.m_pProgramAudio = std::make_unique<ProgramAudioCapture>();
  dlg.m_pProgramAudio->start();
  if (!dlg.m_pProgramAudio->waitUntilRecording(std::chrono::seconds(30))) {
    std::printf("the program sink did not come\n");
    return 1;
  }
  testsupport::TonePlayer tone(dlg.m_pProgramAudio->sinkName(), kToneHz, kAmplitude);

  SoftCardConfig config;
  config.modelName = "Bench Card";
  config.monitorAudioFile = wav;
  auto card = ComPtr<SoftCard>::attach(new SoftCard(config));
  DeviceRecord record;
  card->QueryInterface(IID_IDeckLinkOutput, record.output.putVoid());
  dlg.m_pCurrentDevice = &record;
  IDeckLinkOutput* output = record.output.get();
  output->SetAudioCallback(&dlg);
  output->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2, bmdAudioOutputStreamContinuous);

  Series cardLevel, ringLevel, ringTarget, rate;
  const auto start = std::chrono::steady_clock::now();
  std::printf("%d s of tone on the software card, recorded to %s\n", seconds, wav.c_str());
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::uint32_t buffered = 0;
    output->GetBufferedAudioSampleFrameCount(&buffered);
    const ProgramAudioFigures f = dlg.m_pProgramAudio->figures();
    cardLevel.add(buffered);
    ringLevel.add(double(f.fillFrames));
    ringTarget.add(double(f.targetFrames));
    rate.add(f.rate);
    if (second % 60 == 0 || second == seconds) {
      const std::size_t from = std::size_t(second - 1) / 60 * 60;
      std::printf("minute %d:\n", (second - 1) / 60 + 1);
      cardLevel.print("card buffer (frames)", from, second);
      ringLevel.print("capture ring (frames)", from, second);
      ringTarget.print("ring target (frames)", from, second);
      rate.print("capture rate (Hz)", from, second);
      const SoftCardAudioState now = card->audioState();
      std::printf("  so far: card underrun periods %llu; capture underruns %llu, trimmed %llu, dropped %llu; "
                  "alignments %llu\n",
                  static_cast<unsigned long long>(now.underrunPeriods), static_cast<unsigned long long>(f.underruns),
                  static_cast<unsigned long long>(f.trimmedFrames), static_cast<unsigned long long>(f.droppedFrames),
                  static_cast<unsigned long long>(dlg.m_nAudioAlignments.load()));
      std::fflush(stdout);
    }
  }
  const SoftCardAudioState state = card->audioState();
  const ProgramAudioFigures figures = dlg.m_pProgramAudio->figures();
  output->DisableAudioOutput();
  output->SetAudioCallback(nullptr);
  dlg.m_pCurrentDevice = nullptr;

  std::printf("overall (from the 10th second on, after the fill settled):\n");
  cardLevel.print("card buffer (frames)", 10, cardLevel.values.size());
  ringLevel.print("capture ring (frames)", 10, ringLevel.values.size());
  ringTarget.print("ring target (frames)", 10, ringTarget.values.size());
  rate.print("capture rate (Hz)", 10, rate.values.size());
  std::printf("card: %llu blocks, %llu underrun periods; capture: %llu underruns, %llu trimmed, %llu overflow frames, "
              "latency %lld us\n",
              static_cast<unsigned long long>(state.scheduledBlocks),
              static_cast<unsigned long long>(state.underrunPeriods),
              static_cast<unsigned long long>(figures.underruns), static_cast<unsigned long long>(figures.trimmedFrames),
              static_cast<unsigned long long>(figures.overflowFrames),
              static_cast<long long>(dlg.m_pProgramAudio->latency().count()));
  dlg.m_pProgramAudio->stop();

  // The recording: from the first full-level sample on, every sample of the
  // left channel continues the sine.
  const testsupport::WavFile file = testsupport::readWav(wav);
  if (!file.valid) {
    std::printf("recording unreadable: %s\n", file.problem.c_str());
    return 1;
  }
  const std::vector<std::int16_t> samples = file.samples16();
  const std::size_t frames = samples.size() / 2;
  std::size_t first = 0;
  while (first < frames && std::abs(samples[first * 2]) < kAmplitude * 0.9) ++first;
  const double c = 2 * std::cos(2 * M_PI * kToneHz / 48000);
  // Breaks in the first seconds of the tone are counted apart: the card
  // lines the sound up with the picture once the tone's stream has told its
  // latency (a gap or a drop, once).
  const std::size_t settled = first + kSettlingSeconds * 48000;
  std::uint64_t breaks = 0, settlingBreaks = 0;
  double worst = 0;
  for (std::size_t n = first + 2; n < frames; ++n) {
    const double residual = std::fabs(samples[n * 2] - (c * samples[(n - 1) * 2] - samples[(n - 2) * 2]));
    if (n >= settled) worst = std::max(worst, residual);
    if (residual <= kBreak) continue;
    if (n < settled) {
      ++settlingBreaks;
      continue;
    }
    if (++breaks <= 10) std::printf("break at %.3f s of the recording: residual %.0f\n", double(n) / 48000, residual);
  }
  std::printf("phase breaks in the first %d s of the tone (lining up): %llu\n", kSettlingSeconds,
              static_cast<unsigned long long>(settlingBreaks));
  std::printf("recording: %.1f s, tone from %.3f s; phase breaks after the first %d s (gaps, drops, repeats): %llu; "
              "worst residual %.1f (of amplitude %.0f)\n",
              double(frames) / 48000, double(first) / 48000, kSettlingSeconds, static_cast<unsigned long long>(breaks), worst,
              kAmplitude);
  if (argc <= 2) std::remove(wav.c_str());
  return breaks == 0 ? 0 : 2;
}
