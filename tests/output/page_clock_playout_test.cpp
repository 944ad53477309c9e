// The page clock over the keyer's real path: a real page in the real web
// engine, played out at 720p50 on the software card. Each field's picture is
// the page at that field's own time: a bar moving at a constant speed steps
// by exactly one field's distance from field to field, for a CSS animation, a
// Web Animation and a requestAnimationFrame bar; with pageclock=0 the same
// check sees the engine's own steps. Page time never goes backwards.

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/support/forwarding_web_view.h"
#include "tests/support/http_server.h"
#include "tests/support/timeout_scale.h"

namespace {

using namespace std::chrono_literals;

// The bar moves 1 px a millisecond and wraps every 1000 px: 20 px a field at 50 frames a second.
constexpr int kWrap = 1000;
constexpr int kStepPx = 20;
constexpr int kRow = 40;  // a line through the bar

std::string page(const std::string& mover) {
  return R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; }
@keyframes slide { from { transform: translateX(0px); } to { transform: translateX(1000px); } }
#bar { position: absolute; left: 0; top: 0; width: 8px; height: 80px; background: #fff; will-change: transform; }
.css { animation: slide 1s linear infinite; }
</style></head><body><div id="bar"></div><script>
const bar = document.getElementById('bar');
)" + mover + R"(
</script></body></html>)";
}

const char kCss[] = "bar.className = 'css';";
const char kWebAnimation[] =
    "bar.animate([{transform: 'translateX(0px)'}, {transform: 'translateX(1000px)'}], {duration: 1000, iterations: Infinity});";
const char kAnimationFrame[] =
    "function step(t) { bar.style.transform = 'translateX(' + (t % 1000) + 'px)'; requestAnimationFrame(step); }\n"
    "requestAnimationFrame(step);";

// Passes every call to the keyer's view and notes, for each field's picture,
// the time the field asked for, the time the picture shows, and where the bar is.
class RecordingView : public testsupport::ForwardingWebView {
 public:
  struct Field {
    std::int64_t wantedUs;
    std::int64_t shownUs;
    int barX;  // -1: no bar on the line
  };
  using ForwardingWebView::ForwardingWebView;
  const RenderBuffer* render() override { return note(-1, view()->render()); }
  const RenderBuffer* renderAt(std::int64_t pageTimeUs) override {
    return note(pageTimeUs, view()->renderAt(pageTimeUs));
  }

  std::vector<Field> fields;

 private:
  const RenderBuffer* note(std::int64_t wanted, const RenderBuffer* picture) {
    if (!picture || !picture->buffer || picture->height <= kRow) return picture;
    int x = -1;
    const unsigned char* row = picture->buffer + static_cast<std::size_t>(kRow) * picture->rowSpan;
    for (int i = 0; i < picture->width; ++i)
      if (row[i * 4 + 3] > 128) {
        x = i;
        break;
      }
    fields.push_back({wanted, picture->pageTimeUs, x});
    return picture;
  }
};

class PageClockPlayoutTest : public CardWindowTest {
 protected:
  // Plays the page at 720p50 until `count` fields have been recorded.
  std::vector<RecordingView::Field> play(const std::string& body, std::vector<const char*> args, std::size_t count) {
    server.addPage("/bar.html", body);
    const std::string url = server.url("/bar.html");
    openWith(std::nullopt, args);
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), "720p50");
    EXPECT_NE(entries.end(), found);
    if (found == entries.end()) return {};
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
    dlg->m_editUrl->set_text(url);
    dlg->GoToUrl();
    EXPECT_TRUE(dlg->m_bOutputRunning);
    if (!dlg->m_pWebView) return {};
    EXPECT_TRUE(testsupport::pumpUntil([&] { return !dlg->m_pWebView->isLoadingPage(); }, 20000ms));
    testsupport::pumpFor(1s);  // the page is driven by its clock from here on
    RecordingView view(dlg->m_pWebView);
    dlg->m_pWebView = &view;
    EXPECT_TRUE(testsupport::pumpUntil([&] { return view.fields.size() >= count; }, 120000ms));
    std::vector<RecordingView::Field> fields = view.fields;
    dlg->StopOutput();  // ends the real view through the recording one
    return fields;
  }

  // Of consecutive fields that both got their own time's picture, those whose
  // bar moved by other than one field's distance.
  struct Steps {
    int onTime = 0;     // pairs with both pictures at their own time
    int wrongStep = 0;  // pairs (any) whose bar did not move by one field
    int pairs = 0;
    int backwards = 0;  // pictures showing an earlier time than the field before's
    std::string firstFaults;  // the first few faulty pairs, for the failure message
  };
  static void noteFault(Steps& s, std::size_t i, const RecordingView::Field& a, const RecordingView::Field& b) {
    if (std::count(s.firstFaults.begin(), s.firstFaults.end(), '\n') >= 8) return;
    char line[200];
    std::snprintf(line, sizeof line, "field %zu: wanted %lld -> %lld us, shown %lld -> %lld us, bar %d -> %d\n", i,
                  static_cast<long long>(a.wantedUs), static_cast<long long>(b.wantedUs),
                  static_cast<long long>(a.shownUs), static_cast<long long>(b.shownUs), a.barX, b.barX);
    s.firstFaults += line;
  }
  static Steps steps(const std::vector<RecordingView::Field>& fields) {
    Steps s;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const auto& a = fields[i - 1];
      const auto& b = fields[i];
      if (a.barX < 0 || b.barX < 0) continue;
      ++s.pairs;
      if (b.shownUs < a.shownUs) {
        ++s.backwards;
        noteFault(s, i, a, b);
      }
      const int moved = ((b.barX - a.barX) % kWrap + kWrap) % kWrap;
      const bool oneField = moved >= kStepPx - 1 && moved <= kStepPx + 1;
      const bool fieldApart = b.wantedUs - a.wantedUs == 20000;
      if (a.shownUs == a.wantedUs && b.shownUs == b.wantedUs && fieldApart) {
        ++s.onTime;
        if (!oneField) {
          ++s.wrongStep;
          noteFault(s, i, a, b);
        }
      } else if (a.wantedUs < 0 && !oneField) {
        ++s.wrongStep;  // page clock off: every pair counts
      }
    }
    return s;
  }

  testsupport::HttpServer server;
};

TEST_F(PageClockPlayoutTest, EachFieldShowsThePageAtItsOwnTime) {
  struct Case {
    const char* name;
    const char* mover;
  };
  const Case cases[] = {{"CSS animation", kCss}, {"Web Animation", kWebAnimation}, {"requestAnimationFrame", kAnimationFrame}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RecordingView::Field> fields = play(page(c.mover), {}, 1000);
    ASSERT_GE(fields.size(), 1000u);
    const Steps s = steps(fields);
    std::printf("%s: %d of %d pairs on time, %d steps of other than one field\n", c.name, s.onTime, s.pairs, s.wrongStep);
    // A loaded machine may deliver a picture late now and then (counted as
    // late; the field shows the newest there is); every pair on time steps by
    // exactly one field.
    if (testsupport::underSanitizer()) EXPECT_GT(s.onTime, 0) << "of " << s.pairs;
    else EXPECT_GE(s.onTime, static_cast<int>(0.9 * s.pairs)) << s.onTime << " of " << s.pairs;
    EXPECT_EQ(0, s.wrongStep) << "of " << s.onTime << " pairs on time\n" << s.firstFaults;
    EXPECT_EQ(0, s.backwards) << s.firstFaults;
    TearDown();
    SetUp();
  }
}

TEST_F(PageClockPlayoutTest, AHeavyPageKeepsTheCardFedAndTheMessagesFlowing) {
  // Every step of the page takes 45 ms of its own process: over two fields.
  const char kHeavy[] =
      "function step(t) { const s = Date.now(); while (Date.now() - s < 45) {}\n"
      "  bar.style.transform = 'translateX(' + (t % 1000) + 'px)'; requestAnimationFrame(step); }\n"
      "requestAnimationFrame(step);";
  server.addPage("/heavy.html", page(kHeavy));
  openWith(std::nullopt);
  const auto entries = listEntries(dlg->m_cmbFormats);
  const auto found = std::find(entries.begin(), entries.end(), "720p50");
  ASSERT_NE(entries.end(), found);
  dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
  dlg->m_editUrl->set_text(server.url("/heavy.html"));
  dlg->GoToUrl();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return !dlg->m_pWebView->isLoadingPage(); }, 20000ms));
  testsupport::pumpFor(1s);
  ComPtr<SoftCard> card = softCard(dlg->m_pCurrentDevice);
  ASSERT_TRUE(card);
  const OutputClockStatistics before = card->videoState().clock;
  const PlayoutStatistics statsBefore = dlg->m_playout.statistics();

  // A posted message, again and again: each is handled within about a tick.
  std::vector<double> waitsMs;
  for (int i = 0; i < 60; ++i) {
    const unsigned handled = CHalvornDlgTestAccess::defaultProcessed(*dlg);
    const auto posted = std::chrono::steady_clock::now();
    dlg->handle().post(platform::WM_USER + 999);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return CHalvornDlgTestAccess::defaultProcessed(*dlg) > handled; }, 5000ms));
    waitsMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
    testsupport::pumpFor(37ms);
  }
  const OutputClockStatistics after = card->videoState().clock;
  const PlayoutStatistics stats = dlg->m_playout.statistics();
  dlg->StopOutput();

  std::sort(waitsMs.begin(), waitsMs.end());
  std::printf("heavy page: posted message handled after p50 %.2f ms, max %.2f ms; %llu pictures late\n",
              waitsMs[waitsMs.size() / 2], waitsMs.back(),
              static_cast<unsigned long long>(stats.picturesLate - statsBefore.picturesLate));
  EXPECT_GT(stats.picturesLate, statsBefore.picturesLate) << "the late pictures are counted";
  const std::uint64_t times = after.framesElapsed - before.framesElapsed;
  EXPECT_GT(after.framesDisplayed, before.framesDisplayed) << "the card is fed";
  if (!testsupport::underSanitizer()) {
    EXPECT_LE(waitsMs[waitsMs.size() / 2], 20.0) << "one tick at 50 frames a second";
    EXPECT_LE(waitsMs.back(), 200.0) << "generous for a loaded machine";
    EXPECT_EQ(0u, after.framesDropped - before.framesDropped);
    // The card is fed: a new frame at almost every frame time, repeating the newest picture.
    EXPECT_GE(double(after.framesDisplayed - before.framesDisplayed), 0.95 * double(times));
  }
}

TEST_F(PageClockPlayoutTest, WithoutThePageClockTheEnginesOwnStepsShow) {
  const std::vector<RecordingView::Field> fields = play(page(kAnimationFrame), {"pageclock=0"}, 500);
  ASSERT_GE(fields.size(), 500u);
  for (const auto& f : fields) ASSERT_EQ(-1, f.shownUs) << "no picture is tagged with a page time";
  const Steps s = steps(fields);
  std::printf("page clock off: %d of %d steps of other than one field\n", s.wrongStep, s.pairs);
  // The engine's refresh is not the output's: many steps are off by one.
  EXPECT_GT(s.wrongStep, s.pairs / 20) << s.wrongStep << " of " << s.pairs;
  EXPECT_EQ(0, s.backwards);
}

}  // namespace
