// Figures of the render path, not a test: a lower third in a view of 720 x 486
// and of 1920 x 1080, ticked at 60 ticks a second as the output does (render,
// then update), with the main loop running between ticks. Prints the time of
// render and of update per tick (p50, p95) and how many new pictures a second
// the renders carried. Needs a display (Xvfb).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>

#include "keyer/web/keyer_web_config.h"
#include "keyer/web/web_core.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_data_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// A name strap that slides in, then stays with a clock that changes once a second.
const char kLowerThird[] = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; font-family: sans-serif; overflow: hidden; }
#strap { position: absolute; left: 5%; bottom: 10%; width: 60%; height: 14%; border-radius: 0.6vh;
  background: linear-gradient(90deg, rgba(0, 40, 120, 0.92), rgba(0, 90, 200, 0.55));
  box-shadow: 0 0.5vh 2vh rgba(0, 0, 0, 0.5); color: white; padding: 1vh 2vw; box-sizing: border-box;
  animation: in 0.6s ease-out; }
@keyframes in { from { transform: translateX(-110%); opacity: 0; } to { transform: none; opacity: 1; } }
#name { font-size: 5vh; font-weight: bold; } #role { font-size: 3vh; opacity: 0.85; }
#clock { position: absolute; right: 4%; top: 5%; font-size: 4vh; color: white; padding: 0.5vh 1vw;
  background: rgba(0, 0, 0, 0.45); border-radius: 0.5vh; }
</style></head><body>
<div id="strap"><div id="name">Jane Doe</div><div id="role">Chief Engineer, Evening News</div></div>
<div id="clock"></div>
<script>function t(){document.getElementById('clock').textContent=new Date().toLocaleTimeString()}t();setInterval(t,1000)</script>
</body></html>)";

// The same strap whose opacity changes on every frame: the most a page asks for.
const char kPulsingLowerThird[] = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; font-family: sans-serif; }
#strap { position: absolute; left: 5%; bottom: 10%; width: 60%; height: 14%; color: white; padding: 1vh 2vw;
  background: linear-gradient(90deg, rgba(0, 40, 120, 0.92), rgba(0, 90, 200, 0.55)); font-size: 5vh; }
</style></head><body><div id="strap">Jane Doe</div>
<script>let n=0;(function f(){document.getElementById('strap').style.opacity=0.5+0.5*Math.sin(n++/15);requestAnimationFrame(f)})()</script>
</body></html>)";

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

void run(WebCore& core, testsupport::HttpServer& server, const char* name, const char* path, int width, int height) {
  WebView* view = core.createWebView(width, height, false);
  if (!view) {
    std::printf("%s %d x %d: no view\n", name, width, height);
    return;
  }
  view->setTransparent(true);
  view->loadURL(server.url(path), "", "", "");
  const auto loadDeadline = Clock::now() + std::chrono::seconds(30);
  while ((view->isLoadingPage() || Clock::now() < loadDeadline - std::chrono::seconds(29)) && Clock::now() < loadDeadline) {
    core.update();
    g_usleep(2000);
  }

  constexpr int kTicks = 600;  // 10 s at 60 ticks a second
  const auto period = std::chrono::microseconds(16667);
  std::vector<double> renderMs, updateMs;
  const unsigned char* last = nullptr;
  std::uint64_t lastSum = 0;
  int pictures = 0;
  auto next = Clock::now();
  for (int tick = 0; tick < kTicks; ++tick) {
    const auto t0 = Clock::now();
    const RenderBuffer* render = view->render();
    const auto t1 = Clock::now();
    core.update();
    const auto t2 = Clock::now();
    renderMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    updateMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    if (render && render->buffer != last) {
      // A new picture: read it as the card copy would.
      std::uint64_t sum = 0;
      for (int y = 0; y < render->height; y += 7) sum += render->buffer[y * render->rowSpan + (y % render->width) * 4 + 3];
      lastSum = sum;
      last = render->buffer;
      ++pictures;
    }
    next += period;
    while (Clock::now() < next)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  std::printf("%-22s %4d x %-4d render p50 %6.3f ms  p95 %6.3f ms | update p50 %6.3f ms  p95 %6.3f ms | %5.1f new pictures/s\n",
              name, width, height, percentile(renderMs, 0.5), percentile(renderMs, 0.95), percentile(updateMs, 0.5),
              percentile(updateMs, 0.95), pictures / 10.0);
  (void)lastSum;
  view->destroy();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "web_render_bench: needs a display\n");
    return 1;
  }
  testsupport::TempDataFolder data;
  testsupport::HttpServer server;
  server.addPage("/lower-third", kLowerThird);
  server.addPage("/pulsing", kPulsingLowerThird);
  auto core = WebCore::create(KeyerWebCoreConfig(data.korvane()));
  if (!core) return 1;
  for (const auto& size : {std::pair{720, 486}, std::pair{1920, 1080}}) {
    run(*core, server, "lower third", "/lower-third", size.first, size.second);
    run(*core, server, "pulsing every frame", "/pulsing", size.first, size.second);
  }
  return 0;
}
