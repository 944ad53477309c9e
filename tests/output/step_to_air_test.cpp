// How long a page's step takes to leave the card as a field: the video path's
// latency as a page's sound sees it. A page paints, at each step of its
// clock, the wall time at which its step runs (Date.now(), which the page
// clock leaves on the wall clock) into its top lines; each field that first
// shows a step's picture is timed as it leaves the software card (PAL, upper
// field first: the lower field half a frame after the frame time), and the
// difference is the time from the script's run in the page to the field on
// air. The keyer's sound lead takes this to be latencyFields fields (from
// the tick that asks for the step); what the step's script and the engine's
// round trip add to it shows here as the part below that figure.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/field_copy.h"
#include "tests/output/card_window_fixture.h"
#include "tests/output/painted_time.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;

// Wall time is painted in microseconds modulo this (4000 s, within 32 bits).
constexpr std::int64_t kWrapUs = 4000000000;

// The wall time of the step in microseconds, modulo kWrapUs: Date.now()
// counts milliseconds.
std::string wallTimeUs() { return "(Date.now() % " + std::to_string(kWrapUs / 1000) + ") * 1000"; }

std::int64_t wallUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// On the card's clock thread as each frame goes on air: for each field that
// shows a step not shown before, the wall time it leaves less the step's.
class StepToAirWatcher {
 public:
  StepToAirWatcher(ComPtr<SoftCard> card, int firstFieldLine, std::int64_t fieldUs)
      : m_card(std::move(card)), m_firstFieldLine(firstFieldLine), m_fieldUs(fieldUs) {
    m_card->watchFrames([this](IDeckLinkVideoFrame* frame, std::uint64_t) { onFrame(frame); });
  }
  ~StepToAirWatcher() { m_card->watchFrames({}); }
  std::vector<double> latenciesMs() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_latenciesMs;
  }

 private:
  void onFrame(IDeckLinkVideoFrame* frame) {
    const std::int64_t now = wallUs();
    void* bytes = nullptr;
    if (!frame || FAILED(frame->GetBytes(&bytes)) || !bytes) return;
    const auto times = painted_time::DecodeFrame(static_cast<const std::uint8_t*>(bytes), int(frame->GetWidth()),
                                                 int(frame->GetHeight()), int(frame->GetRowBytes()), 2,
                                                 m_firstFieldLine);
    std::lock_guard<std::mutex> guard(m_lock);
    for (std::size_t f = 0; f < times.size(); ++f) {
      if (!times[f] || times[f] == m_last) continue;
      m_last = times[f];
      const std::int64_t leaves = (now + std::int64_t(f) * m_fieldUs) % kWrapUs;
      // Date.now() counts whole milliseconds: the step ran half of one later on average.
      std::int64_t latency = leaves - *times[f] - 500;
      if (latency < -kWrapUs / 2) latency += kWrapUs;
      m_latenciesMs.push_back(double(latency) / 1000.0);
    }
  }

  ComPtr<SoftCard> m_card;
  const int m_firstFieldLine;
  const std::int64_t m_fieldUs;
  std::mutex m_lock;
  std::optional<std::int64_t> m_last;
  std::vector<double> m_latenciesMs;
};

class StepToAirTest : public CardWindowTest {
 protected:
  testsupport::HttpServer server;
};

TEST_F(StepToAirTest, AStepsPictureLeavesTheCardLatencyFieldsAfterItsScriptRan) {
  server.addPage("/wall.html", painted_time::Page(wallTimeUs()));
  openWith(R"({"cards": [{"modelName": "Air", "modes": ["PAL"]}]})");
  dlg->m_editUrl->set_text(server.url("/wall.html"));
  dlg->GoToUrl();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return !dlg->m_pWebView->isLoadingPage(); }, 20000ms));
  testsupport::pumpFor(2s);  // the page is driven by its clock from here on
  ComPtr<SoftCard> card = softCard(dlg->m_pCurrentDevice);
  ASSERT_TRUE(card);
  const OutputFormat format = dlg->outputFormat();
  ASSERT_EQ(2u, format.fieldFactor);
  const std::int64_t fieldUs = 1000000 * format.frameDuration / format.timeScale / 2;
  std::vector<double> ms;
  {
    StepToAirWatcher watcher(card, FieldStartLine(format.fieldDominance, 0), fieldUs);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return watcher.latenciesMs().size() >= 500; }, 60000ms));
    ms = watcher.latenciesMs();
  }
  const OutputClockStatistics clock = card->videoState().clock;
  const double wakeMs = clock.framesElapsed > clock.framesMissed
                            ? double(clock.totalWakeLatenessNs) / double(clock.framesElapsed - clock.framesMissed) / 1e6
                            : 0;
  dlg->StopOutput();
  ASSERT_GE(ms.size(), 100u);
  std::sort(ms.begin(), ms.end());
  const double modelMs = double(dlg->m_playout.latencyFields()) * double(fieldUs) / 1000.0;
  std::printf("step to air: %zu fields, min %.1f  median %.1f  max %.1f ms (the clock's wake-ups %.2f ms late on "
              "average); modelled %.1f ms\n",
              ms.size(), ms.front(), ms[ms.size() / 2], ms.back(), wakeMs, modelMs);
  // A frame more or less on the way (a pool frame, a lead frame) is two
  // fields; what the step's script and the engine's round trip take is a
  // small part of one.
  EXPECT_NEAR(modelMs, ms[ms.size() / 2], double(fieldUs) / 1000.0);
}

}  // namespace
