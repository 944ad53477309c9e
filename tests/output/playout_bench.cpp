// Figures of the playout on the software card with the demo lower third and
// an animated page (a CSS animation, a Web Animation and a bar moved by
// requestAnimationFrame): frames displayed a second against the exact rate,
// the last frame's drift, late, dropped and repeated card frames, pictures
// late, the user-interface thread's busy time per tick in wall-clock and in
// the thread's own CPU time, with each step of the tick, the copies a frame,
// the CPU and page faults of the keyer and of its web processes (from /proc),
// and the frame path's CPU a frame against a floor measured in the same run:
// the capture (the same page's pictures made, read in and released at the
// field rate with nothing else) plus one memcpy of a frame. Not a test: it
// prints what it measures. Run it on two cores: taskset -c 0,1 playout_bench.
// With the painted-time page it also reads the page time painted into every
// field the card shows and counts the fields that show an older picture than
// the one before, the repeats and the steps. The page clock's request, which
// the keyer makes in a turn of the main loop of its own after the tick, is
// timed in that turn (wall-clock and the thread's CPU time).
//
//   playout_bench [seconds per run, default 600] [pages] [formats] [preview zoom %, 0: hidden]
//                 [runs, default 1] [pageclock=0]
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
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>
#include <ctime>
#include <fstream>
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

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Passes every call to the keyer's real view and times the renders.
class TimedView : public testsupport::ForwardingWebView {
 public:
  using ForwardingWebView::ForwardingWebView;
  const RenderBuffer* render() override {
    renderStart = Clock::now();
    renderCpu = threadCpuSeconds();
    const RenderBuffer* result = view()->render();
    renderEnd = Clock::now();
    ++renders;
    return result;
  }
  const RenderBuffer* renderAt(std::int64_t pageTimeUs) override {
    renderStart = Clock::now();
    renderCpu = threadCpuSeconds();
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
    requestCpu = threadCpuSeconds();
    ++requests;
    const bool asked = view()->requestPicture(pageTimeUs);
    requestEnd = Clock::now();
    return asked;
  }

  long renders = 0;
  long requests = 0;
  long backwards = 0;
  std::int64_t lastPageTimeUs = -1;
  Clock::time_point renderStart, renderEnd, requestStart, requestEnd;
  double requestCpu = 0, renderCpu = 0;  // the thread's CPU seconds at the calls' starts
};

// Passes the engine's update and callbacks to the keyer's real engine and times them.
class TimedCore : public WebCore {
 public:
  explicit TimedCore(std::unique_ptr<WebCore> core) : m_core(std::move(core)) {}
  WebView* createWebView(int width, int height, bool unused) override {
    return m_core->createWebView(width, height, unused);
  }
  // The tick's last step, whichever of the two it calls.
  void update() override {
    timed([this] { m_core->update(); });
  }
  void deliverCallbacks() override {
    timed([this] { m_core->deliverCallbacks(); });
  }
  template <class F>
  void timed(F f) {
    updateStart = Clock::now();
    updateCpuStart = threadCpuSeconds();
    f();
    updateEnd = Clock::now();
    updateCpuEnd = threadCpuSeconds();
    ++updates;
  }

  long updates = 0;
  Clock::time_point updateStart, updateEnd;
  double updateCpuStart = 0, updateCpuEnd = 0;

 private:
  std::unique_ptr<WebCore> m_core;
};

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

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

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

// CPU seconds and page faults of one process (all its threads), from /proc.
struct ProcessUsage {
  double cpuSeconds = 0;
  long faults = 0;
};

bool readProcessStat(const std::string& path, int* parent, ProcessUsage* usage) {
  const std::string text = readFile(path);
  // The command name is in parentheses and may hold anything: the fields follow its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long ppid = 0, skip = 0, minflt = 0, majflt = 0;
  unsigned long long utime = 0, stime = 0;
  fields >> state >> ppid;
  for (int i = 0; i < 4; ++i) fields >> skip;  // pgrp, session, tty, tpgid
  fields >> skip >> minflt >> skip >> majflt >> skip >> utime >> stime;
  if (!fields) return false;
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  *parent = static_cast<int>(ppid);
  usage->cpuSeconds = double(utime + stime) / ticks;
  usage->faults = minflt + majflt;
  return true;
}

// The keyer (this process) and every process below it: the engine's web and
// network processes, whatever starts them in between.
struct TreeUsage {
  ProcessUsage keyer, children;
  std::map<int, ProcessUsage> each;  // by process id, children only
};

TreeUsage treeUsage() {
  TreeUsage usage;
  int parent = 0;
  readProcessStat("/proc/self/stat", &parent, &usage.keyer);
  std::map<int, int> parents;
  std::map<int, ProcessUsage> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessUsage one;
    if (readProcessStat(entry.path().string() + "/stat", &parent, &one)) {
      parents[std::stoi(name)] = parent;
      all[std::stoi(name)] = one;
    }
  }
  const int self = getpid();
  for (const auto& [pid, one] : all) {
    for (int up = parents[pid], hops = 0; up > 1 && hops < 16; up = parents.count(up) ? parents[up] : 0, ++hops)
      if (up == self) {
        usage.each[pid] = one;
        usage.children.cpuSeconds += one.cpuSeconds;
        usage.children.faults += one.faults;
        break;
      }
  }
  return usage;
}

// What the processes used between two readings; children that came or went
// in between count with what they used while both readings saw them.
struct UsageOver {
  double keyerCpu = 0, childrenCpu = 0;
  double keyerFaults = 0, childrenFaults = 0;
};

UsageOver usageOver(const TreeUsage& from, const TreeUsage& to) {
  UsageOver u;
  u.keyerCpu = to.keyer.cpuSeconds - from.keyer.cpuSeconds;
  u.keyerFaults = double(to.keyer.faults - from.keyer.faults);
  for (const auto& [pid, one] : to.each) {
    const auto before = from.each.find(pid);
    const ProcessUsage start = before != from.each.end() ? before->second : ProcessUsage{};
    u.childrenCpu += one.cpuSeconds - start.cpuSeconds;
    u.childrenFaults += double(one.faults - start.faults);
  }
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

// Calls f every period of the field rate (absolute deadlines) for seconds,
// running the main loop in between.
template <class F>
double everyField(double fieldsPerSecond, int seconds, F f) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fieldsPerSecond));
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next = start;
  std::int64_t field = 0;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next) {
      f(field++);
      next += period;
      continue;
    }
    // Woken by the main loop's own work or at the deadline, whichever is first.
    const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    bool fired = false;
    const guint wake = g_timeout_add(
        static_cast<guint>(std::max(0, waitMs)),
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(wake);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The capture floor: the engine making the pictures of the page at the run's
// format and field rate, each asked for at its page time, read in and
// released as the keyer does, with nothing copied or put on a card. CPU per
// frame of the keyer and its web processes, in milliseconds.
double captureMsPerFrame(WebCore& core, const std::string& url, int width, int height, double fieldsPerSecond,
                         double framesPerSecond, int seconds) {
  WebView* view = core.createWebView(width, height, false);
  if (!view) return 0;
  view->setTransparent(true);
  view->setPageClock(true);
  view->loadURL(url, "", "", "");
  const auto settle = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < settle || view->isLoadingPage()) {
    core.update();
    g_usleep(2000);
  }
  const std::int64_t fieldUs = static_cast<std::int64_t>(1e6 / fieldsPerSecond);
  const TreeUsage before = treeUsage();
  long asked = 0, fields = 0;
  const double elapsed = everyField(fieldsPerSecond, seconds, [&](std::int64_t field) {
    ++fields;
    if (view->requestPicture((field + 2) * fieldUs)) ++asked;
    view->renderAt(field * fieldUs);
    // As the keyer's tick: the callbacks only; the engine's own work runs in
    // the main loop's turns between the fields.
    core.deliverCallbacks();
  });
  const UsageOver used = usageOver(before, treeUsage());
  view->destroy();
  for (int i = 0; i < 20; ++i) core.update();
  std::printf("  capture: CPU %% of one core: keyer %.1f, its web processes %.1f, together %.1f; page faults/s: keyer %.0f,"
              " web processes %.0f; pictures asked for %ld of %ld fields\n",
              100.0 * used.keyerCpu / elapsed, 100.0 * used.childrenCpu / elapsed,
              100.0 * (used.keyerCpu + used.childrenCpu) / elapsed, used.keyerFaults / elapsed,
              used.childrenFaults / elapsed, asked, fields);
  return 1000.0 * (used.keyerCpu + used.childrenCpu) / (elapsed * framesPerSecond);
}

struct Breakdown {
  std::vector<double> request, render, handoff, acknowledge, update, rest;
  std::vector<double> tickCpu, updateCpu;  // the thread's CPU time, ms
};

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
                                    int seconds, int previewZoom, bool pageClock) {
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
  if (found < 0 || !dlg.m_pWebCore) {
    std::printf("%s: the software card has no such format, or no web engine\n", format.c_str());
    dlg.OnClose();
    dlg.DestroyWindow();
    return std::nullopt;
  }
  // Every update of the engine goes through the timed core from here on.
  auto timedCore = std::make_unique<TimedCore>(std::move(dlg.m_pWebCore));
  TimedCore& core = *timedCore;
  dlg.m_pWebCore = std::move(timedCore);

  dlg.m_cmbFormats->set_active(found);
  // The selected entry's mode: the card's current mode becomes it only when
  // the output starts, and the capture floor is of the run's own format.
  IDeckLinkDisplayMode* selectedMode = nullptr;
  if (dlg.m_pCurrentDevice) {
    const auto mode = dlg.m_pCurrentDevice->modes.find(format);
    if (mode != dlg.m_pCurrentDevice->modes.end()) selectedMode = mode->second.get();
  }
  const std::optional<OutputFormat> modeFormat =
      selectedMode ? PlayoutEngine::FormatForMode(selectedMode, nullptr) : std::nullopt;
  if (!modeFormat) std::printf("%s: no mode of that name on the card; no capture floor\n", format.c_str());
  double captureMs = 0;
  if (modeFormat) {
    const double fields = double(modeFormat->timeScale) * modeFormat->fieldFactor / double(modeFormat->frameDuration);
    captureMs = captureMsPerFrame(core, url, modeFormat->width, modeFormat->height, fields,
                                  fields / modeFormat->fieldFactor, std::max(5, seconds / 4));
  }

  if (previewZoom > 0) {
    for (int i = 0; i < 4; ++i) {
      dlg.m_cmbZoom->set_active(i);
      if (dlg.m_cmbZoom->get_active_text().raw() == std::to_string(previewZoom)) break;
    }
    dlg.m_chkShowPreview->set_active(true);
  }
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
  std::vector<double> tickMs, turnMs;
  std::vector<double> requestTurnMs, requestCallMs, requestTurnCpu;  // requests in turns of their own
  Breakdown parts;
  tickMs.reserve(static_cast<std::size_t>(seconds) * 70);
  double busyTotal = 0;

  const TreeUsage usageStart = treeUsage();
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  while (Clock::now() < end) {
    const long rendersBefore = view.renders;
    const long requestsBefore = view.requests;
    const long updatesBefore = core.updates;
    g_main_context_iteration(nullptr, TRUE);
    const auto t1 = Clock::now();
    // A tick's turn: from its first call of the view (the page clock's
    // request, or the render) to the end of the engine's update; the turn
    // goes on to the end of the main loop's iteration (what else was ready).
    const bool updated = core.updates != updatesBefore;
    if (!updated && view.requests != requestsBefore && view.renders == rendersBefore) {
      // The page clock's request in a turn of its own after the tick's.
      requestTurnMs.push_back(ms(view.requestStart, t1));
      requestCallMs.push_back(ms(view.requestStart, view.requestEnd));
      requestTurnCpu.push_back(1000.0 * (threadCpuSeconds() - view.requestCpu));
    }
    if (updated && (view.renders != rendersBefore || view.requests != requestsBefore)) {
      // The page clock's request counts with the tick when the tick makes it
      // (after its render); one made in a turn of its own is counted above.
      const bool rendered = view.renders != rendersBefore;
      const bool requested = view.requests != requestsBefore && (!rendered || view.requestStart >= view.renderStart);
      const auto t0 = rendered ? view.renderStart : view.requestStart;
      tickMs.push_back(ms(t0, core.updateEnd));
      turnMs.push_back(ms(t0, t1));
      parts.request.push_back(requested ? ms(view.requestStart, view.requestEnd) : 0);
      parts.render.push_back(rendered ? ms(view.renderStart, view.renderEnd) : 0);
      // The hand-off: after the render, up to the page clock's request (made
      // last) or, without one, up to the engine's callbacks.
      const auto handoffEnd = requested && (!rendered || view.requestStart >= view.renderEnd) ? view.requestStart
                                                                                             : core.updateStart;
      parts.handoff.push_back(rendered ? ms(view.renderEnd, handoffEnd) : 0);
      // From the request (or the hand-off) to the callbacks: the preview's
      // picture and the tick's acknowledgement to the timer.
      parts.acknowledge.push_back(ms(requested ? view.requestEnd : handoffEnd, core.updateStart));
      parts.update.push_back(ms(core.updateStart, core.updateEnd));
      parts.rest.push_back(ms(core.updateEnd, t1));
      const double cpu0 = rendered ? view.renderCpu : view.requestCpu;
      parts.tickCpu.push_back(1000.0 * (core.updateCpuEnd - cpu0));
      parts.updateCpu.push_back(1000.0 * (core.updateCpuEnd - core.updateCpuStart));
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = threadCpuSeconds() - cpuStart;
  const UsageOver used = usageOver(usageStart, treeUsage());
  const OutputFormat outputFormat = dlg.outputFormat();
  const PlayoutStatistics stats = dlg.m_playout.statistics();
  const SoftCardVideoState after = card ? card->videoState() : SoftCardVideoState{};
  std::optional<painted_time::Figures> painted;
  if (watcher) painted = watcher->figures();
  watcher.reset();

  dlg.StopOutput();  // ends the real view through the timed one
  dlg.OnClose();
  dlg.DestroyWindow();
  for (double t : turnMs) busyTotal += t;

  const double exactRate = double(outputFormat.timeScale) / double(outputFormat.frameDuration);
  const std::uint64_t frames = after.clock.framesDisplayed - before.clock.framesDisplayed;
  const std::uint64_t framesBuilt = stats.framesScheduled - statsBefore.framesScheduled;
  const std::uint64_t copies = stats.copies - statsBefore.copies;
  const Percentiles tick = percentiles(tickMs);
  const Percentiles turn = percentiles(turnMs);
  const double floorMs = memcpyFloorMs(std::size_t(outputFormat.width) * outputFormat.height * 4);
  std::printf("%s, %s page, preview %s, page clock %s, %.1f s (%s):\n", format.c_str(), page.c_str(),
              previewZoom > 0 ? (std::to_string(previewZoom) + " %").c_str() : "hidden", stats.pageClock ? "on" : "off",
              elapsed, readFile("/proc/loadavg").substr(0, 14).c_str());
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
  std::printf("  user-interface thread: busy %.1f %% in tick turns, CPU %.1f %% of one core\n",
              100.0 * busyTotal / 1000.0 / elapsed, 100.0 * cpu / elapsed);
  std::printf("  per tick (%zu ticks) p50 %.3f p99 %.3f max %.3f ms; its whole turn p50 %.3f p99 %.3f max %.3f ms\n",
              tickMs.size(), tick.p50, tick.p99, tick.max, turn.p50, turn.p99, turn.max);
  // Where the slowest ticks spend their time: each step's p50 and p99 over
  // all ticks, and its mean share in the ticks at or above the tick p99.
  const std::pair<const char*, const std::vector<double>*> steps[] = {
      {"page clock request", &parts.request}, {"render", &parts.render},
      {"hand-off (with the page clock's request in a turn of its own: and the preview and acknowledgement)", &parts.handoff},
      {"preview and acknowledgement", &parts.acknowledge},
      {"engine update or callbacks", &parts.update}, {"rest of the turn", &parts.rest}};
  const Percentiles tickCpu = percentiles(parts.tickCpu), updateCpu = percentiles(parts.updateCpu);
  std::printf("  per tick, the thread's CPU time: p50 %.3f p99 %.3f max %.3f ms (of it the engine's update or callbacks p50 %.3f p99 %.3f max %.3f ms)\n",
              tickCpu.p50, tickCpu.p99, tickCpu.max, updateCpu.p50, updateCpu.p99, updateCpu.max);
  if (!requestTurnMs.empty()) {
    const Percentiles turn = percentiles(requestTurnMs), call = percentiles(requestCallMs),
                      turnCpu = percentiles(requestTurnCpu);
    std::printf("  page clock requests in turns of their own after the tick (%zu): the turn p50 %.3f p99 %.3f max %.3f ms,"
                " the call p50 %.3f p99 %.3f max %.3f ms, the thread's CPU time p50 %.3f p99 %.3f max %.3f ms\n",
                requestTurnMs.size(), turn.p50, turn.p99, turn.max, call.p50, call.p99, call.max, turnCpu.p50,
                turnCpu.p99, turnCpu.max);
  }
  std::printf("  steps (p50 / p99 ms; mean ms in the ticks at or above p99):");
  for (const auto& [name, values] : steps) {
    const Percentiles p = percentiles(*values);
    double slow = 0;
    int count = 0;
    for (std::size_t i = 0; i < tickMs.size(); ++i)
      if (tickMs[i] >= tick.p99) {
        slow += (*values)[i];
        ++count;
      }
    std::printf(" %s %.3f / %.3f (%.3f);", name, p.p50, p.p99, count ? slow / count : 0.0);
  }
  std::printf("\n");
  std::printf("  copies per frame %.2f (one copy a field or frame into the card frame; the card shows it by reference)\n",
              framesBuilt ? double(copies) / double(framesBuilt) : 0.0);
  std::printf("  CPU %% of one core: keyer %.1f, its web processes %.1f, together %.1f; page faults/s: keyer %.0f, web processes %.0f\n",
              100.0 * used.keyerCpu / elapsed, 100.0 * used.childrenCpu / elapsed,
              100.0 * (used.keyerCpu + used.childrenCpu) / elapsed, used.keyerFaults / elapsed,
              used.childrenFaults / elapsed);
  const double pathMs = 1000.0 * (used.keyerCpu + used.childrenCpu) / (elapsed * exactRate);
  std::printf("  frame path %.3f ms CPU a frame; copy floor (memcpy of one frame, median) %.3f ms; capture %.3f ms a frame;"
              " path = %.2f x (capture + one copy), %.2f x one copy\n",
              pathMs, floorMs, captureMs, captureMs + floorMs > 0 ? pathMs / (captureMs + floorMs) : 0.0,
              floorMs > 0 ? pathMs / floorMs : 0.0);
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
  const int previewZoom = argc > 4 ? std::atoi(argv[4]) : 0;
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  const bool pageClock = !(argc > 6 && std::string(argv[6]) == "pageclock=0");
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
        if (auto r = runFormat(format, page, url->second, seconds, previewZoom, pageClock))
          all[format + ", " + page].push_back(*r);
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
