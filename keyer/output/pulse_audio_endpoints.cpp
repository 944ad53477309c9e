// The playback endpoints of a PulseAudio server (PipeWire's PulseAudio server
// answers the same way). Each request runs a private main loop on the caller's
// thread until its answer arrives or the time-out passes, so a stalled or
// vanished server costs at most one time-out per request and never hangs the
// window. A connection that has broken is opened again on the next request.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keyer/output/audio_endpoints.h"
#include "platform/debug_output.h"

namespace {

constexpr char kClientName[] = "Halvorn";

class PulseAudioEndpoints final : public AudioEndpoints {
 public:
  explicit PulseAudioEndpoints(std::chrono::milliseconds timeout) : m_timeout(timeout) {}
  ~PulseAudioEndpoints() override { disconnect(); }
  PulseAudioEndpoints(const PulseAudioEndpoints&) = delete;
  PulseAudioEndpoints& operator=(const PulseAudioEndpoints&) = delete;

  // Opens the connection; false when the server is missing, refuses us or
  // does not answer within the time-out.
  bool connect();

  bool defaultEndpoint(AudioEndpoint* endpoint) override;
  std::vector<AudioEndpoint> activeEndpoints() override;
  bool setDefaultEndpoint(const std::string& id, int role) override;
  bool connected() const override {
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
  }

 private:
  bool ensureConnected();
  void disconnect();
  bool contextBroken() const;
  // Runs the loop until done() holds; false on time-out or a broken connection.
  bool runUntil(const std::function<bool()>& done);
  // Waits for an operation to finish; a timed-out one is cancelled, so its
  // callback never runs on state that has gone, and the connection is dropped.
  bool complete(pa_operation* operation, const bool& done);
  bool sinkByName(const std::string& name, AudioEndpoint* endpoint);

  std::chrono::milliseconds m_timeout;
  pa_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
};

bool PulseAudioEndpoints::connect() {
  m_loop = pa_mainloop_new();
  if (!m_loop) return false;
  m_context = pa_context_new(pa_mainloop_get_api(m_loop), kClientName);
  if (!m_context) {
    disconnect();
    return false;
  }
  // No autospawn: the keyer uses the server that runs, it never starts one.
  if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    platform::debugPrintf("PulseAudio: %s\n", pa_strerror(pa_context_errno(m_context)));
    disconnect();
    return false;
  }
  const bool ready = runUntil([this] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; });
  if (!ready) {
    platform::debugPrintf("PulseAudio: no connection (%s)\n", pa_strerror(pa_context_errno(m_context)));
    disconnect();
  }
  return ready;
}

void PulseAudioEndpoints::disconnect() {
  if (m_context) {
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }
  if (m_loop) {
    pa_mainloop_free(m_loop);
    m_loop = nullptr;
  }
}

bool PulseAudioEndpoints::ensureConnected() {
  if (connected()) return true;
  disconnect();
  return connect();
}

bool PulseAudioEndpoints::contextBroken() const {
  const pa_context_state_t state = pa_context_get_state(m_context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool PulseAudioEndpoints::runUntil(const std::function<bool()>& done) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + m_timeout;
  while (!done()) {
    if (contextBroken()) return false;
    const auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(m_loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(m_loop) < 0) return false;
    if (pa_mainloop_dispatch(m_loop) < 0) return false;
  }
  return true;
}

bool PulseAudioEndpoints::complete(pa_operation* operation, const bool& done) {
  if (!operation) return false;
  const bool finished = runUntil([&done] { return done; });
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!finished) {
    platform::debugOutput("PulseAudio: request timed out or connection lost\n");
    disconnect();
  }
  return finished;
}

// Collects sinks as the server lists them; eol > 0 ends the list, eol < 0 is an error.
struct SinkList {
  std::vector<AudioEndpoint> sinks;
  bool done = false;
  bool failed = false;

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* list = static_cast<SinkList*>(userdata);
    if (eol != 0) {
      list->failed = eol < 0;
      list->done = true;
      return;
    }
    // A sink without a name or a description cannot be shown or chosen.
    if (info && info->name && info->description) list->sinks.push_back({info->name, info->description});
  }
};

bool PulseAudioEndpoints::sinkByName(const std::string& name, AudioEndpoint* endpoint) {
  SinkList list;
  if (!complete(pa_context_get_sink_info_by_name(m_context, name.c_str(), &SinkList::onSink, &list), list.done))
    return false;
  if (list.failed || list.sinks.empty()) return false;
  *endpoint = list.sinks.front();
  return true;
}

bool PulseAudioEndpoints::defaultEndpoint(AudioEndpoint* endpoint) {
  if (!endpoint || !ensureConnected()) return false;
  struct ServerInfo {
    std::string defaultSink;
    bool done = false;
  } server;
  auto onInfo = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* s = static_cast<ServerInfo*>(userdata);
    if (info && info->default_sink_name) s->defaultSink = info->default_sink_name;
    s->done = true;
  };
  if (!complete(pa_context_get_server_info(m_context, onInfo, &server), server.done)) return false;
  if (server.defaultSink.empty()) return false;
  return sinkByName(server.defaultSink, endpoint);
}

std::vector<AudioEndpoint> PulseAudioEndpoints::activeEndpoints() {
  if (!ensureConnected()) return {};
  SinkList list;
  if (!complete(pa_context_get_sink_info_list(m_context, &SinkList::onSink, &list), list.done)) return {};
  // A list cut short by an error still holds the sinks that were read.
  return std::move(list.sinks);
}

bool PulseAudioEndpoints::setDefaultEndpoint(const std::string& id, int /*role*/) {
  if (!ensureConnected()) return false;
  struct Outcome {
    bool succeeded = false;
    bool done = false;
  } outcome;
  auto onSuccess = [](pa_context*, int success, void* userdata) {
    auto* o = static_cast<Outcome*>(userdata);
    o->succeeded = success != 0;
    o->done = true;
  };
  if (!complete(pa_context_set_default_sink(m_context, id.c_str(), onSuccess, &outcome), outcome.done)) return false;
  return outcome.succeeded;
}

}  // namespace

std::unique_ptr<AudioEndpoints> AudioEndpoints::connect(std::chrono::milliseconds timeout) {
  auto endpoints = std::make_unique<PulseAudioEndpoints>(timeout);
  if (!endpoints->connect()) return nullptr;
  return endpoints;
}
