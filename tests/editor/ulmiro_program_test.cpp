// The built ulmiro program on the test display: it starts, creates its table,
// and Escape ends it without writing what was typed.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/db/sqlite_file.h"
#include "tests/support/temp_data_folder.h"
#include "tests/support/timeout_scale.h"
#include "tests/support/x_focus.h"

namespace {

using namespace std::chrono_literals;

struct Process {
  pid_t pid = -1;
  int output = -1;  // its stdout, when captured
};

Process start(const std::vector<std::string>& argv, bool captureOutput) {
  int pipeFds[2] = {-1, -1};
  if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child never holds the test's own output open: a runner waits for
    // that output to end, and a child left behind would stall it.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(captureOutput ? pipeFds[1] : quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (captureOutput) close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Waits up to the (stretched) time-out for the process to end; returns its exit status,
// or -1 while it still runs.
int waitForExit(const Process& process, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(timeout);
  int status = 0;
  while (waitpid(process.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a short helper and returns its output ("" when it failed or timed out
// after the stretched time-out).
std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s) {
  Process process = start(argv, true);
  if (process.pid < 0) return "";
  fcntl(process.output, F_SETFL, O_NONBLOCK);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(timeout);
  int status = 0;
  for (;;) {
    char buffer[256];
    ssize_t n;
    while ((n = read(process.output, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    if (waitpid(process.pid, &status, WNOHANG) != 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(process.pid, SIGKILL);
      waitpid(process.pid, &status, 0);
      output.clear();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  close(process.output);
  return output;
}

TEST(UlmiroProgram, EscapeEndsItWithoutWriting) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display";
  testsupport::TempDataFolder folder;

  Process editor = start({ULMIRO_PROGRAM}, false);
  ASSERT_GT(editor.pid, 0);
  // However the test ends, the editor ends with it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{editor.pid};
  const std::string pid = std::to_string(editor.pid);
  // A search can fail when some other program's window goes meanwhile: ask again.
  std::string window;
  for (auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(60s);
       window.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    window = run({"xdotool", "search", "--onlyvisible", "--pid", pid, "--name", "^Ulmiro$"}, 10s);
    window = window.substr(0, window.find('\n'));
  }
  ASSERT_FALSE(window.empty()) << "the editor's window did not appear";

  // Typed into the focused user name field (again when another window took
  // the focus meanwhile), then dropped by Escape.
  ASSERT_TRUE(testsupport::typeKeepingFocus(window, "key ctrl+a type --delay 20 intruder"))
      << "the editor's window lost the focus at every try";
  // A key can be lost while the window is still taking the focus, or when
  // another test's window takes the focus (a window presented without a
  // window manager takes it at once): press again, then send the key to the
  // editor's window itself.
  int status = -1;
  for (int attempt = 0; attempt < 3 && status < 0; ++attempt) {
    if (attempt == 0) run({"xdotool", "windowfocus", "--sync", window, "key", "Escape"});
    else run({"xdotool", "windowfocus", "--sync", window, "key", "--window", window, "Escape"});
    status = waitForExit(editor, 10s);
  }
  if (status >= 0) reaper.pid = -1;
  EXPECT_EQ(status, 0) << "Escape did not end the editor";
  EXPECT_EQ(testsupport::queryRows(folder.database(), "select Name, Auth from Users order by UserId"),
            (testsupport::Rows{{"User", "User"}, {"Password", "D41D8CD98F00B204E9800998ECF8427E"}, {"Port", "8081"}}));
}

}  // namespace
