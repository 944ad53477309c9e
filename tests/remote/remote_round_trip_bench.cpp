// Figures, not a test: how long a remote request takes from the client's send
// to the reply's arrival, on loopback against a real main window, with the
// output idle and with the output running at 1080i59.94 on the software card.
//
// Two ways of sending: back to back (the next request as soon as the reply is
// in) and spaced (one request every 7 ms, so that requests fall anywhere in
// the tick, as an automation system's polling does). A read (getCurrentUrl)
// and a write (setKeyLevel) are measured each way.
//
// The client sends and receives on the measuring thread itself, as an
// automation system's client does (BlockingWebSocketClient), so that a round
// trip counts the keyer's hand-offs and not a test client's own. With
// --threaded-client it uses WebSocketTestClient, whose libwebsockets thread
// adds a hand-off each way (the figures measured before this client).
//
// Run it with a display (DISPLAY) and, for the sound list, a PulseAudio
// server if you have one; it prints p50, p99, p99.9 and the worst case in
// milliseconds. Pin it to two cores to compare runs: taskset -c 0,1.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "db/cppsqlite3.h"
#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/protocol/response_prefix.h"
#include "platform/data_folder.h"
#include "platform/preview_ended_event.h"
#include "tests/remote/blocking_web_socket_client.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_data_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::BlockingWebSocketClient;
using testsupport::WebSocketTestClient;

constexpr int kRoundTrips = 2000;
constexpr const char kUserDigest[] = "8F9BFE9D1345237CB3B2B205864DA075";  // MD5 of "User"
constexpr const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";  // MD5 of ""

// A page that keeps the renderer busy: a moving, semi-transparent box.
constexpr const char kPage[] =
    "<!doctype html><html><head><style>"
    "html,body{margin:0;background:transparent}"
    "#b{position:absolute;width:400px;height:200px;background:rgba(0,80,200,.7);"
    "animation:m 2s linear infinite alternate}"
    "@keyframes m{from{left:0;top:0}to{left:1400px;top:800px}}"
    "</style></head><body><div id=b></div></body></html>";

std::string Request(const std::string& id, const std::string& data = "") {
  return "{\"type\" : \"request\", \"id\" : \"" + id + "\"" + (data.empty() ? "" : ", \"data\" : " + data) + "}";
}

void Report(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-40s no replies\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%-52s n=%zu  p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f  mean %.3f ms\n", name, ms.size(), at(0.50),
              at(0.99), at(0.999), ms.back(), sum / static_cast<double>(ms.size()));
}

// The request measured, and the reply's id that ends its round trip.
struct Probe {
  const char* label;
  std::string (*request)(int i);
  const char* replyId;
};

const Probe kRead{"getCurrentUrl", [](int) { return Request("getCurrentUrl"); }, "getCurrentUrl"};
// Levels that change every time, so that each request does work on the card.
const Probe kWrite{"setKeyLevel", [](int i) { return Request("setKeyLevel", std::to_string(200 + i % 50)); },
                   "setKeyLevel"};

// spacing 0: back to back; otherwise one request every spacing, on absolute
// deadlines, each timed from its own send.
template <class Client>
std::vector<double> Measure(Client& client, const Probe& probe, int count,
                            std::chrono::microseconds spacing = std::chrono::microseconds(0)) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  auto due = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (spacing.count() > 0) {
      due += spacing;
      std::this_thread::sleep_until(due);
    }
    const std::string request = probe.request(i);
    const auto start = Clock::now();
    client.send(request);
    // Notifications of the page loading may come in between; only the reply counts.
    for (;;) {
      auto reply = client.next(std::chrono::seconds(10));
      if (!reply) return ms;
      if (reply->find(probe.replyId) != std::string::npos) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

template <class Client>
void MeasureAll(Client& client, const char* state) {
  for (const Probe* probe : {&kRead, &kWrite}) {
    Measure(client, *probe, 100);  // warm-up
    std::string name = std::string(probe->label) + ", " + state + ", back to back";
    Report(name.c_str(), Measure(client, *probe, kRoundTrips));
    name = std::string(probe->label) + ", " + state + ", every 7 ms";
    Report(name.c_str(), Measure(client, *probe, kRoundTrips, std::chrono::microseconds(7000)));
  }
}

// Runs f on the main window's thread and waits for it.
template <class F>
void OnMainThread(F f) {
  struct Call {
    F f;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  } call{std::move(f)};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->f();
        std::lock_guard<std::mutex> guard(c->lock);
        c->finished = true;
        c->done.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> guard(call.lock);
  call.done.wait(guard, [&] { return call.finished; });
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "remote_round_trip_bench needs a display (DISPLAY)\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();
  testsupport::TempDataFolder folder;
  unsetenv("KORVANE_SOFTCARD_CONFIG");  // the driver's own card, with every standard format
  const int port = testsupport::FreeTcpPort();
  {
    platform::createDirectory(folder.korvane());
    CppSQLite3DB db;
    db.open(folder.database());
    CppSQLite3SqlText statement;
    db.runStatement("create table Users(UserId integer primary key, Name char(255), Auth char(128));");
    db.runStatement("insert into Users (Name, Auth) values ('User', 'User');");
    db.runStatement(statement.format("insert into Users (Name, Auth) values ('Password', '%s');", kEmptyDigest));
    db.runStatement(statement.format("insert into Users (Name, Auth) values ('Port', '%d');", port));
  }
  testsupport::HttpServer http;
  http.addPage("/", kPage);

  platform::createPreviewEndedEvent();
  const char* args[] = {"halvorn"};
  CCustomCommandLineInfo cmd;
  cmd.ParseCommandLine(1, args);
  auto dlg = std::make_unique<CHalvornDlg>(cmd);
  if (!dlg->Create()) {
    std::fprintf(stderr, "the main window could not be created\n");
    return 1;
  }
  dlg->window()->show();

  bool ok = true;
  auto drive = [&](auto& client, bool connected) {
    auto finish = [&] {
      OnMainThread([&] { dlg->EndDialog(0); });
    };
    const std::string auth = Request("authClient", std::string("{\"username\" : \"") + kUserDigest +
                                                       "\", \"password\" : \"" + kEmptyDigest + "\"}");
    std::optional<std::string> answer;
    if (connected) answer = client.request(auth);
    if (!answer || answer->find("true") == std::string::npos) {
      std::fprintf(stderr, "the client could not connect and authenticate\n");
      ok = false;
      return finish();
    }
    MeasureAll(client, "output idle");

    client.request(Request("setVideoMode", "\"1080i59.94\""));
    client.send(Request("loadUrl", "\"" + http.url("/") + "\""));
    bool loaded = false;
    for (auto until = Clock::now() + std::chrono::seconds(30); !loaded && Clock::now() < until;) {
      auto message = client.next(std::chrono::seconds(1));
      loaded = message && message->find("\"loaded\"") != std::string::npos;
    }
    bool running = false;
    std::string mode;
    OnMainThread([&] {
      running = dlg->m_bOutputRunning;
      mode = dlg->State().videoModes.selectedText();
    });
    std::printf("output %s at %s, page %s\n", running ? "running" : "NOT running", mode.c_str(),
                loaded ? "loaded" : "not reported loaded");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    MeasureAll(client, "output at 1080i59.94");
    finish();
  };
  const bool threadedClient = argc > 1 && std::string(argv[1]) == "--threaded-client";
  std::printf("client: %s\n", threadedClient ? "WebSocketTestClient (a thread of its own)"
                                              : "BlockingWebSocketClient (on the measuring thread)");
  std::thread driver([&] {
    if (threadedClient) {
      WebSocketTestClient::Options options;
      options.pumpMainContext = false;
      WebSocketTestClient client(port, options);
      drive(client, client.waitConnected());
    } else {
      BlockingWebSocketClient client(port);
      drive(client, client.connected());
    }
  });
  dlg->RunModalLoop();
  driver.join();
  dlg->OnClose();
  dlg->DestroyWindow();
  dlg.reset();
  platform::closePreviewEndedEvent();
  return ok ? 0 : 1;
}
