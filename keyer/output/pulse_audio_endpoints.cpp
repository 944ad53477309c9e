// The playback endpoints of a PulseAudio server (PipeWire's PulseAudio server
// answers the same way). Each request runs a private main loop on the caller's
// thread until its answer arrives or the time-out passes, so a stalled or
// vanished server costs at most one time-out per request. A connection that
// has broken (the server restarted) is opened again at once and the request
// made once more; a stalled server is not asked twice. The keyer's own program
// sinks are not endpoints: the operator never plays into them.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keyer/output/audio_endpoints.h"
#include "keyer/output/program_audio_sink.h"
#include "keyer/output/pulse_connection.h"
#include "platform/debug_output.h"

namespace {

constexpr char kClientName[] = "Halvorn";

class PulseAudioEndpoints final : public AudioEndpoints {
 public:
  explicit PulseAudioEndpoints(std::chrono::milliseconds timeout) : m_connection(kClientName, timeout) {}

  bool connect() { return m_connection.open(); }

  bool defaultEndpoint(AudioEndpoint* endpoint) override;
  std::vector<AudioEndpoint> activeEndpoints() override;
  bool setDefaultEndpoint(const std::string& id, int role) override;
  bool connected() const override { return m_connection.ready(); }

 private:
  // Runs the request on a standing connection; when it failed because the
  // connection had broken (not timed out), connects again and runs it once more.
  bool withConnection(const std::function<bool()>& request);
  bool sinks(pa_operation* (*list)(pa_context*, const char*, pa_sink_info_cb_t, void*), const char* name,
             std::vector<AudioEndpoint>* out);

  PulseConnection m_connection;
};

bool PulseAudioEndpoints::withConnection(const std::function<bool()>& request) {
  const bool wasReady = m_connection.ready();
  if (!wasReady && !m_connection.open()) return false;
  if (request()) return true;
  if (!wasReady || m_connection.timedOut() || m_connection.ready()) return false;
  platform::debugOutput("PulseAudio: the connection had broken; connecting again\n");
  return m_connection.open() && request();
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
    if (info && info->name && info->description && !ProgramAudioSink::IsProgramSinkName(info->name))
      list->sinks.push_back({info->name, info->description});
  }
};

pa_operation* listAll(pa_context* context, const char*, pa_sink_info_cb_t callback, void* userdata) {
  return pa_context_get_sink_info_list(context, callback, userdata);
}

bool PulseAudioEndpoints::sinks(pa_operation* (*list)(pa_context*, const char*, pa_sink_info_cb_t, void*),
                                const char* name, std::vector<AudioEndpoint>* out) {
  SinkList found;
  if (!m_connection.complete(list(m_connection.context(), name, &SinkList::onSink, &found), found.done)) return false;
  // A list cut short by an error still holds the sinks that were read.
  *out = std::move(found.sinks);
  return !found.failed || !out->empty();
}

bool PulseAudioEndpoints::defaultEndpoint(AudioEndpoint* endpoint) {
  if (!endpoint) return false;
  std::vector<AudioEndpoint> found;
  const bool known = withConnection([&] {
    std::string name;
    found.clear();
    if (!m_connection.defaultSinkName(&name)) return false;
    if (name.empty()) return true;
    return sinks(&pa_context_get_sink_info_by_name, name.c_str(), &found) || m_connection.ready();
  });
  if (!known || found.empty()) return false;
  *endpoint = found.front();
  return true;
}

std::vector<AudioEndpoint> PulseAudioEndpoints::activeEndpoints() {
  std::vector<AudioEndpoint> found;
  withConnection([&] { return sinks(&listAll, nullptr, &found); });
  return found;
}

bool PulseAudioEndpoints::setDefaultEndpoint(const std::string& id, int /*role*/) {
  // A program sink is never offered, so it is never taken either.
  if (ProgramAudioSink::IsProgramSinkName(id)) return false;
  bool taken = false;
  withConnection([&] {
    bool accepted = false;
    if (!m_connection.setDefaultSink(id, &accepted)) return false;
    // The change counts only when the server shows it.
    std::string now;
    if (!m_connection.defaultSinkName(&now)) return false;
    taken = accepted && now == id;
    return true;
  });
  return taken;
}

}  // namespace

std::unique_ptr<AudioEndpoints> AudioEndpoints::connect(std::chrono::milliseconds timeout) {
  auto endpoints = std::make_unique<PulseAudioEndpoints>(timeout);
  if (!endpoints->connect()) return nullptr;
  return endpoints;
}
