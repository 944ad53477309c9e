// Figures of the render path, not a test. A view of 1920 x 1080 is ticked at
// the field rate of 1080i59.94 (59.94 ticks a second) as the output does:
// render on the user-interface thread, a copy of the picture as the card copy
// makes it, then the engine's update, with the main loop running between
// ticks. Two pages: the demo lower third and a page animated on every frame
// (a CSS animation, a Web Animation and a requestAnimationFrame bar).
//
// Prints per run: render() p50/p99 and update() p50/p99 on the user-interface
// thread (ms), new pictures a second, page faults a second of this process,
// this process's CPU and the web process's CPU (% of one core), and every
// thread of this process above 2 % of a core. Then min/median/max over the runs.
// Run it on two cores, e.g.
//   taskset -c 0,1 build/bin/web_render_bench [--seconds 10] [--runs 3] [--page-clock]
// under a display (Xvfb).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include "keyer/web/keyer_web_config.h"
#include "keyer/web/web_core.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_data_folder.h"

#ifndef KORVANE_DEMO_PAGE
#error "KORVANE_DEMO_PAGE names the demo lower third"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A bar moved by a CSS animation, one by a Web Animation and one by
// requestAnimationFrame, each across the picture once every 4 s.
const char kAnimatedPage[] = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
.bar { position: absolute; left: 0; width: 8%; height: 10%; background: rgba(240, 180, 0, 0.85); }
#css { top: 10%; animation: slide 4s linear infinite; }
@keyframes slide { from { transform: translateX(0); } to { transform: translateX(1100%); } }
#wa { top: 40%; background: rgba(0, 120, 240, 0.7); }
#raf { top: 70%; background: rgba(240, 40, 40, 0.6); }
</style></head><body><div id="css" class="bar"></div><div id="wa" class="bar"></div><div id="raf" class="bar"></div>
<script>
document.getElementById('wa').animate([{transform: 'translateX(0)'}, {transform: 'translateX(1100%)'}],
  {duration: 4000, iterations: Infinity});
const raf = document.getElementById('raf');
(function step(t) { raf.style.transform = 'translateX(' + ((t % 4000) / 4000 * 1100) + '%)'; requestAnimationFrame(step); })(0);
</script></body></html>)";

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1) + 0.5)];
}

// CPU time of a process or thread from its stat file, in clock ticks.
long long cpuTicks(const std::string& statPath, std::string* name = nullptr) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The engine's helper processes: the children of every thread of this one.
std::vector<int> childProcesses() {
  std::vector<int> pids;
  for (const std::string& task : listDir("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + task + "/children");
    int pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

long long webProcessTicks() {
  long long total = 0;
  for (int pid : childProcesses()) {
    std::string name;
    const long long ticks = cpuTicks("/proc/" + std::to_string(pid) + "/stat", &name);
    if (name.find("WebProcess") != std::string::npos || name.find("WebKitWebProces") != std::string::npos) total += ticks;
  }
  return total;
}

std::map<std::string, long long> threadTicks() {
  std::map<std::string, long long> ticks;
  for (const std::string& task : listDir("/proc/self/task")) {
    std::string name;
    const long long t = cpuTicks("/proc/self/task/" + task + "/stat", &name);
    ticks[name + "/" + task] = t;
  }
  return ticks;
}

long long faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RunFigures {
  double renderP50, renderP99, renderMax, updateP50, updateP99, pictures, faultsPerSecond, cpu, webCpu;
  double latencyP50, latencyP99;  // page clock: fields between the newest time asked for and the render's
  double refused;                 // page clock: requests refused a second
};

struct Options {
  int seconds = 10;
  int runs = 3;
  bool pageClock = false;
};

RunFigures runOnce(WebCore& core, const std::string& url, int width, int height, const Options& options) {
  RunFigures figures{};
  WebView* view = core.createWebView(width, height, false);
  if (!view) {
    std::printf("no view of %d x %d\n", width, height);
    return figures;
  }
  view->setPageClock(options.pageClock);
  view->setTransparent(true);
  view->loadURL(url, "", "", "");
  const auto loadDeadline = Clock::now() + std::chrono::seconds(30);
  const auto settle = Clock::now() + std::chrono::seconds(2);
  while ((view->isLoadingPage() || Clock::now() < settle) && Clock::now() < loadDeadline) {
    core.update();
    g_usleep(2000);
  }

  const int ticks = static_cast<int>(options.seconds * 60000 / 1001.0);
  const auto period = std::chrono::nanoseconds(1001000000LL / 60);
  std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height * 4);
  std::vector<double> renderMs, updateMs, latency;
  int refused = 0;
  std::int64_t asked = -1;
  const unsigned char* last = nullptr;
  int pictures = 0;
  const long long faults0 = faults(), web0 = webProcessTicks();
  const auto threads0 = threadTicks();
  const double cpu0 = processCpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  for (int tick = 0; tick < ticks; ++tick) {
    if (options.pageClock) {
      const std::int64_t t = static_cast<std::int64_t>(tick) * 1001000 / 60;
      if (view->requestPicture(t)) asked = t;
      else ++refused;
    }
    const auto t0 = Clock::now();
    const RenderBuffer* render = view->render();
    const auto t1 = Clock::now();
    if (render && render->buffer) {
      render->copyTo(frame.data(), width * 4, 4, false, false);  // as the card copy reads it
      if (render->buffer != last) ++pictures;
      if (options.pageClock && render->pageTimeUs >= 0) latency.push_back((asked - render->pageTimeUs) * 60 / 1001000.0);
      last = render->buffer;
    }
    const auto t2 = Clock::now();
    core.update();
    const auto t3 = Clock::now();
    renderMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    updateMs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    next += period;
    while (Clock::now() < next)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double tickRate = sysconf(_SC_CLK_TCK);
  figures.renderP50 = percentile(renderMs, 0.5);
  figures.renderP99 = percentile(renderMs, 0.99);
  figures.renderMax = percentile(renderMs, 1.0);
  figures.updateP50 = percentile(updateMs, 0.5);
  figures.updateP99 = percentile(updateMs, 0.99);
  figures.pictures = pictures / wall;
  figures.faultsPerSecond = (faults() - faults0) / wall;
  figures.cpu = 100 * (processCpuSeconds() - cpu0) / wall;
  figures.webCpu = 100 * (webProcessTicks() - web0) / tickRate / wall;
  figures.latencyP50 = percentile(latency, 0.5);
  figures.latencyP99 = percentile(latency, 0.99);
  figures.refused = refused / wall;
  std::printf("  render p50 %6.3f p99 %6.3f max %6.3f ms | update p50 %6.3f p99 %6.3f ms | %5.1f pictures/s | "
              "%7.0f faults/s | CPU %5.1f %% | web process %5.1f %%\n",
              figures.renderP50, figures.renderP99, figures.renderMax, figures.updateP50, figures.updateP99,
              figures.pictures, figures.faultsPerSecond, figures.cpu, figures.webCpu);
  if (options.pageClock)
    std::printf("  page clock: latency p50 %.1f p99 %.1f fields | %.1f requests refused/s\n", figures.latencyP50,
                figures.latencyP99, figures.refused);
  for (const auto& [name, ticks1] : threadTicks()) {
    const auto before = threads0.find(name);
    const double share = 100 * (ticks1 - (before == threads0.end() ? 0 : before->second)) / tickRate / wall;
    if (share > 2) std::printf("    thread %-28s %5.1f %%\n", name.c_str(), share);
  }
  view->destroy();
  for (int i = 0; i < 50; ++i) core.update();
  return figures;
}

void summary(const char* label, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("  %-16s min %9.3f  median %9.3f  max %9.3f %s\n", label, values.front(), values[values.size() / 2],
              values.back(), unit);
}

void bench(WebCore& core, const char* name, const std::string& url, const Options& options) {
  std::printf("%s, 1920 x 1080, %d s at 59.94 ticks/s, page clock %s\n", name, options.seconds,
              options.pageClock ? "on" : "off");
  std::vector<RunFigures> runs;
  for (int run = 0; run < options.runs; ++run) runs.push_back(runOnce(core, url, 1920, 1080, options));
  auto column = [&](double RunFigures::*field) {
    std::vector<double> values;
    for (const RunFigures& f : runs) values.push_back(f.*field);
    return values;
  };
  summary("render p50", column(&RunFigures::renderP50), "ms");
  summary("render p99", column(&RunFigures::renderP99), "ms");
  summary("update p50", column(&RunFigures::updateP50), "ms");
  summary("pictures", column(&RunFigures::pictures), "/s");
  summary("page faults", column(&RunFigures::faultsPerSecond), "/s");
  summary("process CPU", column(&RunFigures::cpu), "%");
  summary("web process CPU", column(&RunFigures::webCpu), "%");
  if (options.pageClock) {
    summary("latency p50", column(&RunFigures::latencyP50), "fields");
    summary("latency p99", column(&RunFigures::latencyP99), "fields");
    summary("refused", column(&RunFigures::refused), "/s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "web_render_bench: needs a display\n");
    return 1;
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) options.seconds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) options.runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--page-clock")) options.pageClock = true;
    else {
      std::fprintf(stderr, "usage: web_render_bench [--seconds N] [--runs N] [--page-clock]\n");
      return 2;
    }
  }
  testsupport::TempDataFolder data;
  testsupport::HttpServer server;
  server.addPage("/lower-third", readFile(KORVANE_DEMO_PAGE));
  server.addPage("/animated", kAnimatedPage);
  auto core = WebCore::create(KeyerWebCoreConfig(data.korvane()));
  if (!core) return 1;
  bench(*core, "demo lower third", server.url("/lower-third"), options);
  bench(*core, "animated page", server.url("/animated"), options);
  return 0;
}
