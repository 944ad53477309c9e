#include "keyer/output/program_audio_sink.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <unistd.h>

#include "keyer/output/pulse_connection.h"
#include "platform/debug_output.h"

namespace {

constexpr char kNullSink[] = "module-null-sink";
constexpr char kLoopback[] = "module-loopback";
// The operator's monitoring path: short enough to follow the picture by ear,
// long enough not to break up on a loaded machine.
constexpr int kLoopbackLatencyMs = 60;

// The process id in a program sink's name, 0 when the name is none.
pid_t pidOf(std::string_view name) {
  if (name.substr(0, ProgramAudioSink::kNamePrefix.size()) != ProgramAudioSink::kNamePrefix) return 0;
  name.remove_prefix(ProgramAudioSink::kNamePrefix.size());
  if (name.empty() || name.size() > 9) return 0;
  pid_t pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The value of `key=` in a module's argument, up to the next space.
std::string_view argumentValue(std::string_view argument, std::string_view key) {
  std::size_t at = 0;
  while ((at = argument.find(key, at)) != std::string_view::npos) {
    if (at == 0 || argument[at - 1] == ' ') {
      std::string_view value = argument.substr(at + key.size());
      return value.substr(0, value.find(' '));
    }
    at += key.size();
  }
  return {};
}

// The keyer whose program sink or loopback a module is; 0 when it is neither.
pid_t ownerOf(const PulseConnection::Module& module) {
  if (module.name == kNullSink) return pidOf(argumentValue(module.argument, "sink_name="));
  if (module.name == kLoopback) {
    std::string_view source = argumentValue(module.argument, "source=");
    constexpr std::string_view monitor = ".monitor";
    if (source.size() <= monitor.size() || source.substr(source.size() - monitor.size()) != monitor) return 0;
    return pidOf(source.substr(0, source.size() - monitor.size()));
  }
  return 0;
}

bool processRuns(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// This machine's name as a property value: a process id means something only
// on its own machine, and a server may serve several.
std::string hostProperty() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string value;
  for (const char* c = name; *c; ++c)
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '.')
      value += *c;
  return "halvorn.host='" + value + "'";
}

// A module marked with another machine's name is that machine's keyer's.
bool fromOtherHost(const std::string& argument) {
  return argument.find("halvorn.host=") != std::string::npos && argument.find(hostProperty()) == std::string::npos;
}

// The loopback's stream and the name of the sink it plays into; the stream
// is PA_INVALID_INDEX and the name empty when it has none.
bool loopbackStream(PulseConnection& connection, std::uint32_t module, std::uint32_t* input, std::string* sink) {
  struct Found {
    std::uint32_t module = PA_INVALID_INDEX;
    std::uint32_t input = PA_INVALID_INDEX;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    std::map<std::uint32_t, std::string> sinks;
    bool done = false;
  } found;
  found.module = module;
  auto onInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* f = static_cast<Found*>(userdata);
    if (eol != 0) {
      f->done = true;
    } else if (info && info->owner_module == f->module) {
      f->input = info->index;
      f->sinkIndex = info->sink;
    }
  };
  if (!connection.complete(pa_context_get_sink_input_info_list(connection.context(), onInput, &found), found.done))
    return false;
  found.done = false;
  auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* f = static_cast<Found*>(userdata);
    if (eol != 0) f->done = true;
    else if (info && info->name) f->sinks[info->index] = info->name;
  };
  if (!connection.complete(pa_context_get_sink_info_list(connection.context(), onSink, &found), found.done))
    return false;
  const auto it = found.sinks.find(found.sinkIndex);
  *input = found.input;
  *sink = it == found.sinks.end() ? std::string() : it->second;
  return true;
}

}  // namespace

std::string ProgramAudioSink::NameFor(pid_t pid) { return std::string(kNamePrefix) + std::to_string(pid); }

bool ProgramAudioSink::IsProgramSinkName(std::string_view name) { return pidOf(name) > 0; }

void ProgramAudioSink::RouteThisProcess() { setenv("PULSE_SINK", NameFor(getpid()).c_str(), 1); }

ProgramAudioSink::ProgramAudioSink(PulseConnection& connection) : ProgramAudioSink(connection, getpid()) {}

ProgramAudioSink::ProgramAudioSink(PulseConnection& connection, pid_t pid)
    : m_connection(connection), m_pid(pid), m_name(NameFor(pid)) {}

int ProgramAudioSink::removeLeftovers() {
  std::vector<PulseConnection::Module> modules;
  if (!m_connection.modules(&modules)) return -1;
  int removed = 0;
  // Loopbacks first: a sink that goes takes its monitor's streams with it anyway.
  for (const char* kind : {kLoopback, kNullSink}) {
    for (const PulseConnection::Module& module : modules) {
      if (module.name != kind) continue;
      const pid_t owner = ownerOf(module);
      if (owner <= 0 || fromOtherHost(module.argument)) continue;
      const bool ours = owner == m_pid && module.index != m_sinkModule && module.index != m_loopbackModule;
      if (owner != m_pid ? processRuns(owner) : !ours) continue;
      if (m_connection.unloadModule(module.index)) {
        ++removed;
        platform::debugPrintf("PulseAudio: unloaded %s %s of a keyer that no longer runs\n", module.name.c_str(),
                              module.argument.c_str());
      }
      if (!m_connection.ready()) return -1;
    }
  }
  return removed;
}

bool ProgramAudioSink::load() {
  if (loaded()) return true;
  std::string before;
  if (!m_connection.defaultSinkName(&before)) return false;
  const std::string argument = "sink_name=" + m_name + " format=s16le rate=48000 channels=2" +
                               " sink_properties=\"device.description='" + kDescription + "' " + hostProperty() + "\"";
  std::uint32_t index = kNone;
  if (!m_connection.loadModule(kNullSink, argument, &index)) return false;
  m_sinkModule = index;
  std::string after;
  if (!m_connection.defaultSinkName(&after)) return false;
  bool accepted = false;
  if (after == m_name && !before.empty() && before != m_name) m_connection.setDefaultSink(before, &accepted);
  return followDefault() || loaded();
}

bool ProgramAudioSink::loadLoopback(const std::string& defaultSink) {
  const std::string argument = "source=" + monitorName() + " sink=" + defaultSink +
                               " latency_msec=" + std::to_string(kLoopbackLatencyMs) +
                               " source_dont_move=true sink_input_properties=\"media.name='" + kDescription + "' " +
                               hostProperty() + "\"";
  std::uint32_t index = kNone;
  if (!m_connection.loadModule(kLoopback, argument, &index)) return false;
  m_loopbackModule = index;
  return true;
}

bool ProgramAudioSink::followDefault() {
  if (!loaded()) return false;
  std::string target;
  if (!m_connection.defaultSinkName(&target)) return false;
  // Invariant 1: no loopback into a program sink, ours or another keyer's.
  if (target.empty() || IsProgramSinkName(target)) return true;
  if (!looping()) return loadLoopback(target);
  std::uint32_t input = PA_INVALID_INDEX;
  std::string current;
  if (!loopbackStream(m_connection, m_loopbackModule, &input, &current)) return false;
  if (current == target) return true;
  if (current.empty()) {
    // The loopback's stream has gone (its sink went away): load it anew.
    m_connection.unloadModule(m_loopbackModule);
    m_loopbackModule = kNone;
    return loadLoopback(target);
  }
  // Moving keeps the operator's sound running where a reload would break it up.
  struct Moved {
    bool done = false;
    bool succeeded = false;
  } moved;
  auto onMoved = [](pa_context*, int success, void* userdata) {
    auto* m = static_cast<Moved*>(userdata);
    m->succeeded = success != 0;
    m->done = true;
  };
  if (!m_connection.complete(
          pa_context_move_sink_input_by_name(m_connection.context(), input, target.c_str(), onMoved, &moved),
          moved.done))
    return false;
  if (!moved.succeeded) platform::debugPrintf("PulseAudio: the program loopback cannot move to %s\n", target.c_str());
  return true;
}

void ProgramAudioSink::unload() {
  if (m_connection.ready()) {
    if (looping()) m_connection.unloadModule(m_loopbackModule);
    if (loaded() && m_connection.ready()) m_connection.unloadModule(m_sinkModule);
  }
  m_loopbackModule = kNone;
  m_sinkModule = kNone;
}
