// Figures, not a test: the stream output at a broadcast mode with the SRT
// program example (x264, AAC, MPEG-TS), fed at the mode's exact rate with a
// keyed picture and a tone, as a card's clock would feed it. Prints, for each
// run, the whole process's CPU share and the frames taken, late and dropped,
// then min/median/max of the CPU over the runs. Run it on two cores:
//   taskset -c 0,1 build/bin/stream_output_bench [mode] [seconds per run] [runs]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/output/stream_output_support.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string modeName = argc > 1 ? argv[1] : "1080i59.94";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 100;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const SoftCardModeConfig& mode = streamtest::standardMode(modeName);
  if (mode.width == 0) {
    std::fprintf(stderr, "no mode %s\n", modeName.c_str());
    return 2;
  }
  const bool interlaced = mode.fieldDominance != bmdProgressiveFrame;
  streamtest::TempFolder folder;
  const std::string pipeline = std::string("video. ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast") +
                               (interlaced ? " interlaced=true" : "") +
                               " ! mux. audio. ! audioconvert ! avenc_aac ! mux. mpegtsmux name=mux ! "
                               "srtsink uri=srt://127.0.0.1:7901?mode=listener wait-for-connection=false";
  streamtest::StreamConfigFile config(folder, "{\"outputs\": [{\"name\": \"Bench\", \"modes\": [\"" + modeName +
                                                  "\"], \"background\": \"#202060\", \"pipeline\": " +
                                                  streamtest::jsonText(pipeline) + "}]}");
  auto cards = streamtest::streamCards();
  if (cards.size() != 1) return 2;
  StreamOutputCard* card = cards[0].get();
  std::vector<double> shares;
  std::uint64_t totalLate = 0, totalDropped = 0, totalFrames = 0;
  for (int run = 0; run < runs; ++run) {
    if (FAILED(card->EnableVideoOutput(mode.code, 0))) {
      std::fprintf(stderr, "%s\n", card->lastError().c_str());
      return 1;
    }
    card->EnableAudioOutput(48000, 16, 2, 0);
    card->Enable(false);
    card->SetLevel(128);
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    card->CreateVideoFrame(mode.width, mode.height, mode.width * 4, bmdFormat8BitBGRA, 0, frame.put());
    streamtest::paintColumns(frame.get(), 0, static_cast<int>(mode.width / 2), {0, 0, 200, 200});
    const StreamOutputStatistics before = card->statistics();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const std::uint64_t frames = std::uint64_t(seconds) * mode.timeScale / mode.frameDuration;
    for (std::uint64_t n = 0; n < frames; ++n) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * mode.frameDuration * 1000000000LL / mode.timeScale));
      const std::int64_t begin = std::int64_t(n) * mode.frameDuration * 48000 / mode.timeScale;
      const auto count = static_cast<std::uint32_t>(std::int64_t(n + 1) * mode.frameDuration * 48000 / mode.timeScale - begin);
      std::vector<std::int16_t> samples = streamtest::tone(1000, 6000, begin, count);
      card->ScheduleAudioSamples(samples.data(), count, begin, 48000, nullptr);
      card->DisplayVideoFrameSync(frame.get());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const StreamOutputStatistics after = card->statistics();
    card->DisableAudioOutput();
    card->DisableVideoOutput();
    const std::uint64_t late = after.framesLate - before.framesLate;
    const std::uint64_t dropped = after.framesDropped - before.framesDropped;
    totalLate += late;
    totalDropped += dropped;
    totalFrames += frames;
    shares.push_back(100.0 * cpu / wall);
    std::printf("run %d: %s %.1f s, %llu frames, late %llu, dropped %llu, CPU %.1f %% of one core\n", run + 1,
                modeName.c_str(), wall, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(late),
                static_cast<unsigned long long>(dropped), shares.back());
    std::fflush(stdout);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("%s over %d runs of %d s: CPU min %.1f %%, median %.1f %%, max %.1f %% of one core; "
              "%llu frames, %llu late, %llu dropped\n",
              modeName.c_str(), runs, seconds, shares.front(), shares[shares.size() / 2], shares.back(),
              static_cast<unsigned long long>(totalFrames), static_cast<unsigned long long>(totalLate),
              static_cast<unsigned long long>(totalDropped));
  return 0;
}
