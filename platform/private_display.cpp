#include "platform/private_display.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/debug_output.h"

namespace platform {

namespace {

constexpr const char kHeadlessOption[] = "--headless";
// The screen is larger than every output format, so no page is ever clipped.
constexpr const char kScreen[] = "1920x1200x24";
constexpr int kStartTimeoutMs = 20000;

// Read by the exit paths, the signal handler among them: plain values only.
pid_t g_serverPid = 0;
char g_authFile[512] = {};
char g_authFolder[512] = {};

void RemoveCookie() {
  if (g_authFile[0]) unlink(g_authFile);
  if (g_authFolder[0]) rmdir(g_authFolder);
}

void StopServer() {
  if (g_serverPid > 0) {
    kill(g_serverPid, SIGTERM);
    // It ends within moments; a server that hangs is not waited for long.
    for (int i = 0; i < 100 && waitpid(g_serverPid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    g_serverPid = 0;
  }
  RemoveCookie();
}

// SIGTERM (systemctl stop, kill), SIGINT (Ctrl-C) and SIGHUP: stop the
// server, then end as the signal says. Only async-signal-safe calls.
void OnTerminate(int signal) {
  if (g_serverPid > 0) kill(g_serverPid, SIGTERM);
  RemoveCookie();
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Runs in the child between fork and exec.
void ServerChildSetup(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Its own process group: a Ctrl-C for the keyer does not end the server first.
  setpgid(0, 0);
}

void PutBigEndian16(std::string& out, size_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// An Xauthority file with one entry that matches any address and display
// number of this host (family FamilyWild), holding a fresh random cookie.
bool WriteCookieFile(std::string& why) {
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("korvane-display-XXXXXX", &error);
  if (!folder) {
    why = std::string("cannot make a folder for the X server's cookie: ") + error->message;
    g_error_free(error);
    return false;
  }
  g_strlcpy(g_authFolder, folder, sizeof g_authFolder);
  g_snprintf(g_authFile, sizeof g_authFile, "%s/Xauthority", folder);
  g_free(folder);

  unsigned char cookie[16];
  const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const bool filled = random >= 0 && read(random, cookie, sizeof cookie) == static_cast<ssize_t>(sizeof cookie);
  if (random >= 0) close(random);
  if (!filled) {
    why = "cannot read random bytes for the X server's cookie";
    return false;
  }
  static constexpr char kScheme[] = "MIT-MAGIC-COOKIE-1";
  std::string entry;
  PutBigEndian16(entry, 0xFFFF);  // FamilyWild
  PutBigEndian16(entry, 0);       // address
  PutBigEndian16(entry, 0);       // display number
  PutBigEndian16(entry, sizeof kScheme - 1);
  entry += kScheme;
  PutBigEndian16(entry, sizeof cookie);
  entry.append(reinterpret_cast<const char*>(cookie), sizeof cookie);

  const int fd = open(g_authFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) {
    why = std::string("cannot write the X server's cookie to ") + g_authFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The display number the server writes to its displayfd once it accepts clients.
bool ReadDisplayNumber(int fd, std::string& number, std::string& why) {
  const gint64 deadline = g_get_monotonic_time() + gint64{kStartTimeoutMs} * 1000;
  for (;;) {
    const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0) {
      why = "the X server did not come up within 20 s";
      return false;
    }
    pollfd poller{fd, POLLIN, 0};
    const int ready = poll(&poller, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "the X server ended before it took a display (is Xvfb installed?)";
      return false;
    }
    if (c == '\n') return !number.empty();
    if (c < '0' || c > '9') {
      why = "the X server wrote no display number";
      return false;
    }
    number += c;
  }
}

}  // namespace

bool TakeHeadlessOption(int& argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], kHeadlessOption) == 0) found = true;
    else argv[kept++] = argv[i];
  }
  for (int i = kept; i < argc; ++i) argv[i] = nullptr;
  argc = kept;
  return found;
}

bool StartPrivateDisplay() {
  std::string why;
  if (!WriteCookieFile(why)) {
    std::fprintf(stderr, "halvorn: --headless: %s\n", why.c_str());
    RemoveCookie();
    return false;
  }
  // The display number comes back on the server's standard output.
  gchar* argv[] = {const_cast<gchar*>("Xvfb"), const_cast<gchar*>("-displayfd"), const_cast<gchar*>("1"),
                   const_cast<gchar*>("-screen"), const_cast<gchar*>("0"), const_cast<gchar*>(kScreen),
                   const_cast<gchar*>("-nolisten"), const_cast<gchar*>("tcp"),
                   const_cast<gchar*>("+extension"), const_cast<gchar*>("MIT-SHM"),
                   const_cast<gchar*>("-auth"), g_authFile, nullptr};
  GPid pid = 0;
  gint output = -1;
  GError* error = nullptr;
  // The server's own log lines reach the debug output only.
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD;
  if (!debugOutputEnabled()) flags |= G_SPAWN_STDERR_TO_DEV_NULL;
  const gboolean started = g_spawn_async_with_pipes(
      nullptr, argv, nullptr, static_cast<GSpawnFlags>(flags),
      ServerChildSetup, nullptr, &pid, nullptr, &output, nullptr, &error);
  if (!started) {
    std::fprintf(stderr, "halvorn: --headless: cannot start Xvfb: %s\n", error->message);
    g_error_free(error);
    RemoveCookie();
    return false;
  }
  g_serverPid = pid;
  std::atexit(StopServer);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, OnTerminate);

  std::string number;
  const bool ready = ReadDisplayNumber(output, number, why);
  close(output);
  if (!ready) {
    std::fprintf(stderr, "halvorn: --headless: %s\n", why.c_str());
    StopServer();
    return false;
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XAUTHORITY", g_authFile, 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  debugPrintf("private X server %d on DISPLAY=%s\n", static_cast<int>(pid), display.c_str());
  return true;
}

}  // namespace platform
