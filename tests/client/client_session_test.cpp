// halvorn-remote, the real program, against a scripted stand-in for the
// keyer: the requests it sends, how it reads the replies of the template
// calls, statistics and status events, and its failures (refused
// authentication, silence, a closed port).

#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/cppsqlite3.h"
#include "db/settings_records.h"
#include "keyer/remote/c_md5.h"
#include "tests/client/client_process.h"
#include "tests/client/scripted_keyer.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/temp_data_folder.h"

using testsupport::ClientRun;
using testsupport::PortArgs;
using testsupport::RunClient;

namespace {

// Runs the client program against a scripted keyer, so that the exact request text and replies a
// real keyer would hardly give can be tested. Answers makes a script that accepts the
// authentication and then picks replies by a piece of the request; With adds the port and a short
// time-out to the arguments. After a run the test compares status and output, and often the
// requests the keyer recorded, where the first is the authentication and the second the command.
// Status 0 is success, 1 a refused command or failed script, and 2 a failure before a usable
// answer.
constexpr const char kPrefix[] = "{\"type\" : \"response\", \"id\" : \"";

// Serves both the expected authentication request and the settings written for the run without a
// port.
std::string Digest(const std::string& text) {
  cMD5 md5;
  md5.Update(text.data(), text.size());
  return md5.HexDigest();
}

// Authenticates, then answers each request whose text contains a key with its replies.
testsupport::ScriptedKeyer::Script Answers(std::map<std::string, std::vector<std::string>> answers) {
  // The map is captured by copy because the script is called long after Answers has returned.
  return [answers](const std::string& request) {
    std::vector<std::string> replies = testsupport::AcceptAuthentication(request);
    // A non-empty result means the request was the authentication and is dealt with; anything else
    // goes on to the table.
    if (!replies.empty()) return replies;
    // The map is walked in sorted key order, not as written, and the first key found in the
    // request wins, so keys should not overlap.
    for (const auto& [key, texts] : answers)
      if (request.find(key) != std::string::npos) return texts;
    // No reply at all: the client is left waiting, which the time-out test uses.
    return std::vector<std::string>();
  };
}

// The caller's arguments come last, so a later --timeout replaces the 5 seconds here; the silent
// keyer test depends on that.
std::vector<std::string> With(int port, std::vector<std::string> args) {
  std::vector<std::string> all = PortArgs(port);
  all.push_back("--timeout");
  all.push_back("5");
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(ClientSession, TemplateCalls) {
  // The replies are left open after "data" or "error", and each row adds its value and the closing
  // brace.
  const std::string ok = std::string(kPrefix) + "evaluateJavascript\" , \"succeed\" : true , \"data\" : ";
  const std::string failed = std::string(kPrefix) + "evaluateJavascript\" , \"succeed\" : false , \"error\" : ";
  const struct {
    std::string reply;
    int status;
    std::string out, err;
  } cases[] = {
      {ok + "3}", 0, "3\n", ""},
      {ok + "{\"name\" : \"Ann\", \"n\" : [1, 2]}}", 0, "{\"name\":\"Ann\",\"n\":[1,2]}\n", ""},
      {ok + "\"done\"}", 0, "done\n", ""},
      {failed + "\"Error: no template\"}", 1, "", "the script failed: Error: no template"},
      {std::string(kPrefix) + "evaluateJavascript\" , \"succeed\" : false , \"error\" : \"Unknown command\"}", 1, "",
       "Unknown command"},
  };
  for (const auto& c : cases) {
    // A new keyer for each row starts with no recorded requests, so the count of two below belongs
    // to this run alone.
    testsupport::ScriptedKeyer keyer(Answers({{"evaluateJavascript", {c.reply}}}));
    const ClientRun run = RunClient(With(keyer.port(), {"eval", "update({\"name\": \"Ann\"})"}));
    EXPECT_EQ(run.status, c.status) << c.reply << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.reply;
    // An empty err is found in any text, so the successful rows put no condition on standard
    // error.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    const auto requests = keyer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The script goes as a JSON string, escaped.
    EXPECT_EQ(requests[1], "{\"type\":\"request\",\"id\":\"evaluateJavascript\",\"data\":\"update({\\\"name\\\": \\\"Ann\\\"})\"}");
  }
}

TEST(ClientSession, StatisticsReadableAndAsTheyCame) {
  const std::string reply = std::string(kPrefix) +
                            "getOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : \"PAL\", "
                            "\"framesPerSecond\" : 25.000, \"secondsRunning\" : 0.000, \"framesDisplayed\" : 0, "
                            "\"framesLate\" : 0, \"framesDropped\" : 0, \"picturesLate\" : 0, \"latencyFields\" : 0, "
                            "\"pageClock\" : false}}";
  // One keyer answers both runs, the readable one and the raw one, so the two outputs come from
  // the same reply.
  testsupport::ScriptedKeyer keyer(Answers({{"getOutputStatistics", {reply}}}));
  const ClientRun readable = RunClient(With(keyer.port(), {"stats"}));
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.out.find("Frames per second: 25.000\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("Page clock:        false\n"), std::string::npos) << readable.out;
  const ClientRun json = RunClient(With(keyer.port(), {"--json", "stats"}));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, reply + "\n");
}

TEST(ClientSession, WatchPrintsEachStatusEventUntilInterrupted) {
  auto event = [](bool onAir, int level) {
    return "{\"type\" : \"notification\", \"id\" : \"statusChanged\", \"data\" : {\"currentStatus\" : \"OK\", "
           "\"currentUrl\": \"http://h/\", \"currentKeyLevel\" : \"" +
           std::to_string(level) + "\", \"onAir\" : " + (onAir ? "true" : "false") + "}}";
  };
  // Replies to other requests and notifications of other kinds are passed over.
  testsupport::ScriptedKeyer keyer(Answers({{"subscribeStatus",
                                             {std::string(kPrefix) + "subscribeStatus\" , \"succeed\" : true}",
                                              std::string(kPrefix) + "loadUrl\" , \"data\" : \"loading\"}",
                                              event(true, 255), event(false, 0)}}}));
  // The interrupt is sent once "OFF AIR" is in the output. As that is the last event, both lines
  // are there before the client stops.
  const ClientRun run = RunClient(With(keyer.port(), {"watch"}), "", "OFF AIR");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.timedOut);
  // The space before ON AIR matches the end of what the client puts in front of the state, which
  // is not checked.
  const size_t first = run.out.find(" ON AIR currentUrl=\"http://h/\" currentKeyLevel=\"255\"\n");
  const size_t second = run.out.find(" OFF AIR currentUrl=\"http://h/\" currentKeyLevel=\"0\"\n");
  EXPECT_NE(first, std::string::npos) << run.out;
  EXPECT_NE(second, std::string::npos) << run.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(run.out.find("loading"), std::string::npos) << run.out;
  const auto requests = keyer.requests();
  // The interrupt ends this run, so the exact number of requests is not fixed; the second must
  // still be the subscription.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1], "{\"type\":\"request\",\"id\":\"subscribeStatus\",\"data\":true}");

  // A keyer that does not know the command says so; the watch ends with 1.
  testsupport::ScriptedKeyer old(Answers(
      {{"subscribeStatus", {std::string(kPrefix) + "subscribeStatus\" , \"succeed\" : false , \"error\" : \"Unknown command\"}"}}}));
  const ClientRun refused = RunClient(With(old.port(), {"watch"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Unknown command"), std::string::npos) << refused.err;
}

TEST(ClientSession, RequestsCarryTheProtocolsTypes) {
  // The level goes as a number, the zoom as a string and a bookmark with a title as an object.
  // online and offline have no request of their own: they are setKeyLevel with 255 and 0. In the
  // js row each quote and backslash of the script gets a backslash in front.
  const struct {
    std::vector<std::string> args;
    std::string request;
    std::string reply;
    std::string out;
  } cases[] = {
      {{"level", "128"}, "{\"type\":\"request\",\"id\":\"setKeyLevel\",\"data\":128}", "setKeyLevel\" , \"succeed\" : true}", "key level 128\n"},
      {{"online"}, "{\"type\":\"request\",\"id\":\"setKeyLevel\",\"data\":255}", "setKeyLevel\" , \"succeed\" : true}", "ONLINE: key level 255\n"},
      {{"offline"}, "{\"type\":\"request\",\"id\":\"setKeyLevel\",\"data\":0}", "setKeyLevel\" , \"succeed\" : true}", "OFFLINE: key level 0\n"},
      {{"zoom", "50"}, "{\"type\":\"request\",\"id\":\"setLocalPreviewZoom\",\"data\":\"50\"}", "setLocalPreviewZoom\" , \"succeed\" : true}", "preview zoom 50 %\n"},
      {{"keying", "external"}, "{\"type\":\"request\",\"id\":\"setKeyMode\",\"data\":\"externalKeying\"}", "setKeyMode\" , \"succeed\" : true}", "keying externalKeying\n"},
      {{"js", "a=\"b\\\\\""}, "{\"type\":\"request\",\"id\":\"executeJavascript\",\"data\":\"a=\\\"b\\\\\\\\\\\"\"}", "executeJavascript\" , \"succeed\" : true}", "script run in the page\n"},
      {{"bookmark-add", "http://a/", "Lower \"3\""},
       "{\"type\":\"request\",\"id\":\"addBookmark\",\"data\":{\"url\":\"http://a/\",\"title\":\"Lower \\\"3\\\"\"}}",
       "addBookmark\" , \"succeed\" : true , \"data\" : { \"id\" : \"5\", \"url\" : \"http://a/\", \"title\" : \"Lower \\\"3\\\"\"}}",
       "bookmark 5\thttp://a/\tLower \"3\"\n"},
  };
  for (const auto& c : cases) {
    // This key occurs in any request with an id, so one entry serves all rows. The authentication
    // has one too, but it is answered before the table is looked at.
    testsupport::ScriptedKeyer keyer(Answers({{"\"id\":\"", {std::string(kPrefix) + c.reply}}}));
    const ClientRun run = RunClient(With(keyer.port(), c.args));
    EXPECT_EQ(run.status, 0) << c.request << "\n" << run.err;
    EXPECT_EQ(run.out, c.out);
    const auto requests = keyer.requests();
    ASSERT_EQ(requests.size(), 2u) << c.request;
    EXPECT_EQ(requests[1], c.request);
  }
}

TEST(ClientSession, AuthenticatesWithTheDigestsOfTheFilesPassword) {
  // Written on the keyer's thread, read here: under a lock.
  std::mutex authLock;
  std::string authRequest;
  // The script keeps the authentication text itself instead of using Answers. It refers to the
  // lock and the string, which are declared before the keyer and so outlive it.
  testsupport::ScriptedKeyer keyer([&](const std::string& request) -> std::vector<std::string> {
    if (request.find("authClient") != std::string::npos) {
      std::lock_guard<std::mutex> guard(authLock);
      authRequest = request;
      return {std::string(kPrefix) + "authClient\", \"succeed\" : true}"};
    }
    return {std::string(kPrefix) + "setKeyLevel\" , \"succeed\" : true}"};
  });
  // Standard input stands for the file; its line end is not part of the password.
  const ClientRun run = RunClient(With(keyer.port(), {"--user", "Operator", "--password-file", "-", "level", "1"}), "s3cret\r\n");
  EXPECT_EQ(run.status, 0) << run.err;
  std::unique_lock<std::mutex> authGuard(authLock);
  // The user name is sent as a digest as well, though the settings take it as plain text.
  EXPECT_EQ(authRequest, "{\"type\":\"request\",\"id\":\"authClient\",\"data\":{\"username\":\"" + Digest("Operator") +
                             "\",\"password\":\"" + Digest("s3cret") + "\"}}");
  EXPECT_EQ(run.err, "");
  // The script takes the same lock when an authentication arrives, so holding it during another
  // run could block the keyer's thread.
  authGuard.unlock();

  const ClientRun missing = RunClient(With(keyer.port(), {"--password-file", "/nonexistent/pw", "status"}));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the password file /nonexistent/pw"), std::string::npos) << missing.err;
}

TEST(ClientSession, FailuresEndWithTwoAndSayWhy) {
  // This script refuses whatever it is sent, so the client gets no further than the
  // authentication.
  testsupport::ScriptedKeyer refusing([](const std::string&) -> std::vector<std::string> {
    return {std::string(kPrefix) + "authClient\", \"succeed\" : false, \"error\" : \"Authentication failed\"}"};
  });
  const ClientRun refused = RunClient(With(refusing.port(), {"status"}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("authentication refused"), std::string::npos) << refused.err;

  // A keyer that never answers: the time-out, not a hang.
  testsupport::ScriptedKeyer silent(Answers({}));
  const ClientRun quiet = RunClient(With(silent.port(), {"--timeout", "1", "stats"}));
  EXPECT_EQ(quiet.status, 2);
  // The client gave up by itself and was not killed at RunClient's limit.
  EXPECT_FALSE(quiet.timedOut);
  EXPECT_NE(quiet.err.find("no answer to getOutputStatistics within 1 s"), std::string::npos) << quiet.err;

  // A reply of ours that is not JSON: named, not waited on.
  testsupport::ScriptedKeyer garbled(
      Answers({{"evaluateJavascript", {std::string(kPrefix) + "evaluateJavascript\" , \"succeed\" : true , \"data\" : undefined}"}}}));
  const ClientRun broken = RunClient(With(garbled.port(), {"eval", "void 0"}));
  EXPECT_EQ(broken.status, 2);
  EXPECT_NE(broken.err.find("the keyer's answer to evaluateJavascript is not valid JSON"), std::string::npos) << broken.err;

  const ClientRun closed = RunClient(With(testsupport::FreeTcpPort(), {"status"}));
  EXPECT_EQ(closed.status, 2);
  EXPECT_NE(closed.err.find("cannot connect to ws://127.0.0.1:"), std::string::npos) << closed.err;

  // The port of the local settings when none is given; one the keyer cannot
  // listen on is refused before any connection is tried.
  {
    // For this block the temporary folder takes the place of the local settings. The client gets
    // no port and no password file, so the empty password and the port must both come from
    // defaults and settings.
    testsupport::TempDataFolder folder;
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, Digest(""));
    settings::SaveUsers(db, "User", Digest(""), std::to_string(silent.port()));
    const ClientRun local = RunClient({"--timeout", "1", "status"});
    EXPECT_EQ(local.status, 2);
    // The silent keyer was reached and accepted the client; a wrong port would have given a
    // connection error instead.
    EXPECT_NE(local.err.find("no answer to trevalonStatus"), std::string::npos) << local.err;
    // An empty port text counts as port 0, and the message must name that number.
    settings::SaveUsers(db, "User", Digest(""), "");
    const ClientRun none = RunClient({"status"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("the local settings name port 0"), std::string::npos) << none.err;
  }

  // A wrong argument ends with 2 as well, and the message points to the help.
  const ClientRun usage = RunClient({"level", "loud"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--help"), std::string::npos) << usage.err;
}

}  // namespace
