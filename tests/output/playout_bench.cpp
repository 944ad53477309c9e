// Figures of the playout on the software card with the demo lower third, an
// animated page (a CSS animation, a Web Animation and a bar moved by
// requestAnimationFrame) or the painted-time page: frames displayed a second
// against the exact rate, the last frame's drift, late, dropped and repeated
// card frames, pictures late, the user-interface thread's busy share and busy
// time per tick, the copies a frame, the process's CPU and page faults, and
// the tick's cost against a copy of one frame measured in the same run. With
// the painted-time page it also reads the page time painted into every field
// the card shows and counts the fields that show an older picture than the
// one before, the repeats and the steps. Not a test: it prints what it
// measures. Run it on two cores: taskset -c 0,1 playout_bench.
//
//   playout_bench [seconds per run, default 600] [pages] [formats] [runs, default 1] [pageclock=0]
//
// pages: demo, animated, painted, both (demo and animated) or a comma list;
// formats: both (1080i59.94 and 1080p50), all (also NTSC, 1080p23.98 and
// 1080p60) or a comma list. With more than one run a summary of each format
// and page follows: min / median / max over the runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/field_copy.h"
#include "keyer/output/soft_card.h"
#include "platform/message_box.h"
#include "platform/preview_ended_event.h"
#include "tests/output/painted_time.h"
#include "tests/output/painted_time_watcher.h"
#include "tests/support/forwarding_web_view.h"
#include "tests/support/http_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_data_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Passes every call to the keyer's real view and times the renders.
class TimedView : public testsupport::ForwardingWebView {
 public:
  using ForwardingWebView::ForwardingWebView;
  const RenderBuffer* render() override {
    renderStart = Clock::now();
    const RenderBuffer* result = view()->render();
    renderEnd = Clock::now();
    ++renders;
    return result;
  }
  const RenderBuffer* renderAt(std::int64_t pageTimeUs) override {
    renderStart = Clock::now();
    const RenderBuffer* result = view()->renderAt(pageTimeUs);
    renderEnd = Clock::now();
    ++renders;
    // Page time on air: a picture showing an earlier time than the one before.
    if (result && result->pageTimeUs >= 0) {
      if (result->pageTimeUs < lastPageTimeUs) ++backwards;
      lastPageTimeUs = result->pageTimeUs;
    }
    return result;
  }
  bool requestPicture(std::int64_t pageTimeUs) override {
    requestStart = Clock::now();
    ++requests;
    return view()->requestPicture(pageTimeUs);
  }

  long renders = 0;
  long requests = 0;
  long backwards = 0;
  std::int64_t lastPageTimeUs = -1;
  Clock::time_point renderStart, renderEnd, requestStart;
};

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// The animated page: a CSS animation, a Web Animation and a bar that
// requestAnimationFrame moves with its timestamp, over a transparent page.
constexpr const char kAnimatedPage[] = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; }
@keyframes slide { from { transform: translateX(0); } to { transform: translateX(1600px); } }
#css { position: absolute; top: 100px; width: 200px; height: 80px; background: #c03; animation: slide 4s linear infinite; }
#wa { position: absolute; top: 300px; width: 200px; height: 80px; background: #3c0; }
#raf { position: absolute; top: 500px; width: 200px; height: 80px; background: #03c; }
</style></head><body><div id="css"></div><div id="wa"></div><div id="raf"></div><script>
document.getElementById('wa').animate([{ transform: 'translateX(0)' }, { transform: 'translateX(1600px)' }],
                                      { duration: 4000, iterations: Infinity });
const bar = document.getElementById('raf');
function step(t) { bar.style.transform = 'translateX(' + ((t * 0.4) % 1600) + 'px)'; requestAnimationFrame(step); }
requestAnimationFrame(step);
</script></body></html>)";

// The median time of one memcpy of bytes, in milliseconds (the copy floor).
double memcpyFloorMs(std::size_t bytes) {
  std::vector<unsigned char> from(bytes, 1), to(bytes, 0);
  std::vector<double> times;
  for (int i = 0; i < 41; ++i) {
    from[static_cast<std::size_t>(i) % bytes] = static_cast<unsigned char>(i);
    const auto t0 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] + 0 * to[bytes / 2];
}

struct ProcessUsage {
  double cpuSeconds = 0;
  long faults = 0;
};

ProcessUsage processUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  ProcessUsage u;
  u.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  u.faults = usage.ru_minflt + usage.ru_majflt;
  return u;
}

Percentiles percentiles(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  p.p50 = values[values.size() / 2];
  p.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  p.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  p.max = values.back();
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The machine's load averages, as uptime shows them.
std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  const std::size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return third == std::string::npos ? text : text.substr(0, third);
}

// What one run measured, for the summary over runs.
struct RunFigures {
  double deviationPercent = 0;      // frames displayed per second of the card's frame times
  double wallDeviationPercent = 0;  // frames displayed per wall-clock second
  double late = 0, dropped = 0, repeated = 0, picturesLate = 0;
  std::optional<painted_time::Figures> painted;
};

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

std::optional<RunFigures> runFormat(const std::string& format, const std::string& page, const std::string& url,
                                    int seconds, bool pageClock) {
  CCustomCommandLineInfo cmd;
  const char* const args[] = {"halvorn", "pageclock=0"};
  if (!pageClock) cmd.ParseCommandLine(2, args);
  CHalvornDlg dlg(cmd);
  if (!dlg.Create()) {
    std::printf("%s: the main window cannot be created\n", format.c_str());
    return std::nullopt;
  }
  int index = 0, found = -1;
  for (const Gtk::TreeRow& row : dlg.m_cmbFormats->get_model()->children()) {
    Glib::ustring text;
    row.get_value(dlg.m_cmbFormats->get_entry_text_column(), text);
    if (text.raw() == format) found = index;
    ++index;
  }
  if (found < 0) {
    std::printf("%s: the software card has no such format\n", format.c_str());
    dlg.OnClose();
    dlg.DestroyWindow();
    return std::nullopt;
  }
  dlg.m_cmbFormats->set_active(found);
  dlg.m_editUrl->set_text(url);
  dlg.GoToUrl();
  if (!dlg.m_bOutputRunning || !dlg.m_pWebView) {
    std::printf("%s: the output did not start (running %d, view %p)\n", format.c_str(), dlg.m_bOutputRunning,
                static_cast<void*>(dlg.m_pWebView));
    dlg.OnClose();
    dlg.DestroyWindow();
    return std::nullopt;
  }
  // Let the page load and settle before measuring.
  testsupport::pumpFor(std::chrono::seconds(3));
  dlg.m_pageState = PageState::Ready;
  TimedView view(dlg.m_pWebView);
  dlg.m_pWebView = &view;

  ComPtr<SoftCard> card = FindSoftCard("Software Card 1");
  std::optional<PaintedTimeWatcher> watcher;
  if (card && page == "painted") {
    const OutputFormat f = dlg.outputFormat();
    watcher.emplace(card, int(f.fieldFactor), FieldStartLine(f.fieldDominance, 0),
                    1e6 * double(f.frameDuration) / double(f.timeScale) / double(f.fieldFactor));
  }
  const SoftCardVideoState before = card ? card->videoState() : SoftCardVideoState{};
  const PlayoutStatistics statsBefore = dlg.m_playout.statistics();
  std::vector<double> busyMs;
  busyMs.reserve(static_cast<std::size_t>(seconds) * 70);
  double busyTotal = 0;

  const ProcessUsage usageStart = processUsage();
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const long rendersBefore = view.renders;
    const long requestsBefore = view.requests;
    g_main_context_iteration(nullptr, TRUE);
    const auto t1 = Clock::now();
    // The tick's turn, from its first call of the view (the page clock's
    // request, or the render) to the end of the turn: the picture handed to
    // the worker and the engine's update.
    if (view.renders != rendersBefore) {
      const auto t0 = view.requests != requestsBefore ? std::min(view.requestStart, view.renderStart) : view.renderStart;
      busyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = threadCpuSeconds() - cpuStart;
  const ProcessUsage usageEnd = processUsage();
  const OutputFormat outputFormat = dlg.outputFormat();
  const PlayoutStatistics stats = dlg.m_playout.statistics();
  const SoftCardVideoState after = card ? card->videoState() : SoftCardVideoState{};
  std::optional<painted_time::Figures> painted;
  if (watcher) painted = watcher->figures();
  watcher.reset();

  dlg.StopOutput();  // ends the real view through the timed one
  dlg.OnClose();
  dlg.DestroyWindow();
  for (double ms : busyMs) busyTotal += ms;

  const double exactRate = double(outputFormat.timeScale) / double(outputFormat.frameDuration);
  const std::uint64_t frames = after.clock.framesDisplayed - before.clock.framesDisplayed;
  const std::uint64_t framesBuilt = stats.framesScheduled - statsBefore.framesScheduled;
  const std::uint64_t copies = stats.copies - statsBefore.copies;
  const Percentiles busy = percentiles(busyMs);
  const double floorMs = memcpyFloorMs(std::size_t(outputFormat.width) * outputFormat.height * 4);
  const double framesPerTick = 1.0 / outputFormat.fieldFactor;
  std::printf("%s, %s page, page clock %s, %.1f s (load %s):\n", format.c_str(), page.c_str(),
              stats.pageClock ? "on" : "off", elapsed, loadAverage().c_str());
  // Per second of the card's own frame times (displayed + repeated), and per wall-clock second.
  const std::uint64_t frameTimes = after.clock.framesElapsed - before.clock.framesElapsed;
  const double cardRate = frameTimes ? frames * exactRate / double(frameTimes) : 0;
  std::printf("  frames displayed %.4f/s against %.4f exact (%+.4f %%), %.4f per wall-clock second; drift of the last frame %lld units of 1/%lld s\n",
              cardRate, exactRate, 100.0 * (cardRate - exactRate) / exactRate, frames / elapsed,
              static_cast<long long>(after.clock.lastFrameDrift), static_cast<long long>(outputFormat.timeScale));
  std::printf("  card frames late %llu, dropped %llu, repeated %llu (missed wake-ups %llu)\n",
              static_cast<unsigned long long>(after.clock.framesDisplayedLate - before.clock.framesDisplayedLate),
              static_cast<unsigned long long>(after.clock.framesDropped - before.clock.framesDropped),
              static_cast<unsigned long long>(after.clock.framesRepeated - before.clock.framesRepeated),
              static_cast<unsigned long long>(after.clock.framesMissed - before.clock.framesMissed));
  std::printf("  pictures late %llu (of them repeated while copying %llu), fields skipped %llu, frames not built %llu\n",
              static_cast<unsigned long long>(stats.picturesLate - statsBefore.picturesLate),
              static_cast<unsigned long long>(stats.fieldsRepeated - statsBefore.fieldsRepeated),
              static_cast<unsigned long long>(stats.fieldsSkipped - statsBefore.fieldsSkipped),
              static_cast<unsigned long long>(stats.framesNotBuilt - statsBefore.framesNotBuilt));
  std::printf("  user-interface thread: busy %.1f %% in ticks, CPU %.1f %% of one core; per tick p50 %.3f p99 %.3f max %.3f ms\n",
              100.0 * busyTotal / 1000.0 / elapsed, 100.0 * cpu / elapsed, busy.p50, busy.p99, busy.max);
  std::printf("  copies per frame %.2f (one copy a field or frame into the card frame; the card shows it by reference)\n",
              framesBuilt ? double(copies) / double(framesBuilt) : 0.0);
  std::printf("  process CPU %.1f %% of one core, page faults %.0f/s (the page's own process not counted)\n",
              100.0 * (usageEnd.cpuSeconds - usageStart.cpuSeconds) / elapsed,
              double(usageEnd.faults - usageStart.faults) / elapsed);
  std::printf("  copy floor (memcpy of one frame, median) %.3f ms; tick p50 per frame %.3f ms = %.2f x the floor\n", floorMs,
              busy.p50 / framesPerTick, floorMs > 0 ? busy.p50 / framesPerTick / floorMs : 0.0);
  std::printf("  latency %d fields; pictures older than the one before %ld\n", stats.latencyFields, view.backwards);
  if (painted) {
    const painted_time::Figures& p = *painted;
    std::printf("  painted page time on air: %llu fields (%llu undecodable), %llu steps: backwards %llu (max step back %.3f ms), "
                "repeated %llu, one field on %llu, whole fields on %llu, max step %.3f ms; fields of card repeats %llu "
                "(of them stepping back %llu)\n",
                static_cast<unsigned long long>(p.fields), static_cast<unsigned long long>(p.undecodable),
                static_cast<unsigned long long>(p.steps), static_cast<unsigned long long>(p.backwards),
                p.maxStepBackUs / 1000.0, static_cast<unsigned long long>(p.repeated),
                static_cast<unsigned long long>(p.oneField), static_cast<unsigned long long>(p.wholeFields),
                p.maxStepUs / 1000.0, static_cast<unsigned long long>(p.cardRepeatFields),
                static_cast<unsigned long long>(p.backwardsInCardRepeats));
  }
  RunFigures r;
  r.deviationPercent = 100.0 * (cardRate - exactRate) / exactRate;
  r.wallDeviationPercent = 100.0 * (frames / elapsed - exactRate) / exactRate;
  r.late = double(after.clock.framesDisplayedLate - before.clock.framesDisplayedLate);
  r.dropped = double(after.clock.framesDropped - before.clock.framesDropped);
  r.repeated = double(after.clock.framesRepeated - before.clock.framesRepeated);
  r.picturesLate = double(stats.picturesLate - statsBefore.picturesLate);
  r.painted = painted;
  return r;
}

// "min / median / max" of values.
std::string spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[160];
  std::snprintf(text, sizeof text, (std::string(format) + " / " + format + " / " + format).c_str(), values.front(),
                values[values.size() / 2], values.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const std::string pages = argc > 2 ? argv[2] : "both";
  const std::string formats = argc > 3 ? argv[3] : "both";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const bool pageClock = !(argc > 5 && std::string(argv[5]) == "pageclock=0");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "playout_bench needs a display\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();
  testsupport::TempDataFolder folder;  // the user's own settings stay untouched
  unsetenv("KORVANE_SOFTCARD_CONFIG");   // the software card's default formats
  platform::setMessageBoxHook([](const platform::MessageBoxRequest& request) {
    std::printf("message box \"%s\": %s\n", request.caption.c_str(), request.text.c_str());
    return platform::IDYES;
  });
  platform::createPreviewEndedEvent();

  testsupport::HttpServer server;
  server.addPage("/lower_third.html", readFile(KORVANE_DEMO_PAGE));
  server.addPage("/animated.html", kAnimatedPage);
  server.addPage("/painted.html", painted_time::Page());
  const std::map<std::string, std::string> urls = {{"demo", server.url("/lower_third.html")},
                                                   {"animated", server.url("/animated.html")},
                                                   {"painted", server.url("/painted.html")}};
  const std::vector<std::string> pageList = pages == "both" ? std::vector<std::string>{"demo", "animated"} : splitList(pages);
  const std::vector<std::string> formatList =
      formats == "both"  ? std::vector<std::string>{"1080i59.94", "1080p50"}
      : formats == "all" ? std::vector<std::string>{"1080i59.94", "NTSC", "1080p23.98", "1080p50", "1080p60"}
                         : splitList(formats);
  std::map<std::string, std::vector<RunFigures>> all;
  for (int run = 1; run <= runs; ++run) {
    for (const std::string& format : formatList) {
      for (const std::string& page : pageList) {
        const auto url = urls.find(page);
        if (url == urls.end()) {
          std::printf("no page %s (demo, animated, painted)\n", page.c_str());
          continue;
        }
        if (runs > 1) std::printf("run %d of %d: ", run, runs);
        if (auto r = runFormat(format, page, url->second, seconds, pageClock)) all[format + ", " + page].push_back(*r);
      }
    }
  }
  if (runs > 1) {
    std::printf("\nsummary over %d runs of %d s, min / median / max (page clock %s):\n", runs, seconds,
                pageClock ? "on" : "off");
    for (const auto& [name, list] : all) {
      auto pick = [&](auto field) {
        std::vector<double> v;
        for (const RunFigures& r : list) v.push_back(field(r));
        return v;
      };
      std::printf("  %s: deviation from the exact rate %s %% (wall clock %s %%); card late %s, dropped %s, "
                  "repeated %s; pictures late %s\n",
                  name.c_str(), spread(pick([](const RunFigures& r) { return r.deviationPercent; }), "%+.5f").c_str(),
                  spread(pick([](const RunFigures& r) { return r.wallDeviationPercent; }), "%+.4f").c_str(),
                  spread(pick([](const RunFigures& r) { return r.late; }), "%.0f").c_str(),
                  spread(pick([](const RunFigures& r) { return r.dropped; }), "%.0f").c_str(),
                  spread(pick([](const RunFigures& r) { return r.repeated; }), "%.0f").c_str(),
                  spread(pick([](const RunFigures& r) { return r.picturesLate; }), "%.0f").c_str());
    }
  }

  platform::closePreviewEndedEvent();
  platform::setMessageBoxHook({});
  return 0;
}
