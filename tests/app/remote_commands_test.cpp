// The remote commands without a window: raw request text in, the actions a
// fake controller records and the replies it queues out. The wire bytes of
// every command through a real window are checked in tests/remote.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/remote_command_target.h"
#include "keyer/app/remote_commands.h"
#include "keyer/protocol/response_prefix.h"

namespace {

// Drives RemoteCommands with raw JSON text and checks, byte for byte, which controller actions it
// starts and which replies it queues. The fixture passes its fake controller to RemoteCommands,
// and handle() empties the fake's records before a request, so the expectations after it see that
// request alone. The fake keeps actions as readable strings in calls and replies with their
// connection, and answers from fields a test sets beforehand. Tests therefore set the state first,
// send second and compare last. The last test sends the same text through Handle and AnswerQuery
// and compares what the two queue.
constexpr std::uint64_t kClient = 7;

// Records every call; answers from a state and results the test sets.
class FakeController : public RemoteCommandTarget {
 public:
  // Fills two vectors in step: replies[i] went to replyConnections[i]. A test that empties one
  // should empty the other, or the indexes no longer match.
  void QueueReply(const std::string& text, std::uint64_t connection) override {
    replies.push_back(text);
    replyConnections.push_back(connection);
  }
  // There is a single slot for the authenticated connection, so a test withdraws access by writing
  // 0 to it. Connection 0 itself would count as authenticated here, which is why kClient is not 0.
  bool IsAuthenticated(std::uint64_t connection) const override { return connection == authenticated; }
  void SetAuthenticated(std::uint64_t connection) override { authenticated = connection; }
  // Takes the password first and the user second, but records them as "credentials u p", user
  // first. It does not mark the connection as authenticated; that happens when RemoteCommands
  // calls SetAuthenticated after a true result.
  bool CheckClientCredentials(const std::string& password, const std::string& user) override {
    calls.push_back("credentials " + user + " " + password);
    return user == "u" && password == "p";
  }
  // State and Bookmarks leave no entry in calls, so a test of a read command can demand that calls
  // stays empty.
  KeyerState State() const override { return state; }
  std::vector<protocol::BookmarkEntry> Bookmarks() const override { return bookmarks; }
  void LoadUrlFromRemote(const std::string& url, std::uint64_t) override { calls.push_back("load " + url); }
  bool SelectCardByPrefix(const std::string& name) override { return record("card " + name); }
  bool SelectVideoModeByPrefix(const std::string& name) override { return record("mode " + name); }
  bool SetKeyMode(const std::string& name) override { return record("keyMode " + name); }
  // Records the level as it arrives, without a range check, so a test sees the exact number
  // RemoteCommands passed on: 300 becomes "keyLevel 300".
  void SetKeyLevel(int level) override { calls.push_back("keyLevel " + std::to_string(level)); }
  // Returns the same nextBookmarkId for each save instead of counting up. An id of 0 plays the
  // failed save.
  std::int64_t SaveBookmark(const std::string& url) override {
    calls.push_back("save " + url);
    return nextBookmarkId;
  }
  std::int64_t SaveBookmarkTitled(const std::string& url, const std::string& title) override {
    calls.push_back("save " + url + " titled " + title);
    return nextBookmarkId;
  }
  bool DeleteBookmark(std::int64_t id) override { return record("delete " + std::to_string(id)); }
  // Fails in two different ways. With succeed false it returns false and never calls answered;
  // with succeed true it calls answered before returning, passing audioTaken. The two lead to
  // different replies: none in the first case, a "succeed" : false in the second.
  bool SelectAudioDevice(const std::string& name, std::function<void(bool)> answered) override {
    if (!record("audio " + name)) return false;
    answered(audioTaken);
    return true;
  }
  bool SelectZoomByPrefix(const std::string& zoom) override { return record("zoom " + zoom); }
  void TogglePreview() override { calls.push_back("toggle"); }
  void ExecuteJavascript(const std::string& script) override { calls.push_back("script " + script); }
  // Records the request and queues nothing, so a getPreviewImage that was accepted shows up as a
  // call without a reply.
  void RequestPreviewSnapshot(std::uint64_t) override { calls.push_back("snapshot"); }
  // Keeps the completion instead of calling it, which leaves the test to decide when and in which
  // order scripts finish. The timeout goes into the recorded text, so a changed limit fails the
  // comparison.
  void EvaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) override {
    calls.push_back("evaluate " + script + " within " + std::to_string(timeoutMs));
    scripts.push_back(std::move(done));
  }
  // Writes the connection number into the call, so the tests can see that the subscription is made
  // for the asking client: "subscribe 7" for kClient.
  void SubscribeStatus(std::uint64_t connection, bool subscribe) override {
    calls.push_back(std::string(subscribe ? "subscribe " : "unsubscribe ") + std::to_string(connection));
  }

  // Shared by the actions that report success as a bool. The call is recorded even when succeed is
  // false, so a failed action still shows in calls.
  bool record(const std::string& call) {
    calls.push_back(call);
    return succeed;
  }

  // Left at its defaults unless a test fills it. Some tests lean on those defaults: no card, which
  // makes getKeyLevel answer false, and no zoom selected.
  KeyerState state;
  std::vector<protocol::BookmarkEntry> bookmarks;
  // The connection that has authenticated, 0 for none.
  std::uint64_t authenticated = 0;
  // The result of the actions that go through record(); one switch for them together.
  bool succeed = true;
  bool audioTaken = true;  // the sound server's answer to a new default
  std::int64_t nextBookmarkId = 3;
  std::vector<std::string> calls;
  std::vector<std::string> replies;
  std::vector<std::uint64_t> replyConnections;
  std::vector<ScriptCompletion> scripts;  // the completions of the scripts started, not yet called
};

// Pastes id and data into the text unescaped. Data must already be JSON, so a string needs its own
// quotes: R"("4")" sends a string and "4" sends a number. Empty data leaves the member out
// altogether, which is how the tests send a command without data.
std::string Request(const std::string& id, const std::string& data = "") {
  std::string text = R"({"type" : "request", "id" : ")" + id + "\"";
  if (!data.empty()) text += R"(, "data" : )" + data;
  return text + "}";
}

// The prefix ends inside the id's opening quote, so rest starts with the bare command name and
// must close the quote itself. Spacing around the commas differs between commands and is part of
// the compared bytes.
std::string Reply(const std::string& rest) { return kResponsePrefix + rest; }

class RemoteCommandsTest : public ::testing::Test {
 protected:
  // Tests start with an authenticated client; those about authentication set the slot back to 0
  // first.
  void SetUp() override { fake.authenticated = kClient; }

  // The replies and calls of one request.
  void handle(const std::string& text) {
    // Clearing comes before Handle so that the records describe this request alone. The scripts
    // vector, the authenticated slot and the state are left as they are: completions from earlier
    // requests stay callable, and a successful authClient lasts into the next request.
    fake.replies.clear();
    fake.calls.clear();
    fake.replyConnections.clear();
    commands.Handle(text, kClient);
  }

  // Must stay declared before commands, which is constructed from it and keeps using it: members
  // are built in this order and destroyed in reverse.
  FakeController fake;
  RemoteCommands commands{fake};
};

// The client is authenticated here, so the silence comes from the text itself. Compare an unknown
// but well-formed command, which does get an error reply.
TEST_F(RemoteCommandsTest, MalformedRequestsAreDroppedWithoutACallOrReply) {
  const std::string cases[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"id" : "getKeyLevel"})",                         // no type
      R"({"type" : "response", "id" : "getKeyLevel"})",    // not a request
      R"({"type" : "request"})",                           // no id
      R"({"type" : "request", "id" : 5})",                 // id not a string
      R"({"type" : "request", "id" : "getKeyLevel")",      // cut short
      std::string(R"({"type" : "request", "id" : "getCurrentUrl", "data" : ")") + "\xff\xfe" + "\"}",  // invalid UTF-8
      std::string(100000, '[') ,                            // nesting deeper than any stack
  };
  for (const std::string& text : cases) {
    // Cut to 60 characters because the nesting case alone is 100000 long and would flood a failure
    // message.
    SCOPED_TRACE(text.substr(0, 60));
    handle(text);
    EXPECT_TRUE(fake.replies.empty());
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST_F(RemoteCommandsTest, AuthenticationGatesEveryCommand) {
  fake.authenticated = 0;
  const std::string failed = Reply(R"(authClient", "succeed" : false, "error" : "Authentication failed"})");
  // The refusal carries the name authClient, not that of the command sent, so the expected text is
  // the same for a plain command and for a wrong password.
  handle(Request("getKeyLevel"));
  EXPECT_EQ(fake.replies, std::vector<std::string>{failed});
  handle(Request("authClient", R"({"username" : "u", "password" : "wrong"})"));
  EXPECT_EQ(fake.replies, std::vector<std::string>{failed});
  // Command names match without regard to case, while the reply uses the fixed spelling
  // authClient.
  handle(Request("AUTHCLIENT", R"({"username" : "u", "password" : "p"})"));
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(authClient", "succeed" : true})")});
  EXPECT_EQ(fake.authenticated, kClient);
  EXPECT_EQ(fake.replyConnections, std::vector<std::uint64_t>{kClient});
  // A later failed attempt neither takes the success away nor is answered.
  handle(Request("authClient", R"({"username" : "u"})"));
  EXPECT_TRUE(fake.replies.empty());
  EXPECT_EQ(fake.authenticated, kClient);
}

// Rows with neither calls nor replies pin the silent drop of data of the wrong type: a number for
// loadUrl, 12.5 or a quoted "12" for setKeyLevel, a bare number for deleteBookmark. A title one
// byte over 64 KiB has the right type and is refused aloud with "succeed" : false.
TEST_F(RemoteCommandsTest, CommandsRunTheirActionWithCheckedData) {
  // Both vectors are compared whole, so an empty one means that nothing may happen, not that the
  // row leaves it unchecked.
  struct Case {
    std::string request;
    std::vector<std::string> calls;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {Request("loadUrl", R"("http://a/")"), {"load http://a/"}, {}},
      {Request("loadUrl", "5"), {}, {}},
      {Request("setCaptureDevice", R"("Soft")"), {"card Soft"}, {Reply(R"(setCaptureDevice" , "succeed" : true})")}},
      {Request("setCaptureDevice"), {}, {}},
      {Request("setVideoMode", R"("1080")"), {"mode 1080"}, {Reply(R"(setVideoMode" , "succeed" : true})")}},
      {Request("setKeyMode", R"("internalKeying")"), {"keyMode internalKeying"},
       {Reply(R"(setKeyMode" , "succeed" : true})")}},
      {Request("setKeyLevel", "300"), {"keyLevel 300"}, {Reply(R"(setKeyLevel" , "succeed" : true})")}},
      {Request("setKeyLevel", "12.5"), {}, {}},
      {Request("setKeyLevel", R"("12")"), {}, {}},
      {Request("saveBookmark", R"("http://b/")"), {"save http://b/"},
       {Reply(R"(saveBookmark" , "succeed" : true , "data" : { "id" : "3", "url" : "http://b/"}})")}},
      {Request("addBookmark", R"({"url" : "http://b/", "title" : "Lower \"third\""})"),
       {"save http://b/ titled Lower \"third\""},
       {Reply(R"(addBookmark" , "succeed" : true , "data" : { "id" : "3", "url" : "http://b/", "title" : "Lower \"third\""}})")}},
      {Request("addBookmark", R"({"url" : "http://b/"})"), {}, {}},
      {Request("addBookmark", R"({"url" : "http://b/", "title" : 5})"), {}, {}},
      {Request("addBookmark", R"("http://b/")"), {}, {}},
      {Request("addBookmark", R"({"url" : "http://b/", "title" : ")" + std::string(64 * 1024 + 1, 't') + "\"}"), {},
       {Reply(R"(addBookmark" , "succeed" : false})")}},
      {Request("deleteBookmark", R"("4")"), {"delete 4"}, {Reply(R"(deleteBookmark" , "succeed" : true, "data" : "4"})")}},
      {Request("deleteBookmark", R"("0")"), {}, {}},
      {Request("deleteBookmark", "4"), {}, {}},
      {Request("setAudioDevice", R"("Desk")"), {"audio Desk"}, {Reply(R"(setAudioDevice" , "succeed" : true})")}},
      {Request("setLocalPreviewZoom", R"("50")"), {"zoom 50"}, {Reply(R"(setLocalPreviewZoom" , "succeed" : true})")}},
      {Request("toggleLocalPreviewStatus"), {"toggle"}, {Reply(R"(toggleLocalPreviewZoom" , "succeed" : true})")}},
      {Request("executeJavascript", "\"go()\""), {"script go()"}, {Reply(R"(executeJavascript" , "succeed" : true})")}},
      {Request("getPreviewImage", R"({"encoding" : "Base64", "imageFormat" : "PNG"})"), {"snapshot"}, {}},
      {Request("getPreviewImage", R"({"encoding" : "base64"})"), {}, {}},
  };
  // The rows share one fixture, but the fake's actions do not change its state, so their order
  // does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    handle(c.request);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.replies, c.replies);
  }
}

TEST_F(RemoteCommandsTest, FailedActionsAnswerFalseOrNothing) {
  // Two switches are needed: succeed covers the actions returning a bool, and the id 0 covers the
  // two bookmark saves, which return a number.
  fake.succeed = false;
  fake.nextBookmarkId = 0;
  struct Case {
    std::string request;
    std::vector<std::string> replies;
  };
  // Failure is reported per command. The card, video mode and key mode setters and addBookmark
  // answer false, while saveBookmark, deleteBookmark, setAudioDevice and setLocalPreviewZoom stay
  // silent. Clients see this difference, so a common failure path for the commands would break
  // rows here.
  const Case cases[] = {
      {Request("setCaptureDevice", R"("x")"), {Reply(R"(setCaptureDevice" , "succeed" : false})")}},
      {Request("setVideoMode", R"("x")"), {Reply(R"(setVideoMode" , "succeed" : false})")}},
      {Request("setKeyMode", R"("x")"), {Reply(R"(setKeyMode" , "succeed" : false})")}},
      {Request("saveBookmark", R"("http://b/")"), {}},
      // A command beside the Part's answers its refusal.
      {Request("addBookmark", R"({"url" : "http://b/", "title" : "t"})"), {Reply(R"(addBookmark" , "succeed" : false})")}},
      {Request("deleteBookmark", R"("4")"), {}},
      {Request("setAudioDevice", R"("x")"), {}},
      {Request("setLocalPreviewZoom", R"("x")"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    handle(c.request);
    // Calls are not compared, since the fake records an action before it reports the failure.
    EXPECT_EQ(fake.replies, c.replies);
  }
}

TEST_F(RemoteCommandsTest, ANewAudioDeviceTheSoundServerDidNotTakeAnswersFalse) {
  // succeed stays true, so the device is found and the refusal comes through the answered
  // callback. An unknown device would give no reply at all.
  fake.audioTaken = false;
  handle(Request("setAudioDevice", R"("Desk")"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"audio Desk"});
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(setAudioDevice" , "succeed" : false})")});
}

TEST_F(RemoteCommandsTest, ReadsAnswerFromTheStateAndHideTheCardsFieldsWithoutACard) {
  fake.state.url = "http://a/\"q\"";
  fake.state.cards = {{"Soft One", "Soft Two"}, 0};
  // The number after a list is the index of the selected entry, counted from 0: 1 selects "720p50"
  // here, and 2 selects "50" in the zoom list below.
  fake.state.videoModes = {{"1080i50", "720p50"}, 1};
  fake.state.checkedKeyingButton = control_id::kInternalKeyingButton;
  fake.state.keyLevel = 128;
  fake.state.zoom = {{"100", "25", "50"}, 2};
  fake.state.previewShown = true;
  fake.state.audioEndpointNames = {"Desk", "Room"};
  fake.state.currentAudioDevice = "Desk";
  fake.bookmarks = {{1, "http://a/1"}, {5, "http://a/5"}};

  struct Case {
    const char* id;
    // The reply expected while hasCard is false, and also with a card when withCard is empty.
    std::string withoutCard;
    std::string withCard;
  };
  const Case cases[] = {
      {"getCurrentUrl", R"(getCurrentUrl" , "succeed" : true , "data" : "http://a/\"q\""})", ""},
      {"getCurrentCaptureDevice", R"(getCurrentCaptureDevice" , "succeed" : true , "data" : ""})",
       R"(getCurrentCaptureDevice" , "succeed" : true , "data" : "Soft One"})"},
      {"getCaptureDeviceList", R"(getCaptureDeviceList" , "succeed" : true , "data" : ["Soft One", "Soft Two"]})", ""},
      {"getCurrentVideoMode", R"(getCurrentVideoMode" , "succeed" : true , "data" : ""})",
       R"(getCurrentVideoMode" , "succeed" : true , "data" : "720p50"})"},
      {"getVideoModeList", R"(getVideoModeList" , "succeed" : true , "data" : []})",
       R"(getVideoModeList" , "succeed" : true , "data" : ["1080i50", "720p50"]})"},
      {"getKeyMode", R"(getKeyMode" , "succeed" : false})", R"(getKeyMode" , "succeed" : true, "data" : "internalKeying"})"},
      {"getKeyLevel", R"(getKeyLevel" , "succeed" : false})", R"(getKeyLevel" , "succeed" : true, "data" : "128"})"},
      {"getbookmarklist",
       R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "http://a/1"}, {"id" : "5", "url" : "http://a/5"}]})",
       ""},
      {"getAudioDeviceList", R"(getAudioDeviceList" , "succeed" : true , "data" : ["Desk", "Room"]})", ""},
      {"getCurrentAudioDevice", R"(getCurrentAudioDevice" , "succeed" : true , "data" : "Desk"})", ""},
      {"getLocalPreviewStatus", R"(getLocalPreviewStatus" , "succeed" : true, "data" : true})", ""},
      {"getLocalPreviewZoom", R"(getLocalPreviewZoom" , "succeed" : true, "data" : 50})", ""},
      {"trevalonStatus",
       R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": "http://a/\"q\"", )"
       R"("currentVideoCaptureDevice" : "", "currentVideoMode" : "", "currentKeyingMode" : "", "currentKeyLevel" : "", )"
       R"("currentLocalPreviewZoom" : "50", "currentLocalPreviewStatus" : "true", "currentAudioDevice" : "Desk"}})",
       R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": "http://a/\"q\"", )"
       R"("currentVideoCaptureDevice" : "Soft One", "currentVideoMode" : "720p50", "currentKeyingMode" : "internalKeying", )"
       R"("currentKeyLevel" : "128", "currentLocalPreviewZoom" : "50", "currentLocalPreviewStatus" : "true", )"
       R"("currentAudioDevice" : "Desk"}})"},
      {"getoutputstatistics",
       R"(getOutputStatistics" , "succeed" : true , "data" : {"videoMode" : "", "framesPerSecond" : 0.000, )"
       R"("secondsRunning" : 0.000, "framesDisplayed" : 0, "framesLate" : 0, "framesDropped" : 0, )"
       R"("picturesLate" : 0, "latencyFields" : 0, "pageClock" : false}})",
       R"(getOutputStatistics" , "succeed" : true , "data" : {"videoMode" : "720p50", "framesPerSecond" : 0.000, )"
       R"("secondsRunning" : 0.000, "framesDisplayed" : 0, "framesLate" : 0, "framesDropped" : 0, )"
       R"("picturesLate" : 0, "latencyFields" : 0, "pageClock" : false}})"},
  };
  // The modes, the keying button and the key level stay filled in both passes. Their blank or
  // failed answers in the first pass therefore come from hasCard being false, not from missing
  // data.
  for (bool card : {false, true}) {
    fake.state.hasCard = card;
    fake.state.cardName = card ? "Soft One" : "";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.id) + (card ? " with a card" : " without a card"));
      handle(Request(c.id));
      // An empty withCard marks a reply that does not depend on the card, such as the address or
      // the audio devices, so the first text is expected again.
      const std::string& expected = card && !c.withCard.empty() ? c.withCard : c.withoutCard;
      EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(expected)});
      EXPECT_TRUE(fake.calls.empty());
    }
  }
}

TEST_F(RemoteCommandsTest, UnknownCommandsOfAnAuthenticatedClientAreAnswered) {
  const std::string cases[][2] = {
      {Request("frobnicate"), "frobnicate"},
      {Request("getKeyLevelX", "1"), "getKeyLevelX"},
      {Request("loadUrl "), "loadUrl "},
      {Request(""), ""},
      {R"({"type" : "request", "id" : "a\"b\\c\u00e9"})", "a\\\"b\\\\c\u00e9"},
  };
  for (const auto& [request, id] : cases) {
    SCOPED_TRACE(request);
    handle(request);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(id + R"(" , "succeed" : false , "error" : "Unknown command"})")});
    EXPECT_EQ(fake.replyConnections, std::vector<std::uint64_t>{kClient});
  }
  // Before authentication the name is not looked at.
  fake.authenticated = 0;
  // The answer is the authentication failure, not "Unknown command", so a client that has not
  // authenticated cannot probe which names exist.
  handle(Request("frobnicate"));
  EXPECT_EQ(fake.replies,
            std::vector<std::string>{Reply(R"(authClient", "succeed" : false, "error" : "Authentication failed"})")});
}

TEST_F(RemoteCommandsTest, EvaluateJavascriptAnswersTheAskingConnectionWhenTheValueHasSettled) {
  handle(Request("evaluateJavascript", R"js("showName('Anna')")js"));
  // The 5000 is the time limit in milliseconds that RemoteCommands passes along; the request has
  // no field for it.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"evaluate showName('Anna') within 5000"});
  EXPECT_TRUE(fake.replies.empty());  // nothing until the script answers
  // An ASSERT, because the completions are called by index below and a missing one would be read
  // past the end of the vector.
  ASSERT_EQ(fake.scripts.size(), 1u);
  // This handle() clears replies but not scripts, so the first completion is still waiting at
  // index 0.
  handle(Request("evaluateJavascript", R"js("nope()")js"));
  ASSERT_EQ(fake.scripts.size(), 2u);
  // Answers in any order, each to its connection, with its own value.
  fake.scripts[1](ScriptResult{false, "ReferenceError: Can't find variable: nope"});
  // The value is JSON text and enters the reply unquoted, as an object here, whereas the error
  // above is wrapped in quotes as a string.
  fake.scripts[0](ScriptResult{true, R"({"shown":true})"});
  // Replies stand in the order the completions ran, second script first.
  EXPECT_EQ(fake.replies, (std::vector<std::string>{
                              Reply(R"(evaluateJavascript" , "succeed" : false , "error" : "ReferenceError: Can't find variable: nope"})"),
                              Reply(R"(evaluateJavascript" , "succeed" : true , "data" : {"shown":true}})"),
                          }));
  EXPECT_EQ(fake.replyConnections, (std::vector<std::uint64_t>{kClient, kClient}));
  // Data that is not a script: nothing is run and nothing answered.
  for (const std::string& data : {std::string("5"), std::string("true"), std::string("[\"1+2\"]")}) {
    SCOPED_TRACE(data);
    handle(Request("evaluateJavascript", data));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(fake.replies.empty());
  }
  handle(Request("evaluateJavascript"));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(fake.replies.empty());
}

TEST_F(RemoteCommandsTest, SubscribeStatusTakesABoolean) {
  const std::string subscribed = Reply(R"(subscribeStatus" , "succeed" : true})");
  struct Case {
    std::string request;
    std::vector<std::string> calls;
    std::vector<std::string> replies;
  };
  // Subscribing and unsubscribing give the same reply, so the calls are what tells them apart.
  // Data must be a JSON boolean: the string "true", the number 1, null and a missing value are
  // dropped without an answer.
  const Case cases[] = {
      {Request("subscribeStatus", "true"), {"subscribe 7"}, {subscribed}},
      {Request("SUBSCRIBESTATUS", "false"), {"unsubscribe 7"}, {subscribed}},
      {Request("subscribeStatus"), {}, {}},
      {Request("subscribeStatus", R"("true")"), {}, {}},
      {Request("subscribeStatus", "1"), {}, {}},
      {Request("subscribeStatus", "null"), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    handle(c.request);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.replies, c.replies);
  }
}

TEST_F(RemoteCommandsTest, NoZoomSelectedAnswersNull) {
  handle(Request("getLocalPreviewZoom"));
  // The null is unquoted, as is the number when a zoom is selected.
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(getLocalPreviewZoom" , "succeed" : true, "data" : null})")});
}

TEST_F(RemoteCommandsTest, TheParserReadsNoFurtherThanTheText) {
  // A string cut off after a UTF-8 lead byte of three bytes, in a heap block
  // of exactly its length (and the string's terminator): the encoding check
  // would read the two bytes after it. AddressSanitizer sees such a read.
  const std::string cut = std::string(40, ' ') + "{\"a\":\"\xe1";
  // Copied by pointer and length because the concatenated string may own spare capacity, which
  // would hide a read past its end.
  const std::string exact(cut.data(), cut.size());
  handle(exact);
  EXPECT_TRUE(fake.replies.empty());
  // Bytes after a zero byte are never read as continuation bytes either.
  handle(std::string("{\"a\":\"\xe1") + '\0' + "\x80\x80\"}");
  EXPECT_TRUE(fake.replies.empty());
  // The text ends at its first zero byte: what stands before it is the request.
  handle(Request("getKeyLevel") + '\0' + "garbage");
  // The "succeed" : false is the normal answer without a card, so this reply proves that the
  // request was run rather than dropped.
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(getKeyLevel" , "succeed" : false})")});
}

TEST_F(RemoteCommandsTest, AnEscapedLoneSurrogateIsDroppedAsInvalidText) {
  // A low surrogate without its high one unescapes to bytes that are not UTF-8.
  for (const char* data : {R"("http://a/\udd84")", R"("http://a/\udd84\ud849")", R"({"encoding" : "base64\udfff"})"}) {
    // Each text goes to commands wanting a string and to one wanting an object, as the drop must
    // not depend on which command is named.
    for (const char* id : {"saveBookmark", "loadUrl", "setCaptureDevice", "getPreviewImage"}) {
      SCOPED_TRACE(std::string(id) + " " + data);
      handle(Request(id, data));
      EXPECT_TRUE(fake.calls.empty());
      EXPECT_TRUE(fake.replies.empty());
    }
  }
  // Here the lone surrogate sits in a member name the command has no use for, and the whole
  // request is still dropped.
  handle(R"({"type" : "request", "id" : "getKeyLevel", "\udc00" : 1})");
  EXPECT_TRUE(fake.replies.empty());
  // A whole pair is a character like any other.
  handle(Request("saveBookmark", R"("http://a/\ud83d\ude00")"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"save http://a/\xf0\x9f\x98\x80"});
}

TEST_F(RemoteCommandsTest, ADigestWithAZeroByteInsideIsRefused) {
  fake.authenticated = 0;
  const std::string failed = Reply(R"(authClient", "succeed" : false, "error" : "Authentication failed"})");
  // The fake accepts exactly "u" and "p". Text cut at its zero byte would turn "p\0garbage" into
  // "p" and let the client in, so a cut anywhere on the way fails this test.
  for (const char* data : {R"({"username" : "u", "password" : "p\u0000garbage"})",
                           R"({"username" : "u\u0000garbage", "password" : "p"})",
                           R"({"username" : "u\u0000", "password" : "p\u0000"})"}) {
    SCOPED_TRACE(data);
    handle(Request("authClient", data));
    EXPECT_EQ(fake.replies, std::vector<std::string>{failed});
    EXPECT_EQ(fake.authenticated, 0u);
  }
  // The same pair without zero bytes is accepted, which shows that the refusals above were due to
  // those bytes.
  handle(Request("authClient", R"({"username" : "u", "password" : "p"})"));
  EXPECT_EQ(fake.authenticated, kClient);
}

TEST_F(RemoteCommandsTest, BookmarkIdsAre64BitInEveryCommand) {
  // The first id is 2^32 + 1, which would shrink to 1 if it passed through 32 bits; the second is
  // the largest signed 64-bit value.
  fake.bookmarks = {{4294967297LL, "http://a/1"}, {9223372036854775807LL, "http://a/2"}};
  handle(Request("GetBookmarkList"));
  EXPECT_EQ(fake.replies,
            std::vector<std::string>{Reply(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "4294967297", )"
                                           R"("url" : "http://a/1"}, {"id" : "9223372036854775807", "url" : "http://a/2"}]})")});
  fake.nextBookmarkId = 4294967298LL;
  handle(Request("saveBookmark", R"("http://a/3")"));
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(
                              R"(saveBookmark" , "succeed" : true , "data" : { "id" : "4294967298", "url" : "http://a/3"}})")});
  handle(Request("deleteBookmark", R"("4294967297")"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"delete 4294967297"});
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(deleteBookmark" , "succeed" : true, "data" : "4294967297"})")});
  // Beyond 64 bits the id is clamped, never wrapped to another (or a negative) id.
  handle(Request("deleteBookmark", R"("99999999999999999999")"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"delete 9223372036854775807"});
  // A negative id is dropped like "0", without a call.
  handle(Request("deleteBookmark", R"("-4294967297")"));
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(RemoteCommandsTest, RemoteUrlsLongerThan64KiBAreRefused) {
  const std::string longest = "http://a/" + std::string(64 * 1024 - 9, 'x');
  const std::string tooLong = longest + "x";
  handle(Request("saveBookmark", "\"" + tooLong + "\""));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(saveBookmark" , "succeed" : false})")});
  handle(Request("loadUrl", "\"" + tooLong + "\""));
  EXPECT_TRUE(fake.calls.empty());
  // A loadUrl that is carried out has no reply of its own, so this refusal differs from success by
  // being answered at all.
  EXPECT_EQ(fake.replies, std::vector<std::string>{Reply(R"(loadUrl" , "succeed" : false})")});

  handle(Request("saveBookmark", "\"" + longest + "\""));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"save " + longest});
  handle(Request("loadUrl", "\"" + longest + "\""));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"load " + longest});
  EXPECT_TRUE(fake.replies.empty());
}

}  // namespace

// A query answered away from the user-interface thread gets Handle's reply
// byte for byte; everything else is left to Handle without a trace.
TEST_F(RemoteCommandsTest, AnswerQueryTakesOnlyPlainQueriesAndAnswersAsHandleDoes) {
  // A card and filled fields make the replies carry real values; with empty ones, differing
  // formatting in the two paths could pass unseen.
  fake.state.url = "http://a/\"q\"";
  fake.state.hasCard = true;
  fake.state.cardName = "Soft One";
  fake.state.cards = {{"Soft One"}, 0};
  fake.state.videoModes = {{"1080i50"}, 0};
  fake.state.checkedKeyingButton = control_id::kExternalKeyingButton;
  fake.state.keyLevel = 9;
  fake.state.zoom = {{"100", "25"}, 1};
  fake.bookmarks = {{2, "http://a/2"}};
  const char* queries[] = {"getCurrentUrl",       "getCurrentCaptureDevice", "getCaptureDeviceList",
                           "getCurrentVideoMode", "getVideoModeList",        "getKeyMode",
                           "GETKEYLEVEL",         "getBookmarkList",         "getAudioDeviceList",
                           "getCurrentAudioDevice", "getLocalPreviewStatus", "getLocalPreviewZoom",
                           "trevalonStatus"};
  for (const char* id : queries) {
    SCOPED_TRACE(id);
    // The second form carries data the queries do not need, which must neither change the answer
    // nor push the request over to Handle.
    for (const std::string& text : {Request(id), Request(id, R"({"any" : [1, 2]})")}) {
      handle(text);
      // Handle's own reply serves as the expected text, so the test follows a change of wording
      // and fails only when the two paths part.
      const std::vector<std::string> expected = fake.replies;
      ASSERT_EQ(expected.size(), 1u);
      // AnswerQuery is called directly, without the clearing in handle(), so the first reply has
      // to be removed by hand.
      fake.replies.clear();
      EXPECT_TRUE(commands.AnswerQuery(text, kClient));
      EXPECT_EQ(fake.replies, expected);
      EXPECT_TRUE(fake.calls.empty());
    }
  }

  const std::string leftToHandle[] = {
      Request("setKeyLevel", "5"),
      Request("loadUrl", R"("http://a/")"),
      Request("getPreviewImage", R"({"encoding" : "base64", "imageFormat" : "png"})"),
      Request("toggleLocalPreviewStatus"),
      Request("executeJavascript", R"("1")"),
      Request("authClient", R"({"username" : "u", "password" : "p"})"),
      Request("noSuchCommand"),
      R"({"type" : "response", "id" : "getKeyLevel"})",
      R"({"Type" : "request", "id" : "getKeyLevel"})",
      R"({"type" : "request", "id" : "getKeyLevel"} {})",
      R"(["request", "getKeyLevel"])",
      // Escapes go to Handle, which checks the unescaped text.
      R"({"type" : "request", "id" : "getKey\u004cevel"})",
      Request("getKeyLevel", R"("\udc00")"),
      std::string(R"({"type" : "request", "id" : "getKeyLevel"})") + std::string(1, '\0'),
  };
  for (const std::string& text : leftToHandle) {
    SCOPED_TRACE(text);
    fake.replies.clear();
    fake.calls.clear();
    // A reply or call left behind along with false would be doubled once the caller passes the
    // same text to Handle.
    EXPECT_FALSE(commands.AnswerQuery(text, kClient));
    EXPECT_TRUE(fake.replies.empty());
    EXPECT_TRUE(fake.calls.empty());
  }
  // Not authenticated: Handle answers with the failure.
  fake.authenticated = 0;
  // The check needs the query to be a valid one, so that the missing authentication is the sole
  // reason for false.
  EXPECT_FALSE(commands.AnswerQuery(Request("getKeyLevel"), kClient));
  EXPECT_TRUE(fake.replies.empty());
}
