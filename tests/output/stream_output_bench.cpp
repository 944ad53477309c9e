// Figures, not a test: the stream output at a broadcast mode with the SRT
// program example (x264, AAC, MPEG-TS), in scheduled playback on the card's
// own clock: a completion callback keeps four keyed frames scheduled as a
// keyer does, and a tone is scheduled every 10 ms a little ahead, as the
// keyer's audio callback does. Prints, for each run, the whole process's CPU
// share, the frames the pipeline took, late and dropped, and the clock's
// repeated and missed frame times, then min/median/max of the CPU over the
// runs. Run it on two cores:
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
    streamtest::Rescheduler keyer(card, mode);
    card->SetScheduledFrameCompletionCallback(&keyer);
    keyer.preroll(4, [&](IDeckLinkMutableVideoFrame* frame) {
      streamtest::paintColumns(frame, 0, static_cast<int>(mode.width / 2), {0, 0, 200, 200});
    });
    const StreamOutputStatistics before = card->statistics();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    card->StartScheduledPlayback(0, 48000, 1.0);
    // The tone, 10 ms blocks kept 40 ms ahead of the playback.
    std::int64_t scheduled = 0;
    const std::int64_t total = std::int64_t(seconds) * 48000;
    while (scheduled < total) {
      const auto now = std::chrono::steady_clock::now();
      const std::int64_t played = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 48 / 1000;
      while (scheduled < played + 1920 && scheduled < total) {
        std::vector<std::int16_t> samples = streamtest::tone(1000, 6000, scheduled, 480);
        card->ScheduleAudioSamples(samples.data(), 480, scheduled, 48000, nullptr);
        scheduled += 480;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    card->StopScheduledPlayback(0, nullptr, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const StreamOutputStatistics after = card->statistics();
    card->SetScheduledFrameCompletionCallback(nullptr);
    card->DisableAudioOutput();
    card->DisableVideoOutput();
    const std::uint64_t late = after.framesLate - before.framesLate;
    const std::uint64_t dropped = after.framesDropped - before.framesDropped;
    const std::uint64_t elapsed = after.clock.framesElapsed;
    totalLate += late;
    totalDropped += dropped;
    totalFrames += elapsed;
    shares.push_back(100.0 * cpu / wall);
    std::printf("run %d: %s %.1f s, %llu frame times, pipeline: late %llu, dropped %llu; clock: repeated %llu, "
                "missed %llu, keyer's frames late %llu, dropped %llu, audio late %llu; CPU %.1f %% of one core\n",
                run + 1, modeName.c_str(), wall, static_cast<unsigned long long>(elapsed),
                static_cast<unsigned long long>(late), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(after.clock.framesRepeated),
                static_cast<unsigned long long>(after.clock.framesMissed),
                static_cast<unsigned long long>(keyer.count(bmdOutputFrameDisplayedLate)),
                static_cast<unsigned long long>(keyer.count(bmdOutputFrameDropped)),
                static_cast<unsigned long long>(after.audioSampleFramesLate - before.audioSampleFramesLate),
                shares.back());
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
