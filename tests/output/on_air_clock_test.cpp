// The on-air clock in the keyer's real window on the software card: frames at
// the format's exact rate with none dropped, and the output statistics reply
// before, during and after a run.

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "keyer/protocol/output_statistics_reply.h"
#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"
#include "tests/support/timeout_scale.h"

namespace {

using namespace std::chrono_literals;

// Plays formats through the keyer's window on a software card and checks the counts that come
// back. Each test picks a format in the window's own list, starts the output, installs a fake web
// view and then pumps events while frames play. The first test subtracts two readings of the
// card's clock, so start-up does not count, and the second checks the text of the statistics
// reply. The view has to be as large as the format's picture.
class OnAirClockTest : public CardWindowTest {
 protected:
  // The entry's position in the list doubles as the combo box row. A failed assertion returns from
  // this helper only, so the calling test goes on with the format selected before.
  void select(const std::string& format) {
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), format);
    ASSERT_NE(entries.end(), found) << format;
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
  }
  std::string reply() { return protocol::GetOutputStatisticsReply(dlg->OutputStatistics()); }
};

TEST_F(OnAirClockTest, EveryFormatShowsEveryFrameAtItsExactRate) {
  struct Case {
    const char* format;
    int width, height;
  };
  const Case cases[] = {{"1080i59.94", 1920, 1080}, {"NTSC", 720, 486}, {"1080p23.98", 1920, 1080},
                        {"1080p50", 1920, 1080},    {"1080p60", 1920, 1080}};
  openWith(std::nullopt);
  ComPtr<SoftCard> card = softCard(dlg->m_pCurrentDevice);
  ASSERT_TRUE(card);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    FakeWebView view(c.width, c.height);
    view.paint = [](std::vector<std::uint8_t>&) {};  // one still picture: the frame path alone is measured
    select(c.format);
    dlg->StartOutput();
    ASSERT_TRUE(dlg->m_bOutputRunning);
    view.install(*dlg);
    // Past the first frames (black until the lead is filled), a window of
    // about three seconds of the card's own frame times.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return card->videoState().clock.framesDisplayed >= 10; }, 20000ms));
    const OutputClockStatistics before = card->videoState().clock;
    testsupport::pumpFor(3s);
    const OutputClockStatistics after = card->videoState().clock;
    const PlayoutStatistics stats = dlg->m_playout.statistics();
    dlg->StopOutput();
    view.destroyed = true;

    const std::uint64_t times = after.framesElapsed - before.framesElapsed;
    const std::uint64_t shown = after.framesDisplayed - before.framesDisplayed;
    ASSERT_GT(times, 0u);
    ASSERT_GT(shown, 0u);
    if (!testsupport::underSanitizer()) {
      // Every frame time shows a new frame; a loaded machine may repeat a few.
      EXPECT_GE(double(shown), 0.98 * double(times)) << shown << " new frames in " << times << " frame times";
      EXPECT_EQ(0u, after.framesDropped - before.framesDropped);
      EXPECT_LE(after.framesDisplayedLate - before.framesDisplayedLate, 3u);
      EXPECT_EQ(0u, stats.framesDropped);
      EXPECT_EQ(0, after.lastFrameDrift) << "frame n is shown at n × frameDuration";
    }
    // Late or not, no frame goes on air before its own frame time.
    EXPECT_LE(after.lastFrameDrift, 0);
    const double copiesPerFrame = double(stats.copies) / double(std::max<std::uint64_t>(1, stats.framesScheduled));
    EXPECT_NEAR(dlg->outputFormat().fieldFactor, copiesPerFrame, 0.1) << "one copy a field or frame";
  }
}

TEST_F(OnAirClockTest, OutputStatisticsBeforeDuringAndAfterARun) {
  openWith(std::nullopt);
  ComPtr<SoftCard> card = softCard(dlg->m_pCurrentDevice);
  ASSERT_TRUE(card);
  select("1080i59.94");
  const std::string prefix = "{\"type\" : \"response\", \"id\" : \"";
  const std::string idle = prefix +
                           "getOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : \"1080i59.94\", "
                           "\"framesPerSecond\" : 29.970, \"secondsRunning\" : 0.000, \"framesDisplayed\" : 0, "
                           "\"framesLate\" : 0, \"framesDropped\" : 0, \"picturesLate\" : 0, \"latencyFields\" : 6, "
                           "\"pageClock\" : true}}";
  EXPECT_EQ(idle, reply());

  FakeWebView view(1920, 1080);
  view.paint = [](std::vector<std::uint8_t>&) {};
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return dlg->m_playout.statistics().framesDisplayed >= 30; }, 20000ms));
  const std::string during = reply();
  // Under a sanitizer's slowdown frames may come late or be dropped: the
  // reply's shape stays, its late and dropped counts are any number.
  const std::string none = testsupport::underSanitizer() ? "[0-9]+" : "0";
  const std::regex shape(std::regex_replace(
      prefix, std::regex(R"([{}"\\])"), R"(\$&)") +
      R"(getOutputStatistics" , "succeed" : true , "data" : \{"videoMode" : "1080i59\.94", "framesPerSecond" : 29\.970, )"
      R"("secondsRunning" : ([0-9]+\.[0-9]{3}), "framesDisplayed" : ([0-9]+), "framesLate" : )" + none +
      R"(, "framesDropped" : )" + none + R"(, "picturesLate" : ([0-9]+), "latencyFields" : 6, "pageClock" : true\}\})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(during, match, shape)) << during;
  const double seconds = std::stod(match[1].str());
  const int displayed = std::stoi(match[2].str());
  EXPECT_GE(displayed, 30);
  // Frames displayed lag the seconds running by the lead and the start.
  EXPECT_LE(displayed, seconds * 30000.0 / 1001.0 + 15.0);
  if (!testsupport::underSanitizer()) {
    EXPECT_NEAR(seconds * 30000.0 / 1001.0, displayed, 15.0);
  }

  // A format change while running restarts the counts.
  select("1080p50");
  view.install(*dlg);
  const std::string restarted = reply();
  EXPECT_NE(std::string::npos, restarted.find("\"videoMode\" : \"1080p50\", \"framesPerSecond\" : 50.000, "
                                              "\"secondsRunning\" : 0.0"))
      << restarted;
  EXPECT_NE(std::string::npos, restarted.find("\"framesDisplayed\" : 0,")) << restarted;
  EXPECT_NE(std::string::npos, restarted.find("\"latencyFields\" : 4,")) << restarted;

  dlg->StopOutput();
  view.destroyed = true;
  EXPECT_EQ(std::regex_replace(std::regex_replace(idle, std::regex("1080i59\\.94"), "1080p50"),
                               std::regex("29\\.970"), "50.000"),
            std::regex_replace(reply(), std::regex("\"latencyFields\" : 4"), "\"latencyFields\" : 6"));
}

}  // namespace
