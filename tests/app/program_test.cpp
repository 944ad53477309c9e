// The keyer program as started from a shell: the usage box ends it without a
// window and without touching the settings database; a stop signal closes it
// as the close box does, saving the settings.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/keyer_process.h"
#include "tests/support/last_settings.h"
#include "tests/support/temp_data_folder.h"

namespace {

// Runs a shell command and returns its exit status.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(KeyerProgram, HelpShowsTheUsageBoxAndEndsWithoutTouchingTheSettings) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  testsupport::TempDataFolder folder;
  int output[2];
  ASSERT_EQ(0, pipe(output));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    execl(HALVORN_BINARY, HALVORN_BINARY, "-?", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  // The usage box appears; answer it as a user would.
  const std::string pid = std::to_string(child);
  EXPECT_EQ(run("for i in $(seq 1 200); do "
                "  id=$(xdotool search --all --onlyvisible --pid " + pid + " --name '^Help$' 2>/dev/null | head -n1); "
                "  if [ -n \"$id\" ]; then xdotool windowfocus --sync $id key Return && exit 0; fi; "
                "  sleep 0.1; "
                "done; exit 1"),
            0);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 199) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the keyer did not end after the usage box";
    }
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(std::filesystem::exists(folder.korvane()));
  // The same usage on standard output.
  std::string printed;
  char chunk[512];
  for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<std::size_t>(n));
  close(output[0]);
  EXPECT_EQ(0u, printed.find("url=[http://www.example.com/lower-third.html]\nmode=[0,1,2...]\n")) << printed;
  EXPECT_NE(std::string::npos, printed.find("keylevel=[0-255]\n")) << printed;
}

TEST(KeyerProgram, SigtermAndSigintCloseTheWindowInOrderAndSaveTheSettings) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  struct Case {
    const char* name;
    int first;  // sent just before the SIGTERM or SIGINT, 0 for none
    int signal;
    const char* level;
  };
  // Ctrl-C in a terminal reaches the keyer together with its script's SIGTERM
  // (scripts/run): the two are one stop, not a second one that ends it at once.
  const Case cases[] = {{"SIGTERM", 0, SIGTERM, "77"}, {"SIGINT", 0, SIGINT, "78"},
                        {"SIGINT and SIGTERM at once", SIGINT, SIGTERM, "79"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int signal = c.signal;
    testsupport::TempDataFolder folder;
    testsupport::KeyerProcess keyer;
    const std::string level = c.level;
    ASSERT_TRUE(keyer.Start(HALVORN_BINARY, {"keylevel=" + level, "zoom=2"}));
    // The main window is up once it is shown on the screen.
    const std::string pid = std::to_string(keyer.pid());
    ASSERT_EQ(run("for i in $(seq 1 600); do "
                  "  xdotool search --all --onlyvisible --pid " + pid + " --name '^Korvane Trevalon$' >/dev/null 2>&1 && exit 0; "
                  "  sleep 0.1; "
                  "done; exit 1"),
              0)
        << "the main window never showed";
    if (c.first) kill(keyer.pid(), c.first);
    EXPECT_EQ(0, keyer.Terminate(std::chrono::seconds(60), signal)) << "not an orderly end";
    EXPECT_EQ(std::stoi(level), testsupport::readLastSetting(folder.database(), "keylevel"));
    EXPECT_EQ(2, testsupport::readLastSetting(folder.database(), "Zoom"));
  }
}
