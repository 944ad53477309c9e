// Figures of the card's audio stream as the controller feeds it: runs the
// software card with the controller's audio callback for some seconds and
// prints how full the card's buffer stayed. Not a test; run it by hand:
//   card_audio_bench [seconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/soft_card.h"

// Lets a software card pull audio from a dialog object, polls the card's buffer level about once a
// millisecond, and prints a row each second with the totals so far and the lowest level seen. The
// audio buffer and the current record are set up before the card's audio is enabled, because the
// callback works on both.
int main(int argc, char** argv) {
  // Text that is not a number gives 0, and then only the header is printed.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  CCustomCommandLineInfo cmd;
  CHalvornDlg dlg(cmd);
  dlg.InitAudioBuffer();

  SoftCardConfig config;
  config.modelName = "Bench Card";
  auto card = ComPtr<SoftCard>::attach(new SoftCard(config));
  DeviceRecord record;
  card->QueryInterface(IID_IDeckLinkOutput, record.output.putVoid());
  dlg.m_pCurrentDevice = &record;
  IDeckLinkOutput* output = record.output.get();
  output->SetAudioCallback(&dlg);
  output->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2, bmdAudioOutputStreamContinuous);

  std::printf("block %u sample frames, time scale %u\n", dlg.m_nAudioBlockLength, dlg.m_nAudioTimeScale);
  std::printf("%8s %10s %14s %14s %10s\n", "second", "calls", "buffered", "min buffered", "underruns");
  const auto start = std::chrono::steady_clock::now();
  // Starts at the maximum so that the first level seen during playback replaces it.
  std::uint64_t minBuffered = UINT64_MAX;
  for (int second = 1; second <= seconds; ++second) {
    // Counted from the common start, so time spent printing does not add up.
    const auto until = start + std::chrono::seconds(second);
    while (std::chrono::steady_clock::now() < until) {
      const SoftCardAudioState s = card->audioState();
      if (s.playbackRunning && s.bufferedSampleFrames < minBuffered) minBuffered = s.bufferedSampleFrames;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const SoftCardAudioState s = card->audioState();
    std::printf("%8d %10llu %14llu %14llu %10llu\n", second,
                static_cast<unsigned long long>(s.prerollCalls + s.playbackCalls),
                static_cast<unsigned long long>(s.bufferedSampleFrames),
                static_cast<unsigned long long>(minBuffered), static_cast<unsigned long long>(s.underrunPeriods));
  }
  // Audio goes off first, while the callback's dialog and record are still in place.
  output->DisableAudioOutput();
  output->SetAudioCallback(nullptr);
  dlg.m_pCurrentDevice = nullptr;
  return 0;
}
