// Figures of the software card's output clock, fed the way the keyer feeds a
// card (a pool of frames scheduled ahead from the completions): for each of
// five broadcast modes, the frames that left the screen per second against the
// mode's exact rate (steady clock), the drift of the last frame's display time
// against n × frameDuration, the drift of the wall time of those frames, the
// late, dropped and repeated frames, and the clock thread's wake-up lateness.
// Not a test: it prints what it measures. Run it on two cores:
//
//   taskset -c 0,1 card_clock_bench [seconds per mode, default 60] [runs, default 1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "keyer/output/soft_card.h"
#include "tests/output/fed_playback.h"

namespace {

const char* const kModes[] = {"1080i59.94", "NTSC", "1080p23.98", "1080p50", "1080p60"};

struct Figures {
  double framesPerSecond = 0;
  double deviationPercent = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::vector<SoftCardModeConfig> modes;
  for (const char* name : kModes)
    for (const SoftCardModeConfig& m : StandardSoftCardModes())
      if (m.name == name) modes.push_back(m);
  SoftCardConfig config;
  config.modelName = "Clock Bench Card";
  config.internalKeying = config.externalKeying = true;
  config.modes = modes;
  auto card = ComPtr<SoftCard>::attach(new SoftCard(config));

  std::printf("%d s per mode, %d run(s); target: within 0.05 %% of the exact rate, 0 late, 0 dropped\n", seconds,
              runs);
  std::printf("%-11s %3s %12s %12s %9s %11s %11s %6s %7s %8s %6s %9s\n", "mode", "run", "exact f/s", "shown f/s",
              "dev %", "drift n*fd", "wall ms", "late", "dropped", "repeated", "missed", "wake max");
  std::map<std::string, std::vector<Figures>> all;
  bool failed = false;
  for (int run = 1; run <= runs; ++run) {
    for (const SoftCardModeConfig& mode : modes) {
      const testsupport::FedPlaybackResult r =
          testsupport::FedPlayback::play(card.get(), mode, std::chrono::seconds(seconds));
      if (FAILED(r.firstError)) {
        std::printf("%-11s card call failed: 0x%08x\n", mode.name.c_str(), static_cast<unsigned>(r.firstError));
        failed = true;
        continue;
      }
      const double exact = double(mode.timeScale) / double(mode.frameDuration);
      Figures f;
      f.framesPerSecond = r.paceSeconds > 0 ? r.paceFrames / r.paceSeconds : 0;
      f.deviationPercent = (f.framesPerSecond - exact) / exact * 100.0;
      all[mode.name].push_back(f);
      const OutputClockStatistics& c = r.running;
      // The steady clock's time of the frames shown against n × frameDuration.
      const double wallDriftMs = (r.paceSeconds - r.paceFrames / exact) * 1000.0;
      std::printf("%-11s %3d %12.5f %12.5f %+9.5f %11lld %+11.3f %6llu %7llu %8llu %6llu %7.3fms\n",
                  mode.name.c_str(), run, exact, f.framesPerSecond, f.deviationPercent,
                  static_cast<long long>(c.lastFrameDrift), wallDriftMs,
                  static_cast<unsigned long long>(c.framesDisplayedLate),
                  static_cast<unsigned long long>(c.framesDropped), static_cast<unsigned long long>(c.framesRepeated),
                  static_cast<unsigned long long>(c.framesMissed), c.maxWakeLatenessNs / 1e6);
    }
  }
  if (runs > 1) {
    std::printf("\n%-11s %12s %12s %12s   (deviation from the exact rate, %%)\n", "mode", "min", "median", "max");
    for (const SoftCardModeConfig& mode : modes) {
      std::vector<double> d;
      for (const Figures& f : all[mode.name]) d.push_back(f.deviationPercent);
      if (d.empty()) continue;
      std::sort(d.begin(), d.end());
      std::printf("%-11s %+12.5f %+12.5f %+12.5f\n", mode.name.c_str(), d.front(), d[d.size() / 2], d.back());
    }
  }
  return failed ? 1 : 0;
}
