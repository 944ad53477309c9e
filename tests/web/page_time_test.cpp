// Pictures in time order, the page clock and the end of the page process, on
// the real engine under Xvfb.

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

#include "keyer/web/page_clock.h"
#include "tests/support/child_processes.h"
#include "tests/web/web_engine_fixture.h"

namespace webtest {
namespace {

// ---- Pictures in time order ----

// A page that paints the count of its animation frames into its whole
// background (blue, green, red: the count's low, middle and high bytes).
const char kCountingPage[] =
    "<html><body style='margin:0'><script>var n=0;(function f(){n++;document.body.style.background="
    "'rgb('+((n>>16)&255)+','+((n>>8)&255)+','+(n&255)+')';requestAnimationFrame(f)})()</script></body></html>";

int countIn(const RenderBuffer& render) {
  const Bgra p = pixelAt(render, 10, 10);
  if (p.a != 255) return -1;  // not painted yet
  return p.b | (p.g << 8) | (p.r << 16);
}

struct OrderCase {
  const char* name;
  bool pageClock;  // driven by the page clock, a picture asked for each round
};

class PictureOrderTest : public WebEngineTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(PictureOrderTest, ARenderNeverShowsAnOlderPictureThanTheOneBefore) {
  // At 1920 x 1080 reading a picture in takes milliseconds, so newer pictures
  // are often still being read while older ones are ready.
  WebView* view = openPage("/count", kCountingPage, 1920, 1080, GetParam().pageClock);
  ASSERT_TRUE(view);
  ASSERT_TRUE(updateUntil([&] { return countIn(*view->render()) > 0; }));
  // Rendered as the output does at 50 fields a second: render, update, and
  // the main loop running until the next field, so that several pictures
  // may arrive between two renders.
  int last = -1, pictures = 0, backwards = 0;
  std::int64_t pageTime = 0;
  auto next = std::chrono::steady_clock::now();
  const auto until = next + std::chrono::seconds(6);
  while (next < until) {
    if (GetParam().pageClock && view->requestPicture(pageTime)) pageTime += 20000;
    const RenderBuffer* render = view->render();
    ASSERT_TRUE(render);
    const int count = countIn(*render);
    if (count >= 0) {
      if (count < last) ++backwards;
      if (count != last) ++pictures;
      last = std::max(last, count);
    }
    core->update();
    next += std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < next)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  EXPECT_EQ(backwards, 0) << "of " << pictures << " pictures";
  EXPECT_GT(pictures, 20);
}

INSTANTIATE_TEST_SUITE_P(Web, PictureOrderTest,
                         ::testing::Values(OrderCase{"EnginesClock", false}, OrderCase{"PageClock", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The page clock ----

TEST(PageClockStepTest, TellsThePageItsTimeInMillisecondsToTheMicrosecond) {
  const struct {
    std::int64_t us;
    const char* ms;
  } cases[] = {
      {0, "0.000"}, {16683, "16.683"}, {20000, "20.000"}, {1001, "1.001"}, {3600000000007LL, "3600000000.007"},
      {-5, "0.000"},  // no time before the clock's start
  };
  for (const auto& c : cases)
    EXPECT_EQ(PageClockStep(c.us),
              std::string("window.__korvanePageClock&&window.__korvanePageClock.step(") + c.ms + ")")
        << c.us;
}

// A bar 40 px wide moving right at 0.25 px a millisecond, from 0 to 600 px
// and again (2.4 s a round): 5 px a field at 50 fields a second. Each variant
// starts it mid-page, after the page has loaded.
constexpr int kTrack = 600;
constexpr int kStepPixels = 5;
constexpr std::int64_t kFieldUs = 20000;

struct MotionCase {
  const char* name;
  const char* page;
  int fields;  // steps checked
};

const char kBarStyle[] =
    "<style>html,body{margin:0;background:transparent;overflow:hidden}"
    "#bar{position:absolute;left:0;top:40px;width:40px;height:40px;background:rgb(0,200,0)}"
    ".go{animation:slide 2.4s linear infinite}"
    "@keyframes slide{from{transform:translateX(0)}to{transform:translateX(600px)}}</style>";

const MotionCase kMotionCases[] = {
    {"CssAnimation",
     "<div id=bar style='display:none'></div><script>setTimeout(function(){var b=document.getElementById('bar');"
     "b.style.display='block';b.className='go'},300)</script>", 1000},
    {"WebAnimation",
     "<script>setTimeout(function(){var b=document.createElement('div');b.id='bar';document.body.appendChild(b);"
     "b.animate([{transform:'translateX(0)'},{transform:'translateX(600px)'}],{duration:2400,iterations:Infinity})"
     "},300)</script>", 1000},
    {"AnimationFrame",
     "<div id=bar style='display:none'></div><script>setTimeout(function(){var b=document.getElementById('bar');"
     "var t0;requestAnimationFrame(function f(t){if(t0===undefined){t0=t;b.style.display='block'}"
     "b.style.transform='translateX('+(((t-t0)*0.25)%600)+'px)';requestAnimationFrame(f)})},300)</script>", 1000},
    // Across once (120 fields), shown as it starts.
    {"CssTransition",
     "<div id=bar style='opacity:0;transition:transform 2.4s linear'></div><script>setTimeout(function(){"
     "var b=document.getElementById('bar');b.style.opacity=1;b.style.transform='translateX(600px)'},300)</script>",
     110},
};

// The bar's left edge in the render's row 60, or -1 when it is not there.
int barAt(const RenderBuffer& render) {
  for (int x = 0; x < render.width; ++x)
    if (pixelAt(render, x, 60).a > 127) return x;
  return -1;
}

class PageClockTest : public WebEngineTest, public ::testing::WithParamInterface<MotionCase> {
 public:
  WebView* open(bool pageClock) {
    return openPage("/motion", std::string("<html><head>") + kBarStyle + "</head><body>" + GetParam().page +
                        "</body></html>",
                    640, 120, pageClock);
  }

  // The view's picture for one field at page time t: asked for, then waited for.
  const RenderBuffer* pictureAt(WebView* view, std::int64_t t) {
    const RenderBuffer* render = nullptr;
    if (!updateUntil([&] { return view->requestPicture(t); }, std::chrono::seconds(10))) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      core->update();
      render = view->renderAt(t);
      if (render && render->pageTimeUs == t) return render;
      g_usleep(300);
    }
    return nullptr;
  }
};

// Steps of the bar between consecutive pictures, in pixels along its track.
int stepBetween(int from, int to) { return ((to - from) % kTrack + kTrack) % kTrack; }

TEST_P(PageClockTest, EveryFieldShowsTheBarOneFieldOnWithThePageClock) {
  WebView* view = open(true);
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  const int kFields = GetParam().fields;
  std::int64_t t = 0;
  int previous = -1, measured = 0;
  std::map<int, int> steps;  // step in pixels -> how often
  // The bar appears a little after the load, on the wall clock.
  for (int field = 0; measured < kFields && field < kFields + 400; ++field, t += kFieldUs) {
    const RenderBuffer* render = pictureAt(view, t);
    ASSERT_TRUE(render) << "no picture for page time " << t;
    const int x = barAt(*render);
    if (x < 0) {
      ASSERT_EQ(previous, -1) << "the bar went away at field " << field;
      continue;
    }
    if (previous >= 0) {
      ++steps[stepBetween(previous, x)];
      ++measured;
    }
    previous = x;
  }
  EXPECT_EQ(measured, kFields);
  std::ostringstream seen;
  for (const auto& [step, count] : steps) seen << step << " px: " << count << "  ";
  EXPECT_EQ(steps[kStepPixels], measured) << seen.str();
}

TEST_P(PageClockTest, WithoutThePageClockTheBarFollowsTheEnginesOwnSteps) {
  // The same check, one field each 20 ms of the wall clock, without the page
  // clock: the engine's refresh and the fields do not line up, so the bar
  // does not move one step per field throughout.
  WebView* view = open(false);
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  EXPECT_FALSE(view->requestPicture(0));
  int previous = -1, measured = 0;
  std::map<int, int> steps;
  auto next = std::chrono::steady_clock::now();
  const auto until = next + std::chrono::seconds(12);
  const int fields = std::min(300, GetParam().fields);
  while (measured < fields && std::chrono::steady_clock::now() < until) {
    next += std::chrono::microseconds(kFieldUs);
    while (std::chrono::steady_clock::now() < next) {
      core->update();
      g_usleep(500);
    }
    const RenderBuffer* render = view->render();
    ASSERT_TRUE(render);
    EXPECT_EQ(render->pageTimeUs, -1);
    const int x = barAt(*render);
    if (x < 0) continue;
    if (previous >= 0) {
      ++steps[stepBetween(previous, x)];
      ++measured;
    }
    previous = x;
  }
  ASSERT_GE(measured, fields * 3 / 4);
  EXPECT_LT(steps[kStepPixels], measured);
}

INSTANTIATE_TEST_SUITE_P(Web, PageClockTest, ::testing::ValuesIn(kMotionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebEngineTest, PageClockMovesFrameTimesAndPerformanceButNotDate) {
  // Fields 100 ms apart on the wall clock, 20 ms apart in page time. The
  // title: the step of the frame time, performance.now() in the frame against
  // the frame's time, and whether Date has moved on by the wall clock's 0.5 s.
  WebView* view = openPage("/times",
                           "<html><body><script>var last,d0=Date.now();requestAnimationFrame(function f(t){"
                           "if(last!==undefined)document.title=Math.round(t-last)+'|'+(performance.now()-t)+'|'+"
                           "(Date.now()-d0>=500?'wall':'held');last=t;requestAnimationFrame(f)})</script></body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  for (int field = 0; field <= 10; ++field) {
    ASSERT_TRUE(updateUntil([&] { return view->requestPicture(1000000 + field * kFieldUs); }));
    updateFor(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(updateUntil([&] { return listener.has(Callback::TitleReceived, "20|0|wall"); }))
      << "last title: " << (listener.calls.empty() ? "" : listener.calls.back().text);
}

TEST_F(WebEngineTest, PicturesCarryTheirPageTimeAndItNeverGoesBack) {
  WebView* view = openPage("/tags", "<html><body style='background:rgb(0,0,255)'></body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // Asked for at 0.5 s, then at 0.2 s: the second is still at 0.5 s.
  const std::int64_t asked[] = {500000, 200000, 700000};
  const std::int64_t tagged[] = {500000, 500000, 700000};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(updateUntil([&] { return view->requestPicture(asked[i]); }));
    ASSERT_TRUE(updateUntil([&] { return view->renderAt(tagged[i])->pageTimeUs == tagged[i]; }))
        << "asked for " << asked[i];
  }
  // A picture from before a time does not go back: the newest one stays.
  EXPECT_EQ(view->renderAt(0)->pageTimeUs, 700000);
  EXPECT_EQ(pixelAt(*view->render(), 5, 5), (Bgra{255, 0, 0, 255}));
}

// ---- The page process ----

TEST_F(WebEngineTest, KilledPageProcessClearsThePictureTellsTheListenerAndLoadsAgain) {
  const std::vector<int> before = testsupport::ChildProcessesNamed("WebKitWebProcess");
  WebView* view = openPage("/red", "<html><body style='background:rgb(255,0,0)'></body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(renderShows(view, 20, 20, {0, 0, 255, 255}));
  std::vector<int> pages;
  for (int pid : testsupport::ChildProcessesNamed("WebKitWebProcess"))
    if (std::find(before.begin(), before.end(), pid) == before.end()) pages.push_back(pid);
  ASSERT_FALSE(pages.empty()) << "no page process of this view";
  for (int pid : pages) ASSERT_EQ(kill(pid, SIGKILL), 0);

  ASSERT_TRUE(updateUntil([&] { return listener.has(Callback::WebProcessTerminated); }));
  EXPECT_EQ(listener.calls.back().view, view);
  // Transparent at once, and it stays so: nothing of the old page comes back.
  const RenderBuffer* render = view->render();
  ASSERT_TRUE(render);
  EXPECT_EQ(pixelAt(*render, 20, 20), (Bgra{0, 0, 0, 0}));
  updateFor(std::chrono::milliseconds(500));
  EXPECT_EQ(pixelAt(*view->render(), 20, 20), (Bgra{0, 0, 0, 0}));

  // Loaded again, the page is back.
  view->loadURL(server.url("/red"), "", "", "");
  EXPECT_TRUE(renderShows(view, 20, 20, {0, 0, 255, 255}));
  int reported = 0;
  for (const Callback& call : listener.calls) reported += call.kind == Callback::WebProcessTerminated;
  EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace webtest
