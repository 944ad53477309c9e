// Figures of the playout on the software card with the demo lower third:
// ticks per second, missed ticks, the frame path per tick and the user
// interface thread's processor time. Not a test: it prints what it measures.
//
//   playout_bench [seconds per format, default 60]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/soft_card.h"
#include "platform/message_box.h"
#include "platform/preview_ended_event.h"
#include "tests/support/http_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_data_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Passes every call to the keyer's real view and times the renders.
class TimedView : public WebView {
 public:
  explicit TimedView(WebView* view) : m_view(view) {}
  void destroy() override { m_view->destroy(); }
  void setListener(WebViewListener* listener) override { m_view->setListener(listener); }
  void loadURL(const std::string& url, const std::string& frame, const std::string& user,
               const std::string& password) override {
    m_view->loadURL(url, frame, user, password);
  }
  void executeJavascript(const std::string& script, const std::string& frame) override {
    m_view->executeJavascript(script, frame);
  }
  bool isLoadingPage() override { return m_view->isLoadingPage(); }
  const RenderBuffer* render() override {
    renderStart = Clock::now();
    const RenderBuffer* result = m_view->render();
    renderEnd = Clock::now();
    ++renders;
    return result;
  }
  void setTransparent(bool transparent) override { m_view->setTransparent(transparent); }
  void focus() override { m_view->focus(); }
  void injectMouseMove(int x, int y) override { m_view->injectMouseMove(x, y); }
  void injectMouseDown(MouseButton button) override { m_view->injectMouseDown(button); }
  void injectMouseUp(MouseButton button) override { m_view->injectMouseUp(button); }
  void injectKeyboardEvent(const WebKeyboardEvent& event) override { m_view->injectKeyboardEvent(event); }

  long renders = 0;
  Clock::time_point renderStart, renderEnd;

 private:
  WebView* m_view;
};

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct Percentiles {
  double p50 = 0, p95 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  p.p50 = values[values.size() / 2];
  p.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  p.max = values.back();
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void runFormat(const std::string& format, const std::string& url, int seconds) {
  CCustomCommandLineInfo cmd;
  CHalvornDlg dlg(cmd);
  if (!dlg.Create()) {
    std::printf("%s: the main window cannot be created\n", format.c_str());
    return;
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
    return;
  }
  dlg.m_cmbFormats->set_active(found);
  dlg.m_editUrl->set_text(url);
  dlg.GoToUrl();
  if (!dlg.m_bOutputRunning || !dlg.m_pWebView) {
    std::printf("%s: the output did not start (running %d, view %p)\n", format.c_str(), dlg.m_bOutputRunning,
                static_cast<void*>(dlg.m_pWebView));
    dlg.OnClose();
    dlg.DestroyWindow();
    return;
  }
  // Let the page load and settle before measuring.
  testsupport::pumpFor(std::chrono::seconds(3));
  dlg.m_pageState = PageState::Ready;
  TimedView view(dlg.m_pWebView);
  dlg.m_pWebView = &view;

  ComPtr<SoftCard> card = FindSoftCard("Software Card 1");
  const SoftCardVideoState before = card ? card->videoState() : SoftCardVideoState{};
  std::vector<double> renderMs, pathMs, tickGapMs;
  renderMs.reserve(static_cast<std::size_t>(seconds) * 70);
  pathMs.reserve(static_cast<std::size_t>(seconds) * 70);
  tickGapMs.reserve(static_cast<std::size_t>(seconds) * 70);
  Clock::time_point lastTick{};

  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const long rendersBefore = view.renders;
    g_main_context_iteration(nullptr, TRUE);
    if (view.renders != rendersBefore) {
      // The tick: render, hand-off to the worker (copy and display) and the engine's update.
      const auto tickEnd = Clock::now();
      renderMs.push_back(std::chrono::duration<double, std::milli>(view.renderEnd - view.renderStart).count());
      pathMs.push_back(std::chrono::duration<double, std::milli>(tickEnd - view.renderStart).count());
      if (lastTick != Clock::time_point{})
        tickGapMs.push_back(std::chrono::duration<double, std::milli>(view.renderStart - lastTick).count());
      lastTick = view.renderStart;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = threadCpuSeconds() - cpuStart;
  const OutputFormat outputFormat = dlg.outputFormat();

  dlg.StopOutput();  // ends the real view through the timed one
  const SoftCardVideoState after = card ? card->videoState() : SoftCardVideoState{};
  dlg.OnClose();
  dlg.DestroyWindow();

  const double expectedTicks = elapsed * 1000.0 / outputFormat.tickPeriodMs();
  const Percentiles render = percentiles(renderMs), path = percentiles(pathMs), gap = percentiles(tickGapMs);
  const std::uint64_t frames = after.framesDisplayed - before.framesDisplayed;
  const double meanInterval =
      after.intervals > before.intervals
          ? std::chrono::duration<double, std::milli>(after.totalInterval - before.totalInterval).count() /
                double(after.intervals - before.intervals)
          : 0;
  std::printf("%s (%dx%d, timer every %u ms, %u ticks/s nominal), %.1f s:\n", format.c_str(), outputFormat.width,
              outputFormat.height, outputFormat.tickPeriodMs(), outputFormat.ticksPerSecond, elapsed);
  std::printf("  ticks/s achieved %.2f (timer rate %.2f); missed ticks %.0f of %.0f\n", view.renders / elapsed,
              1000.0 / outputFormat.tickPeriodMs(), std::max(0.0, expectedTicks - view.renders), expectedTicks);
  std::printf("  time between ticks  p50 %.2f  p95 %.2f  max %.2f ms\n", gap.p50, gap.p95, gap.max);
  std::printf("  frames displayed %llu (%.2f/s), mean interval %.2f ms, longest since the output started %.2f ms\n",
              static_cast<unsigned long long>(frames), frames / elapsed, meanInterval,
              std::chrono::duration<double, std::milli>(after.maxInterval).count());
  std::printf("  render per tick     p50 %.2f  p95 %.2f  max %.2f ms\n", render.p50, render.p95, render.max);
  std::printf("  frame path per tick p50 %.2f  p95 %.2f  max %.2f ms (render + transfer + engine update)\n",
              path.p50, path.p95, path.max);
  std::printf("  user-interface thread CPU %.1f %% of one core\n", 100.0 * cpu / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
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
  for (const char* format : {"1080i59.94", "1080p50"}) runFormat(format, server.url("/lower_third.html"), seconds);

  platform::closePreviewEndedEvent();
  platform::setMessageBoxHook({});
  return 0;
}
