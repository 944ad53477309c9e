// The keyer as a service: --headless with no display starts its own X server,
// remote control works, snapshots show the page, and the X server goes with
// the keyer, whether it is stopped or killed.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/cppsqlite3.h"
#include "db/settings_records.h"
#include "platform/private_display.h"
#include "tests/client/client_process.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/http_server.h"
#include "tests/support/keyer_process.h"
#include "tests/support/last_settings.h"
#include "tests/support/snapshot_decoder.h"
#include "tests/support/temp_data_folder.h"

using namespace std::chrono_literals;

namespace {

// SetUp saves this value with the user, and the authClient request further down sends it as the
// password, so both have to go on using the same constant.
constexpr const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

// The process's command line, its arguments split at their zero bytes.
std::vector<std::string> CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // Each argument ends with a zero byte, so the last one leaves no empty string behind it, while
  // an argument that is itself empty is kept. For a process that is gone the stream does not open
  // and the list stays empty.
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The state letter of /proc/<pid>/stat and its parent; ' ' when it is gone.
char StateOf(pid_t pid, pid_t* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself hold spaces and parentheses, so only the
  // last ')' ends it. In "42 (a) b) S 7" the text after that ')' and its space is "S 7": state S,
  // parent 7.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return ' ';
  std::istringstream rest(text.substr(close + 2));
  char state = ' ';
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (parent) *parent = ppid;
  return state;
}

// The X server children of the process.
std::vector<pid_t> XServersOf(pid_t keyer) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit names are processes; the others, such as "self", would make std::stoi
    // throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    pid_t parent = 0;
    // A process can end between the directory listing and this read; it then counts as gone and is
    // passed over. Only direct children match, not grandchildren.
    if (StateOf(pid, &parent) == ' ' || parent != keyer) continue;
    const auto args = CommandLineOf(pid);
    // Comparing the last path component lets "Xvfb" and "/usr/bin/Xvfb" both match. A zombie has
    // an empty command line and is left out.
    if (!args.empty() && std::filesystem::path(args[0]).filename() == "Xvfb") found.push_back(pid);
  }
  return found;
}

// Gone, or a zombie that no one has reaped yet: it serves nothing any more.
bool EndsWithin(pid_t pid, std::chrono::seconds timeout) {
  // Polls /proc rather than calling waitpid, because the X server is the keyer's child and not the
  // test's, and only a parent can wait for a process.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = StateOf(pid);
    if (state == ' ' || state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string ArgumentAfter(const std::vector<std::string>& args, const std::string& name) {
  // Stopping one short of the end means a name in last place has no value and gives "". Writing i
  // + 1 on the left also keeps an empty list from wrapping size() - 1 round.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return "";
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port reaches the keyer through the settings database and not its command line, so it
    // must be stored before StartHeadless runs.
    port = testsupport::FreeTcpPort();
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, kEmptyDigest);
    settings::SaveUsers(db, "User", kEmptyDigest, std::to_string(port));
    // The left half is opaque blue and the right half paints nothing, so one snapshot can show
    // both colour and transparency.
    http.addPage("/page.html",
                 "<html><body style='margin:0;background:transparent'>"
                 "<div style='position:absolute;left:0;top:0;width:50%;height:100%;background:rgb(0,0,210)'></div>"
                 "</body></html>");
  }

  // The keyer with --headless, without DISPLAY, on air with the page and its preview.
  pid_t StartHeadless() {
    // ASSERT macros need a void function, hence EXPECT here and a check of the pid in each test.
    // If the keyer ends before it listens, WaitListening resets the pid to 0 and that check stops
    // the test.
    EXPECT_TRUE(keyer.Start(HALVORN_BINARY, {"--headless", "url=" + http.url("/page.html"), "preview=1"},
                            {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}));
    EXPECT_TRUE(keyer.WaitListening(port, 120s)) << "no remote control on port " << port;
    return keyer.pid();
  }

  // Members are destroyed in reverse order: the keyer is killed first, while the page server and
  // the data folder still exist.
  testsupport::TempDataFolder folder;
  testsupport::HttpServer http;
  testsupport::KeyerProcess keyer;
  int port = 0;
};

TEST_F(HeadlessTest, RemoteControlAndPicturesWithoutADisplay) {
  const pid_t pid = StartHeadless();
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> servers = XServersOf(pid);
  ASSERT_EQ(servers.size(), 1u) << "the keyer has no X server of its own";
  const auto serverArgs = CommandLineOf(servers[0]);
  EXPECT_EQ(ArgumentAfter(serverArgs, "-nolisten"), "tcp");
  // The path has to be read while the server runs, since its command line disappears with it and
  // the checks after the end still need the path.
  const std::string cookie = ArgumentAfter(serverArgs, "-auth");
  ASSERT_FALSE(cookie.empty());
  EXPECT_TRUE(std::filesystem::exists(cookie));
  // Masks out the bits for other users: mode 0600 gives 0 and passes, 0604 would leave 0004 and
  // fail.
  EXPECT_EQ(std::filesystem::status(cookie).permissions() & std::filesystem::perms::others_all, std::filesystem::perms::none);

  const std::vector<std::string> to = testsupport::PortArgs(port);
  auto remote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), to.begin(), to.end());
    return testsupport::RunClient(args);
  };
  const auto status = remote({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Card:          Software Card 1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("/page.html\n"), std::string::npos) << status.out;

  // The page's own pixels, from a keyer no screen shows.
  const std::string shot = folder.path() + "/headless.png";
  testsupport::DecodedPng picture;
  // Remote control can answer before the page is painted, so snapshots are repeated until the left
  // half is opaque, with up to 50 pauses of 200 ms, 10 seconds in all. If that never happens, the
  // last picture goes on to the checks below and fails there.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto run = remote({"snapshot", shot});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(shot, std::ios::binary);
    ASSERT_TRUE(testsupport::DecodePng(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {}), &picture));
    if (picture.at(10, picture.height / 2)[3] == 255) break;
    std::this_thread::sleep_for(200ms);
  }
  // Guards the width - 10 below: a width of 21 gives column 11, just past the middle.
  ASSERT_GT(picture.width, 20u);
  const std::uint8_t* left = picture.at(10, picture.height / 2);
  EXPECT_EQ(left[0], 0);
  EXPECT_EQ(left[1], 0);
  EXPECT_EQ(left[2], 210);
  EXPECT_EQ(left[3], 255);
  // Alpha 0 here shows that the page's transparent background reaches the PNG instead of being
  // filled in.
  EXPECT_EQ(picture.at(picture.width - 10, picture.height / 2)[3], 0);

  // Stopped as a service manager stops it: the X server and its cookie go too.
  keyer.Terminate();
  EXPECT_TRUE(EndsWithin(servers[0], 30s)) << "the X server outlived the keyer";
  EXPECT_FALSE(std::filesystem::exists(cookie));
}

TEST_F(HeadlessTest, EveryWayOfEndingTakesTheXServerAlong) {
  // Ctrl-C, a closed terminal, and a kill that leaves the keyer no say: the
  // server dies with it all the same; the cookie goes wherever the keyer can act.
  for (const int signal : {SIGINT, SIGHUP, SIGKILL}) {
    // The same KeyerProcess serves all three rounds, which works because Terminate reaps the child
    // and clears the pid before the next Start.
    const pid_t pid = StartHeadless();
    ASSERT_GT(pid, 0);
    const std::vector<pid_t> servers = XServersOf(pid);
    ASSERT_EQ(servers.size(), 1u);
    const std::string cookie = ArgumentAfter(CommandLineOf(servers[0]), "-auth");
    // An end by signal counts as success too: SIGKILL gives 128 + 9 = 137. Only -1 means that
    // there was no process or that the grace ran out.
    EXPECT_NE(keyer.Terminate(30s, signal), -1) << "the keyer did not end on signal " << signal;
    EXPECT_TRUE(EndsWithin(servers[0], 30s)) << "the X server outlived the keyer after signal " << signal;
    if (signal != SIGKILL) {
      EXPECT_FALSE(std::filesystem::exists(cookie)) << "signal " << signal;
    }
  }
}

TEST_F(HeadlessTest, TheXServerGoingAwaySavesTheSettingsAndEndsTheKeyer) {
  const pid_t pid = StartHeadless();
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> servers = XServersOf(pid);
  ASSERT_EQ(servers.size(), 1u);
  {
    // Settings changed while on air, never saved by an orderly close.
    testsupport::WebSocketTestClient::Options options;
    // The keyer runs in a process of its own, so this thread has no window to keep alive and the
    // waits can block.
    options.pumpMainContext = false;
    testsupport::WebSocketTestClient client(port, options);
    ASSERT_TRUE(client.waitConnected());
    const std::string prefix = "{\"type\" : \"response\", \"id\" : \"";
    // Replies are compared character by character, spaces included, and a time-out gives an empty
    // optional, which fails too. As each request waits for its reply, both settings are
    // acknowledged before the X server is killed.
    EXPECT_EQ(client.request(std::string(R"({"type" : "request", "id" : "authClient", "data" : {"username" : ")") +
                             "8FD1ADA5C957D981C171579C7924E664" + R"(", "password" : ")" + kEmptyDigest + "\"}}"),
              prefix + R"(authClient", "succeed" : true})");
    EXPECT_EQ(client.request(R"({"type" : "request", "id" : "setKeyLevel", "data" : 77})"),
              prefix + R"(setKeyLevel" , "succeed" : true})");
    EXPECT_EQ(client.request(R"({"type" : "request", "id" : "setLocalPreviewZoom", "data" : "75"})"),
              prefix + R"(setLocalPreviewZoom" , "succeed" : true})");
  }
  // The X server dies under the keyer.
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  EXPECT_TRUE(EndsWithin(pid, 60s)) << "the keyer outlived its X server";
  // The keyer is the test's own child and stays a zombie, which EndsWithin accepts as ended, until
  // Stop reaps it. The settings are read only after that.
  keyer.Stop();
  EXPECT_EQ(testsupport::readLastSetting(folder.database(), "keylevel"), 77);
  EXPECT_EQ(testsupport::readLastSetting(folder.database(), "Zoom"), 3);  // "75" in the zoom list's order
}

TEST_F(HeadlessTest, WithoutAnXServerProgramTheKeyerSaysSoAndEnds) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard error goes into the pipe so that the parent can read the message; the two original
    // descriptors are then no longer needed.
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    unsetenv("DISPLAY");
    setenv("PATH", "/nonexistent", 1);  // no Xvfb to be found
    // execl takes the path as given and does not search PATH, so the emptied PATH affects only
    // what the keyer looks for. A failed exec ends with 127, distinct from the expected 1.
    execl(HALVORN_BINARY, HALVORN_BINARY, "--headless", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With its own write end open the parent would never see end of file, and the read loop would
  // not finish.
  close(err[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waitpid, so that a child with much to say cannot block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("halvorn: --headless: cannot start Xvfb"), std::string::npos) << text;
}

TEST(HeadlessOption, TakenOutBeforeTheKeyersParser) {
  const struct {
    std::vector<std::string> args;
    bool found;
    std::vector<std::string> left;
  } cases[] = {
      {{"halvorn"}, false, {"halvorn"}},
      {{"halvorn", "--headless"}, true, {"halvorn"}},
      {{"halvorn", "url=http://a/", "--headless", "preview=1", "--headless"}, true, {"halvorn", "url=http://a/", "preview=1"}},
      {{"halvorn", "-headless", "headless"}, false, {"halvorn", "-headless", "headless"}},
  };
  for (const auto& c : cases) {
    // argv needs writable characters, so it points into this copy, which must stay unchanged in
    // size while argv is used.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    EXPECT_EQ(platform::TakeHeadlessOption(argc, argv.data()), c.found);
    ASSERT_EQ(argc, static_cast<int>(c.left.size()));
    for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.left[i]);
    // The list must stay null-terminated after the removal, as main's argv is: in the third case
    // five arguments become three and argv[3] is null.
    EXPECT_EQ(argv[argc], nullptr);
  }
}

}  // namespace
