/*
 * Turns PulseAudio's asynchronous client API into blocking calls with a time limit. open() builds
 * a main loop and a context and drives the loop through runUntil() until the context is ready. A
 * request gives the library a callback and a result struct on its own stack, then passes the
 * operation to complete(), which runs the same loop until the callback sets done. No second thread
 * or lock is involved.
 */
#include "keyer/output/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include "platform/debug_output.h"

PulseConnection::PulseConnection(std::string clientName, std::chrono::milliseconds timeout)
    : m_clientName(std::move(clientName)), m_timeout(timeout) {}

PulseConnection::~PulseConnection() { close(); }

bool PulseConnection::open() {
  // Makes open() usable as a reconnect: the previous context and loop go first, so neither leaks
  // when the pointers are overwritten.
  close();
  m_loop = pa_mainloop_new();
  if (!m_loop) return false;
  m_context = pa_context_new(pa_mainloop_get_api(m_loop), m_clientName.c_str());
  if (!m_context) {
    close();
    return false;
  }
  // No autospawn: the keyer uses the server that runs, it never starts one.
  if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    m_lastError = pa_strerror(pa_context_errno(m_context));
    platform::debugPrintf("PulseAudio: %s\n", m_lastError.c_str());
    close();
    return false;
  }
  // pa_context_connect only starts the handshake; the state moves on as runUntil() dispatches the
  // loop. A context that fails on the way ends the wait early through the broken() check.
  const bool connected = runUntil([this] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; });
  if (!connected) {
    // Read before close() drops the context that holds the error. A code of 0 carries no reason,
    // so the time-out text stands in for it.
    const int error = pa_context_errno(m_context);
    m_lastError = error ? pa_strerror(error) : "no answer in time";
    platform::debugPrintf("PulseAudio: no connection (%s)\n", m_lastError.c_str());
    close();
  }
  return connected;
}

void PulseConnection::close() {
  // The context goes before the loop whose API it was created on. Nulling both pointers makes a
  // second call do nothing, as when the destructor follows an explicit close().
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

bool PulseConnection::ready() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }

bool PulseConnection::broken() const {
  if (!m_context) return true;
  const pa_context_state_t state = pa_context_get_state(m_context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

std::string PulseConnection::lastError() const {
  // A live context's own error wins; once close() has dropped the context, the text saved at the
  // failure remains.
  if (m_context && pa_context_errno(m_context)) return pa_strerror(pa_context_errno(m_context));
  return m_lastError;
}

bool PulseConnection::runUntil(const std::function<bool()>& done) {
  using namespace std::chrono;
  if (!m_loop) return false;
  m_timedOut = false;
  // One deadline covers every round, so traffic that does not satisfy done() cannot extend the
  // wait: with a 500 ms time-out and 200 ms used, the next poll waits at most 300000 microseconds.
  const auto deadline = steady_clock::now() + m_timeout;
  while (!done()) {
    if (broken()) return false;
    const auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      m_timedOut = true;
      return false;
    }
    if (pa_mainloop_prepare(m_loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(m_loop) < 0) return false;
    if (pa_mainloop_dispatch(m_loop) < 0) return false;
  }
  return true;
}

bool PulseConnection::step(std::chrono::milliseconds wait) {
  if (!m_loop || broken()) return false;
  const int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  if (pa_mainloop_prepare(m_loop, timeout) < 0) return false;
  if (pa_mainloop_poll(m_loop) < 0) return false;
  if (pa_mainloop_dispatch(m_loop) < 0) return false;
  return !broken();
}

// done is a reference because the callback changes it while the loop runs; a copy would stay false
// until the time-out.
bool PulseConnection::complete(pa_operation* operation, const bool& done) {
  if (!operation) return false;
  const bool finished = runUntil([&done] { return done; });
  // Must happen before returning: the callback's userdata points into the requesting method's
  // stack frame.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!finished) {
    m_lastError = m_timedOut ? "request timed out" : lastError();
    platform::debugPrintf("PulseAudio: request failed (%s)\n", m_lastError.c_str());
    // Only disconnected: the owner's streams still hold the context, and
    // the loop must outlive them until the owner closes.
    if (m_context) pa_context_disconnect(m_context);
  }
  return finished;
}

namespace {

// Result of requests answered by yes or no. done says that an answer came, succeeded what it was,
// so a refusal is not taken for a lost connection.
struct Success {
  bool succeeded = false;
  bool done = false;
  static void on(pa_context*, int success, void* userdata) {
    auto* s = static_cast<Success*>(userdata);
    s->succeeded = success != 0;
    s->done = true;
  }
};

}  // namespace

bool PulseConnection::defaultSinkName(std::string* name) {
  if (!ready()) return false;
  struct Info {
    std::string sink;
    bool done = false;
  } info;
  auto onInfo = [](pa_context*, const pa_server_info* server, void* userdata) {
    auto* i = static_cast<Info*>(userdata);
    if (server && server->default_sink_name) i->sink = server->default_sink_name;
    i->done = true;
  };
  if (!complete(pa_context_get_server_info(m_context, onInfo, &info), info.done)) return false;
  *name = info.sink;
  return true;
}

// True means only that the server answered; its verdict is in *accepted, which is left alone on
// failure.
bool PulseConnection::setDefaultSink(const std::string& name, bool* accepted) {
  if (!ready()) return false;
  Success outcome;
  if (!complete(pa_context_set_default_sink(m_context, name.c_str(), &Success::on, &outcome), outcome.done))
    return false;
  *accepted = outcome.succeeded;
  return true;
}

bool PulseConnection::modules(std::vector<Module>* modules) {
  if (!ready()) return false;
  struct List {
    std::vector<Module> modules;
    bool done = false;
    bool failed = false;
  } list;
  auto onModule = [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* l = static_cast<List*>(userdata);
    // The list arrives one module per call with eol 0, then a closing call with eol positive at
    // the end or negative on an error. Three modules thus take four calls, and only the last sets
    // done.
    if (eol != 0) {
      l->failed = eol < 0;
      l->done = true;
      return;
    }
    if (info) l->modules.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
  };
  if (!complete(pa_context_get_module_info_list(m_context, onModule, &list), list.done) || list.failed) return false;
  *modules = std::move(list.modules);
  return true;
}

bool PulseConnection::loadModule(const std::string& name, const std::string& argument, std::uint32_t* index) {
  if (!ready()) return false;
  struct Loaded {
    std::uint32_t index = PA_INVALID_INDEX;
    bool done = false;
  } loaded;
  auto onIndex = [](pa_context*, std::uint32_t idx, void* userdata) {
    auto* l = static_cast<Loaded*>(userdata);
    l->index = idx;
    l->done = true;
  };
  if (!complete(pa_context_load_module(m_context, name.c_str(), argument.c_str(), onIndex, &loaded), loaded.done))
    return false;
  // A refused load is still an answer, so complete() succeeds and only the index tells.
  if (loaded.index == PA_INVALID_INDEX) {
    platform::debugPrintf("PulseAudio: the server refused %s %s\n", name.c_str(), argument.c_str());
    return false;
  }
  *index = loaded.index;
  return true;
}

bool PulseConnection::unloadModule(std::uint32_t index) {
  if (!ready()) return false;
  Success outcome;
  if (!complete(pa_context_unload_module(m_context, index, &Success::on, &outcome), outcome.done)) return false;
  return outcome.succeeded;
}
