// halvorn-remote against the real keyer on the software card: every command
// the keyer answers today, from the card to the snapshot file, as an operator
// types them; the port comes from the settings folder as on the operator's machine.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include "db/cppsqlite3.h"
#include "db/settings_records.h"
#include "keyer/remote/c_md5.h"
#include "tests/client/client_process.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/http_server.h"
#include "tests/support/keyer_process.h"
#include "tests/support/snapshot_decoder.h"
#include "tests/support/temp_data_folder.h"
#include "tests/support/x_focus.h"

using namespace std::chrono_literals;
using testsupport::ClientRun;
using testsupport::RunClient;

namespace {

// The tests drive one keyer process through the client: each command runs as a process of its own,
// and its exit status and printed text are compared with what is expected. SetUpTestSuite prepares
// the settings folder, a page server and the password file, then starts the keyer; Remote passes
// the password file, and the client finds the port in the settings by itself. The keyer lives for
// the whole suite, so the page, video mode and key level left by one test are still there in the
// next. A test therefore sets the state it depends on, and steps within a test must keep their
// order.
constexpr const char kPassword[] = "on air";

// The settings hold the password as this digest, while the password file holds it as plain text;
// both must come from kPassword or the keyer refuses the client.
std::string Digest(const std::string& text) {
  cMD5 md5;
  md5.Update(text.data(), text.size());
  return md5.HexDigest();
}

class ClientKeyerTest : public ::testing::Test {
 protected:
  // The order matters: the keyer is started without arguments, so the port can reach it only
  // through settings that are already written.
  static void SetUpTestSuite() {
    // Without a display nothing is created. The pointers stay null, SetUp skips the tests, and
    // deleting null pointers at the end does nothing.
    if (!std::getenv("DISPLAY")) return;
    s_folder = new testsupport::TempDataFolder();
    s_http = new testsupport::HttpServer();
    // The box covers the left half and the rest stays transparent. At 1280 pixels wide it spans x
    // 0 to 639, so x 100 lies inside it and x 1000 outside.
    s_http->addPage("/page.html",
                    "<html><head><title>Client page</title></head>"
                    "<body style='margin:0;background:transparent'>"
                    "<div id='box' style='position:absolute;left:0;top:0;width:50%;height:100%;background:rgb(0,200,0)'></div>"
                    "</body></html>");
    s_port = testsupport::FreeTcpPort();
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, Digest(""));
    settings::SaveUsers(db, "User", Digest(kPassword), std::to_string(s_port));
    s_passwordFile = s_folder->path() + "/password";
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // client reads it. The line end is not part of the password.
    std::ofstream(s_passwordFile) << kPassword << "\n";
    s_keyer = new testsupport::KeyerProcess();
    s_keyer->Start(HALVORN_BINARY, {});
    // A failed start is kept in a flag instead of being asserted here, so that SetUp can report it
    // for the test that is about to run.
    s_listening = s_keyer->WaitListening(s_port, 120s);
  }
  static void TearDownTestSuite() {
    // The keyer goes first, while the page server and the settings folder it works with still
    // exist.
    delete s_keyer;
    delete s_http;
    delete s_folder;
    s_keyer = nullptr;
  }
  void SetUp() override {
    // The skip leaves SetUp at once. Otherwise s_listening, still false when the suite's setup
    // returned early, would turn a skip into a failure.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(s_listening) << "the keyer's remote control did not come up on port " << s_port;
  }

  // A run with the password file and no port: the port is the settings folder's.
  static ClientRun Remote(const std::vector<std::string>& args) {
    // The shared options come first, so args may begin with more options, such as --json, before
    // the command. The client's 30 seconds end well before RunClient's limit of 120, so a silent
    // keyer shows up as the client's own error.
    std::vector<std::string> all = {"--password-file", s_passwordFile, "--timeout", "30"};
    all.insert(all.end(), args.begin(), args.end());
    return RunClient(all);
  }

  // One command with its expected result. {{"status"}, 0, "Key level:     128\n", false} passes
  // when that text occurs anywhere in the output; without the false, the output must equal it
  // exactly.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool whole = true;  // out is the whole output, else a line of it
  };

  // A mismatch does not stop the list, so one wrong step can make later ones fail too: read the
  // first failure first. Standard error is not compared, only shown when the status is wrong.
  static void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string joined;
      for (const auto& a : step.args) joined += a + " ";
      const ClientRun run = Remote(step.args);
      EXPECT_EQ(run.status, step.status) << joined << "\n" << run.out << run.err;
      if (step.whole) EXPECT_EQ(run.out, step.out) << joined;
      else EXPECT_NE(run.out.find(step.out), std::string::npos) << joined << "\n" << run.out;
    }
  }

  static testsupport::TempDataFolder* s_folder;
  static testsupport::HttpServer* s_http;
  static testsupport::KeyerProcess* s_keyer;
  static std::string s_passwordFile;
  static int s_port;
  static bool s_listening;
};

testsupport::TempDataFolder* ClientKeyerTest::s_folder = nullptr;
testsupport::HttpServer* ClientKeyerTest::s_http = nullptr;
testsupport::KeyerProcess* ClientKeyerTest::s_keyer = nullptr;
std::string ClientKeyerTest::s_passwordFile;
int ClientKeyerTest::s_port = 0;
bool ClientKeyerTest::s_listening = false;


}  // namespace

// The session builds up state for its later parts: the snapshot needs the 720p50 mode for its size
// and the preview shown, and the empty bookmark list needs settings in which no bookmark was
// added.
TEST_F(ClientKeyerTest, AnOperatorsSession) {
  const std::string url = s_http->url("/page.html");
  // The status steps ask the keyer itself, so a command that merely prints success is caught.
  // "720p5" is a shortened name that must come back as 720p50, while an unknown mode or card ends
  // with 1 and prints nothing on standard output. Showing the preview twice checks that repeating
  // the command is no error.
  RunSteps({
      {{"card", "soft"}, 0, "card Software Card 1\n"},
      {{"card", "no such card"}, 1, ""},
      {{"mode", "720p5"}, 0, "video mode 720p50\n"},
      {{"mode", "9999"}, 1, ""},
      {{"load", url}, 0, "loading " + url + "\nloaded " + url + "\n"},
      {{"keying", "external"}, 0, "keying externalKeying\n"},
      {{"level", "128"}, 0, "key level 128\n"},
      {{"status"}, 0, "Key level:     128\n", false},
      {{"status"}, 0, "Keying:        externalKeying\n", false},
      {{"status"}, 0, "URL:           " + url + "\n", false},
      {{"status"}, 0, "Video mode:    720p50\n", false},
      {{"online"}, 0, "ONLINE: key level 255\n"},
      {{"status"}, 0, "Key level:     255\n", false},
      {{"offline"}, 0, "OFFLINE: key level 0\n"},
      {{"status"}, 0, "Key level:     0\n", false},
      {{"preview", "on"}, 0, "preview shown\n"},
      {{"preview", "on"}, 0, "preview shown\n"},
      {{"status"}, 0, "Preview shown: true\n", false},
      {{"zoom", "50"}, 0, "preview zoom 50 %\n"},
      {{"status"}, 0, "Preview zoom:  50 %\n", false},
      {{"zoom", "100"}, 0, "preview zoom 100 %\n"},
      {{"bookmarks"}, 0, ""},
  });

  // The page is green on its left half; a script paints it red; the snapshot
  // file shows it (the page paints a little after the script's reply).
  const std::string shot = s_folder->path() + "/shot.png";
  EXPECT_EQ(Remote({"js", "document.getElementById('box').style.background='rgb(200,0,0)'"}).status, 0);
  testsupport::DecodedPng picture;
  // At most 50 snapshots with 200 ms between them, about 10 seconds of waiting. Only a colour that
  // is not there yet is tried again; a failed command or an unreadable file ends the test at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const ClientRun run = Remote({"snapshot", shot});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, shot + ": 1280 x 720 PNG\n");
    std::ifstream in(shot, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(testsupport::DecodePng(bytes, &picture)) << "not a PNG: " << shot;
    // Channel 0 is red. The green box has 0 there and the repainted one 200, so this value tells
    // the new picture from the old. If it never comes, the checks below fail on the last picture
    // taken.
    if (picture.at(100, 360)[0] == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(picture.width, 1280u);
  ASSERT_EQ(picture.height, 720u);
  EXPECT_EQ(picture.at(100, 360)[0], 200);
  EXPECT_EQ(picture.at(100, 360)[1], 0);
  // The key level has been 0 since the offline step, yet the box is fully opaque: the snapshot
  // shows the page's own alpha, not the level on air.
  EXPECT_EQ(picture.at(100, 360)[3], 255);
  EXPECT_EQ(picture.at(1000, 360)[3], 0);  // the transparent half

  // Bookmarks: add, list, delete, and an id that is gone.
  const ClientRun added = Remote({"bookmark-add", url});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(added.out.rfind("bookmark ", 0), 0u) << added.out;
  // "bookmark " has 9 characters and the id ends at the tab. In "bookmark 5\thttp..." the tab is
  // at 10, so substr(9, 1) gives "5".
  const std::string id = added.out.substr(9, added.out.find('\t') - 9);
  EXPECT_EQ(added.out, "bookmark " + id + "\t" + url + "\n");
  // With a title of its own, which the table keeps.
  const ClientRun titled = Remote({"bookmark-add", url + "?b", "Lower third"});
  ASSERT_EQ(titled.status, 0) << titled.err;
  const std::string titledId = titled.out.substr(9, titled.out.find('\t') - 9);
  EXPECT_EQ(titled.out, "bookmark " + titledId + "\t" + url + "?b\tLower third\n");
  {
    // The title is read from the database because the bookmarks command prints just ids and
    // addresses. The block closes this connection before the keyer is asked to delete the rows.
    CppSQLite3DB db;
    db.open(s_folder->database());
    CppSQLite3Table table = db.loadTable(("select Title from Bookmarks where BookmarkId = " + titledId + ";").c_str());
    ASSERT_EQ(table.rowCount(), 1);
    table.selectRow(0);
    EXPECT_EQ(std::string(table.cellOrEmpty(0)), "Lower third");
  }
  RunSteps({
      {{"bookmarks"}, 0, id + "\t" + url + "\n" + titledId + "\t" + url + "?b\n"},
      {{"bookmark-delete", id}, 0, "bookmark " + id + " deleted\n"},
      {{"bookmark-delete", titledId}, 0, "bookmark " + titledId + " deleted\n"},
      {{"bookmarks"}, 0, ""},
  });
  // The id was deleted a moment ago, so this is a refusal by the keyer: status 1 with the reason
  // on standard error.
  const ClientRun gone = Remote({"bookmark-delete", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("there is no bookmark with id " + id), std::string::npos) << gone.err;

  // As they came: the reply's own bytes, one a line.
  const ClientRun level = Remote({"--json", "level", "10"});
  EXPECT_EQ(level.status, 0);
  EXPECT_EQ(level.out, "{\"type\" : \"response\", \"id\" : \"setKeyLevel\" , \"succeed\" : true}\n");
  const ClientRun status = Remote({"--json", "status"});
  EXPECT_EQ(status.status, 0);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // values after the brace depend on the session and are left out.
  EXPECT_EQ(status.out.rfind("{\"type\" : \"response\", \"id\" : \"trevalonStatus\" , \"succeed\" : true, \"data\" : {", 0), 0u)
      << status.out;
  // The level was sent as a number just above, but the status reports it as a string.
  EXPECT_NE(status.out.find("\"currentKeyLevel\" : \"10\""), std::string::npos) << status.out;

  // Hidden preview: a clear refusal instead of a wait for ever.
  RunSteps({{{"preview", "off"}, 0, "preview hidden\n"}});
  const ClientRun hidden = Remote({"snapshot", shot});
  EXPECT_EQ(hidden.status, 1);
  EXPECT_NE(hidden.err.find("the local preview is hidden"), std::string::npos) << hidden.err;
}

TEST_F(ClientKeyerTest, TemplateCallsPrintTheirValues) {
  s_http->addPage("/template.html",
                  "<html><head><title>Template</title></head><body>"
                  "<script>function update(d) { document.title = d.name; return {shown: true}; }</script></body></html>");
  const std::string url = s_http->url("/template.html");
  // The title step relies on the update call before it. Objects print as compact JSON and strings
  // without quotes, and a promise is waited for: its value arrives after 300 ms.
  RunSteps({
      {{"load", url}, 0, "loading " + url + "\nloaded " + url + "\n"},
      {{"eval", "1+2"}, 0, "3\n"},
      {{"eval", "update({name: 'Anna'})"}, 0, "{\"shown\":true}\n"},
      {{"eval", "document.title"}, 0, "Anna\n"},
      {{"eval", "new Promise(r => setTimeout(() => r('settled later'), 300))"}, 0, "settled later\n"},
      {{"--json", "eval", "[1, 'two']"}, 0,
       "{\"type\" : \"response\", \"id\" : \"evaluateJavascript\" , \"succeed\" : true , \"data\" : [1,\"two\"]}\n"},
  });
  // Three ways to fail: a thrown error, a rejected promise and an unknown name. The last message
  // is in the page engine's own words, so a different engine would change it.
  struct Failure {
    std::string script;
    std::string message;
  } failures[] = {
      {"throw new Error('template not ready')", "Error: template not ready"},
      {"Promise.reject(new Error('no data'))", "Error: no data"},
      {"nope()", "ReferenceError: Can't find variable: nope"},
  };
  for (const Failure& f : failures) {
    const ClientRun run = Remote({"eval", f.script});
    EXPECT_EQ(run.status, 1) << f.script << "\n" << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(f.message), std::string::npos) << run.err;
  }
}

// The keyer's main window under the test display, found by its title.
std::string KeyerWindow(pid_t pid) {
  // Up to 100 tries with 200 ms between them, about 20 seconds, since the window may appear after
  // the port is open. An empty string means it was never found.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // With --all a window must match both the process and the title. The anchors keep out windows
    // that merely contain the title, and head leaves one id.
    const std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^Korvane Trevalon$' 2>/dev/null | head -n1";
    std::string found;
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[64] = {};
      if (fgets(line, sizeof line, p)) found = line;
      pclose(p);
    }
    found = found.substr(0, found.find('\n'));
    if (!found.empty()) return found;
    std::this_thread::sleep_for(200ms);
  }
  return std::string();
}

// The output's statistics, readable and as they came: the mode of the run,
// its exact rate, and frames counted by the card while the output runs.
TEST_F(ClientKeyerTest, StatsShowTheRunningOutput) {
  const std::string url = s_http->url("/page.html");
  RunSteps({{{"mode", "720p5"}, 0, "video mode 720p50\n"},
            {{"load", url}, 0, "loading " + url + "\nloaded " + url + "\n"}});
  // A second at 50 frames per second gives the card time to count frames, so that the counter
  // below is above 0.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ClientRun stats = Remote({"stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("720p50"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("50.000"), std::string::npos) << stats.out;
  const std::size_t at = stats.out.find("Frames displayed:");
  ASSERT_NE(at, std::string::npos) << stats.out;
  // 17 is the length of "Frames displayed:". The search skips the padding after it, and atoll
  // stops at the first character that is not a digit.
  EXPECT_GT(std::atoll(stats.out.c_str() + stats.out.find_first_not_of(" ", at + 17)), 0) << stats.out;
  const ClientRun raw = Remote({"--json", "stats"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out.rfind("{\"type\" : \"response\", \"id\" : \"getOutputStatistics\" , \"succeed\" : true , \"data\" : "
                          "{\"videoMode\" : \"720p50\", \"framesPerSecond\" : 50.000, \"secondsRunning\" : ",
                          0),
            0u)
      << raw.out;
}

TEST_F(ClientKeyerTest, WatchPrintsTheStateAndEachChangeUntilInterrupted) {
  const std::string first = s_http->url("/page.html");
  const std::string second = s_http->url("/page.html?second");
  // Both commands finish before the watch starts, so its first line is known: the first page, off
  // air.
  RunSteps({{{"load", first}, 0, "loading " + first + "\nloaded " + first + "\n"}, {{"offline"}, 0, "OFFLINE: key level 0\n"}});
  const std::string window = KeyerWindow(s_keyer->pid());
  ASSERT_FALSE(window.empty()) << "the keyer's window was not found";

  testsupport::RunningClient watch({"--password-file", s_passwordFile, "watch"});
  // The state as it is when the watch begins.
  ASSERT_TRUE(watch.waitForOutput("\n", 60s)) << watch.out();
  // The state text must start at offset 9, after leading characters that are not checked. rfind
  // from 9 looks there and further left, so the result is 9 only for a match at that place.
  EXPECT_EQ(watch.out().rfind("OFF AIR currentUrl=\"" + first + "\"", 9), 9u) << watch.out();
  // The operator types another address and presses Enter: the new page is on air.
  // Typed again when another window took the focus meanwhile: Ctrl+A replaces it all.
  ASSERT_TRUE(testsupport::typeKeepingFocus(window, "key ctrl+a type --delay 10 '" + second + "'"))
      << "the keyer's window lost the focus at every try";
  // Enter goes out separately, once the whole address is known to have reached the window; sent
  // too early it would load a partial address.
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " key Return").c_str()), 0);
  EXPECT_TRUE(watch.waitForOutput("currentUrl=\"" + second + "\"", 60s)) << watch.out();
  const ClientRun ended = watch.interrupt();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // One line each: the state at the start, then the load; typing alone sends none.
  std::vector<std::string> lines;
  // Splits at line ends and drops text after the last one. "a\nb\n" gives "a" from 0 to 1 and "b"
  // from 2 to 3, then the search finds no more.
  for (size_t start = 0, end; (end = ended.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(ended.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u) << ended.out;
  EXPECT_NE(lines[1].find("OFF AIR currentUrl=\"" + second + "\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("currentKeyLevel=\""), std::string::npos) << lines[1];
}

TEST_F(ClientKeyerTest, CredentialsAndPorts) {
  const std::string wrong = s_folder->path() + "/wrong";
  std::ofstream(wrong) << "off air\n";
  const ClientRun refused = RunClient({"--password-file", wrong, "status"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("authentication refused"), std::string::npos) << refused.err;
  // Without a file: the empty password of a fresh installation, not this one's.
  const ClientRun empty = RunClient({"status"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("authentication refused"), std::string::npos) << empty.err;
  // The password is right but the port is another one, so the failure must name the connection and
  // not the credentials.
  const ClientRun other = RunClient({"--password-file", s_passwordFile, "--port", std::to_string(testsupport::FreeTcpPort()), "status"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("cannot connect"), std::string::npos) << other.err;
  const ClientRun right = RunClient({"--password-file", s_passwordFile, "--host", "127.0.0.1", "--port", std::to_string(s_port), "status"});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_NE(right.out.find("Card:          Software Card 1\n"), std::string::npos) << right.out;
}
