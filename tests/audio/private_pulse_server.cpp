/*
 * Runs a pulseaudio child process whose socket, runtime and state folders lie under one temporary
 * folder, and drives it with the pactl tool. The constructor saves PULSE_SERVER, makes the folder,
 * points the variable at the new socket and calls start(), which polls until pactl gets an answer.
 * The process id in m_pid tells every method whether there is a child to signal or reap, and
 * start() and stop() may alternate on the same folder and socket. The destructor ends the child
 * before it restores the variable and deletes the folder.
 */
#include "tests/audio/private_pulse_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// The environment of the current process with some variables replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& replaced) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool keep = true;
    // The "=" belongs to the comparison, so replacing HOME drops "HOME=/x" but keeps
    // "HOMEPAGE=/x".
    for (const auto& [name, value] : replaced)
      if (text.compare(0, name.size() + 1, name + "=") == 0) keep = false;
    if (keep) result.push_back(text);
  }
  for (const auto& [name, value] : replaced) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

PrivatePulseServer::PrivatePulseServer(bool realtime) : m_realtime(realtime) {
  const char* old = std::getenv("PULSE_SERVER");
  m_hadPulseServer = old != nullptr;
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (old) m_oldPulseServer = old;

  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-pulse.XXXXXX").string();
  // mkdtemp writes the final name over the X's in place. On failure m_folder stays empty, which
  // makes start() refuse and the destructor leave the disk alone.
  if (!mkdtemp(pattern.data())) {
    m_failure = "cannot make a temporary folder";
    return;
  }
  m_folder = pattern;
  std::filesystem::create_directories(m_folder + "/runtime");
  std::filesystem::create_directories(m_folder + "/state");
  chmod((m_folder + "/runtime").c_str(), 0700);
  m_socket = m_folder + "/runtime/native";
  m_address = "unix:" + m_socket;
  setenv("PULSE_SERVER", m_address.c_str(), 1);
  start();
}

PrivatePulseServer::~PrivatePulseServer() {
  stop();
  if (m_hadPulseServer) setenv("PULSE_SERVER", m_oldPulseServer.c_str(), 1); else unsetenv("PULSE_SERVER");
  if (!m_folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
}

bool PrivatePulseServer::start() {
  if (m_pid > 0) return true;
  if (m_folder.empty()) return false;
  // With -n the default script is not read, so this is the only module loaded at start: no sinks,
  // and no way in but the socket.
  const std::string module = "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1";
  const std::string priority = m_realtime ? "yes" : "no";
  std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                   "--use-pid-file=no", "--system=no", "--realtime=" + priority,
                                   "--high-priority=" + priority, "-n", "--log-target=stderr", "--log-level=error",
                                   "-L", module};
  std::vector<std::string> env = environmentWith(
      {{"XDG_RUNTIME_DIR", m_folder + "/runtime"}, {"HOME", m_folder + "/state"}, {"PULSE_STATE_PATH", m_folder + "/state"}});
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  GError* error = nullptr;
  GPid pid = 0;
  // The server must never outlive the test, nor hold the test's output open:
  // a runner waits for that output to end.
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL);
  // Runs in the child before exec, and the setting survives exec. Linux ties it to the thread that
  // spawned the child, so the thread calling start() must live as long as the server.
  auto endWithParent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); };
  if (!g_spawn_async(nullptr, argv.data(), envp.data(), flags, endWithParent, nullptr, &pid, &error)) {
    m_failure = std::string("cannot start pulseaudio: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  m_pid = pid;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This wait reaps a child that ended early; m_pid is then cleared so that no later signal goes
    // to a reused process id.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_failure = "pulseaudio ended at start-up";
      return false;
    }
    // The cheap file check spares a pactl process until the socket is there; the info request then
    // proves that the server answers.
    if (std::filesystem::exists(m_socket) && pactl({"info"})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  m_failure = "pulseaudio did not answer";
  stop();
  return false;
}

void PrivatePulseServer::stop() {
  if (m_pid <= 0) return;
  // A process frozen by pause() would leave SIGTERM pending, so it is thawed first.
  kill(m_pid, SIGCONT);
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_pid = -1;
  std::error_code ec;
  // A killed server leaves its socket file behind, and the next start() would take it for the new
  // server's.
  std::filesystem::remove(m_socket, ec);
}

void PrivatePulseServer::pause() {
  // The guard matters: kill() with -1 signals every process the user may signal.
  if (m_pid > 0) kill(m_pid, SIGSTOP);
}

void PrivatePulseServer::resume() {
  if (m_pid > 0) kill(m_pid, SIGCONT);
}

bool PrivatePulseServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> command = {"pactl", "--server=" + m_address};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(command);
  gchar* out = nullptr;
  gint status = -1;
  GError* error = nullptr;
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
  const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, flags,
                                    nullptr, nullptr, &out, nullptr, &status, &error);
  if (error) g_error_free(error);
  if (output) *output = out ? out : "";
  g_free(out);
  // A program that could not be spawned has no exit status to check, so `spawned` comes first.
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

bool PrivatePulseServer::addNullSink(const std::string& name, const std::string& description) const {
  // The description is quoted for the server's property parser, so spaces pass.
  return pactl({"load-module", "module-null-sink", "sink_name=" + name,
                "sink_properties=\"device.description='" + description + "'\""});
}

bool PrivatePulseServer::removeNullSink(const std::string& name) const {
  // "pactl list short modules" gives one module a line: its index, a tab, its name and arguments.
  std::string modules;
  if (!pactl({"list", "short", "modules"}, &modules)) return false;
  // The closing space keeps "desk" from matching "desk2". It relies on another argument following
  // sink_name, as addNullSink() arranges.
  const auto found = modules.find("sink_name=" + name + " ");
  if (found == std::string::npos) return false;
  // In "7\tmodule-null-sink\tsink_name=desk ..." the text from the line's start to its first tab
  // gives "7", the index to unload.
  const auto lineStart = modules.rfind('\n', found) == std::string::npos ? 0 : modules.rfind('\n', found) + 1;
  const std::string index = modules.substr(lineStart, modules.find('\t', lineStart) - lineStart);
  return pactl({"unload-module", index});
}

std::string PrivatePulseServer::defaultSink() const {
  std::string out;
  if (!pactl({"get-default-sink"}, &out)) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
