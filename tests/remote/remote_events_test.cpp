// Template calls with results, status events and unknown commands through a
// real main window on software cards, with a WebSocket client on loopback and
// the page in the real web engine.

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/remote/remote_test_window.h"
#include "tests/support/child_processes.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;

// Compares incoming messages with their expected text: Evaluated and EvaluationFailed build the
// script replies, while ReadEvent picks out status events by this prefix and parses them into
// Event. The fixture adds a page server to the remote window, and its helpers and the tests take
// messages from one current client, so arrival order matters throughout. A page must be loaded
// before a script can run, and a client must be authenticated and then subscribed before it gets
// events. Connecting again replaces the client, while the window and its page stay.
const std::string kEventPrefix = R"({"type" : "notification", "id" : "statusChanged", "data" : {)";

// The text starts inside the quoted id, because Reply supplies what comes before it. The json is
// pasted in without quotes, so a string result must bring its own: 3 for a number, "On air" with
// its quotes for a title.
std::string Evaluated(const std::string& json) {
  return Reply(R"(evaluateJavascript" , "succeed" : true , "data" : )" + json + "}");
}
// Here the quotes around the message are added, so the message must already be escaped for JSON,
// as in no \"data\".
std::string EvaluationFailed(const std::string& message) {
  return Reply(R"(evaluateJavascript" , "succeed" : false , "error" : ")" + message + "\"}");
}

// loadPage reads exactly two messages, so it has to run before the client subscribes; a status
// event in between would be taken for a load reply.
class RemoteEventsTest : public RemoteWindowTest {
 protected:
  // Loads the page through the remote load and waits for it to have loaded.
  void loadPage(const std::string& url) {
    // The data argument is JSON, hence the added quotes. The URL is not escaped, so it must hold
    // no quote or backslash.
    client->send(Request("loadUrl", "\"" + url + "\""));
    EXPECT_EQ(client->next(), Reply(R"(loadUrl" , "data" : "loading"})"));
    // Loading takes as long as the web engine needs, so this second message gets a longer wait
    // than the immediate "loading".
    EXPECT_EQ(client->next(30s), Reply(R"(loadUrl" , "data" : "loaded"})"));
  }

  // The answer to one script: the next message, which comes once the page has worked it out.
  std::optional<std::string> evaluate(const std::string& scriptAsJson) {
    // The 30 s wait is well above the 5 s after which a running script is reported as failed, so
    // that failure still arrives as an answer here.
    return client->request(Request("evaluateJavascript", scriptAsJson), 30s);
  }

  // gtest builds a new fixture for each test, so pages added in one test do not exist in the next.
  testsupport::HttpServer http;
};

TEST_F(RemoteEventsTest, EvaluateJavascriptAnswersWithTheSettledValue) {
  http.addPage("/template", "<html><head><title>On air</title></head><body>"
                            "<script>function show(d) { window.shown = d; return {shown: true, name: d.name}; }</script>"
                            "</body></html>");
  openRemote();
  connectAuthenticated();
  // The window is open but has loaded nothing, so even a script that needs no page is refused.
  // This must stay ahead of loadPage.
  EXPECT_EQ(evaluate(R"js("1+2")js"), EvaluationFailed("No page is loaded"));
  loadPage(http.url("/template"));
  struct Case {
    // The raw strings use the js delimiter because scripts such as "nope()" contain a parenthesis
    // followed by a quote, which would end a plain raw string.
    std::string script;  // as JSON
    std::string reply;
  } cases[] = {
      {R"js("1+2")js", Evaluated("3")},
      {R"js("document.title")js", Evaluated(R"js("On air")js")},
      {R"js("show({name: 'Anna \"A\"'})")js", Evaluated(R"({"shown":true,"name":"Anna \"A\""})")},
      {R"js("window.shown.name.length")js", Evaluated("8")},
      {R"js("new Promise(r => setTimeout(() => r([1, 2]), 300))")js", Evaluated("[1,2]")},
      {R"js("undefined")js", Evaluated("null")},
      {R"js("nope()")js", EvaluationFailed("ReferenceError: Can't find variable: nope")},
      {R"js("throw new Error('no \"data\"')")js", EvaluationFailed(R"(Error: no \"data\")")},
      {R"js("Promise.reject(new Error('refused'))")js", EvaluationFailed("Error: refused")},
  };
  // The order of the cases matters: show() stores its argument in window.shown, and the next case
  // reads the name's length from there. Anna "A" is 8 characters once unescaped: four letters, a
  // space, two quotes and an A.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(evaluate(c.script), c.reply);
  }
  // Data that is not a script is dropped silently, as executeJavascript's is.
  EXPECT_EQ(replies(Request("evaluateJavascript", "12")), std::vector<std::string>{});
  // A request with no data at all is met with the same silence.
  EXPECT_EQ(replies(Request("evaluateJavascript")), std::vector<std::string>{});
  // executeJavascript keeps its reply.
  EXPECT_EQ(replies(Request("executeJavascript", R"js("window.x = 1")js")),
            std::vector<std::string>{Reply(R"(executeJavascript" , "succeed" : true})")});
}

TEST_F(RemoteEventsTest, AScriptStillRunningAfterFiveSecondsTimesOut) {
  http.addPage("/page", "<html><body></body></html>");
  openRemote();
  connectAuthenticated();
  loadPage(http.url("/page"));
  // This promise never settles, so only the time limit can end the wait.
  EXPECT_EQ(evaluate(R"js("new Promise(() => {})")js"), EvaluationFailed("The script did not finish within 5 s"));
  // The keyer went on meanwhile, and goes on.
  EXPECT_EQ(evaluate(R"js("2+2")js"), Evaluated("4"));
}

TEST_F(RemoteEventsTest, TheAnswerGoesOnlyToTheConnectionThatAsked) {
  http.addPage("/page", "<html><body></body></html>");
  openRemote();
  connectAuthenticated();
  loadPage(http.url("/page"));
  // The flag and the answer are set in the same timer callback, so once a later script sees
  // window.settled, the first client's answer has been produced too.
  client->send(Request("evaluateJavascript",
                       R"js("new Promise(r => setTimeout(() => { window.settled = true; r('for the first'); }, 1500))")js"));
  // Handled before the next request is: its answer is still to come.
  EXPECT_EQ(client->request(Request("getCurrentUrl")), Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ")" +
                                                             http.url("/page") + "\"}"));
  // The page is not reloaded, so its timer keeps running and the new client can watch the flag.
  connectAuthenticated();  // the first client has gone
  std::optional<std::string> answer;
  // A hundred rounds of 100 ms give at least 10 s for a timer of 1.5 s.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The comparison yields false rather than undefined while the flag is unset, so each poll has
    // a definite answer.
    answer = evaluate(R"js("window.settled === true")js");
    ASSERT_TRUE(answer);
    if (*answer == Evaluated("true")) break;
    // An answer meant for the first client would fail here, being neither true nor false.
    EXPECT_EQ(*answer, Evaluated("false"));
    testsupport::pumpFor(100ms);
  }
  // Tells a loop that ended by its break from one that ran out of attempts, whose last answer
  // would be false.
  EXPECT_EQ(answer, Evaluated("true"));
  // gtest evaluates the streamed part only on failure, when a message is waiting, so next() has
  // something to return.
  EXPECT_FALSE(client->receivesWithin(500ms)) << *client->next();
}

TEST_F(RemoteEventsTest, UnknownCommandsOfAnAuthenticatedClientAreAnswered) {
  openRemote();
  connect();
  // Before authentication an unknown command gets the authentication failure, which does not
  // reveal that the command is unknown.
  EXPECT_EQ(client->request(Request("frobnicate")), kAuthFailed);
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthSucceeded);
  struct Case {
    std::string request;
    // An empty list means silence. That covers an id that is not a string, a message that is not a
    // request, a missing id, text that is not JSON, and a known command whose data has the wrong
    // type.
    std::vector<std::string> expected;
  } cases[] = {
      {Request("frobnicate"), {Reply(R"(frobnicate" , "succeed" : false , "error" : "Unknown command"})")}},
      {Request("Get\\\"Current\\\\Url"), {Reply(R"(Get\"Current\\Url" , "succeed" : false , "error" : "Unknown command"})")}},
      {Request("getCurrentUrl", "1"), {Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ""})")}},
      // The other silences stay.
      {R"({"type" : "request", "id" : 5})", {}},
      {R"({"type" : "response", "id" : "frobnicate"})", {}},
      {R"({"type" : "request"})", {}},
      {"frobnicate", {}},
      {Request("setKeyLevel", R"js("12")js"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(replies(c.request), c.expected);
  }
}

// One status event, read.
struct Event {
  std::string url;
  std::string keyingMode;
  // Text, as the event carries it: "255", not a number.
  std::string keyLevel;
  std::string videoMode;
  bool onAir = false;
  // False by default, so the rows of the step table that leave it out expect a living page
  // process.
  bool pageProcessEnded = false;
  std::string card{};  // checked when given
};

// Returns nothing for a message that is not a status event, which lets callers sort events from
// replies. The prefix must match to the space, since it is compared as text before any parsing.
std::optional<Event> ReadEvent(const std::string& text) {
  if (text.rfind(kEventPrefix, 0) != 0) return std::nullopt;
  rapidjson::Document document;
  document.Parse(text.c_str());
  if (document.HasParseError() || !document.IsObject() || !document.HasMember("data")) return std::nullopt;
  const rapidjson::Value& data = document["data"];
  Event event;
  // The fields read with operator[] must exist with the right type, because rapidjson asserts this
  // instead of returning an error.
  event.url = data["currentUrl"].GetString();
  event.keyingMode = data["currentKeyingMode"].GetString();
  event.keyLevel = data["currentKeyLevel"].GetString();
  event.videoMode = data["currentVideoMode"].GetString();
  event.card = data["currentVideoCaptureDevice"].GetString();
  event.onAir = data["onAir"].GetBool();
  // Looked up with FindMember, so an event without this flag is returned as unread and then shows
  // up among the unexpected replies.
  const auto ended = data.FindMember("pageProcessEnded");
  if (ended == data.MemberEnd() || !ended->value.IsBool()) return std::nullopt;
  event.pageProcessEnded = ended->value.GetBool();
  return event;
}

TEST_F(RemoteEventsTest, ASubscriberSeesOneEventPerChangeAndOthersNone) {
  http.addPage("/lower", "<html><head><title>Lower third</title></head><body>Name</body></html>");
  const std::string url = http.url("/lower");
  CHalvornDlg& w = openRemote();
  connectAuthenticated();

  // The replies of one step with the events among them; the events read.
  struct Step {
    std::string what;
    // Returns everything received during the step, in order of arrival.
    std::function<std::vector<std::string>()> act;
    std::string reply;             // the step's own reply, empty: none
    std::optional<Event> event;    // the one event it must cause, or none
  };
  // Unsubscribing is confirmed with the same reply, so both kinds of step use it.
  const std::string subscribed = Reply(R"(subscribeStatus" , "succeed" : true})");
  const std::string urlReply = Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ")");
  // The request is captured by copy because the step runs long after the temporary that built it
  // is gone.
  auto requestStep = [this](const std::string& request) { return [this, request] { return replies(request); }; };
  // A change at the window, then a request that only reads: the event comes before its reply.
  auto windowStep = [this, &w](std::function<void(CHalvornDlg&)> change) {
    return [this, &w, change] {
      change(w);
      return replies(Request("getKeyLevel"));
    };
  };
  // Left open inside the data quotes, so each step appends its level and the closing. It also
  // marks the window steps when the order is checked below.
  const std::string levelReply = Reply(R"(getKeyLevel" , "succeed" : true, "data" : ")");
  std::vector<Step> steps = {
      {"subscribe", requestStep(Request("subscribeStatus", "true")), subscribed, Event{"", "internalKeying", "255", "1080i50", false}},
      {"subscribe again", requestStep(Request("subscribeStatus", "true")), subscribed, std::nullopt},
      {"keying", requestStep(Request("setKeyMode", R"js("externalKeying")js")), Reply(R"(setKeyMode" , "succeed" : true})"),
       Event{"", "externalKeying", "255", "1080i50", false}},
      {"load", requestStep(Request("loadUrl", "\"" + url + "\"")), "", Event{url, "externalKeying", "255", "1080i50", false}},
      {"ONLINE", windowStep([](CHalvornDlg& d) { d.m_btnOnline->clicked(); }), levelReply + "255\"}",
       Event{url, "externalKeying", "255", "1080i50", true}},
      {"level", requestStep(Request("setKeyLevel", "128")), Reply(R"(setKeyLevel" , "succeed" : true})"),
       Event{url, "externalKeying", "128", "1080i50", true}},
      {"the same level", requestStep(Request("setKeyLevel", "128")), Reply(R"(setKeyLevel" , "succeed" : true})"),
       std::nullopt},
      {"typing into the URL field", windowStep([](CHalvornDlg& d) { d.m_editUrl->set_text("http://typ"); }),
       levelReply + "128\"}", std::nullopt},
      {"OFFLINE", windowStep([](CHalvornDlg& d) { d.m_btnOnline->clicked(); }), levelReply + "128\"}",
       Event{url, "externalKeying", "128", "1080i50", false}},
      {"mode (the output restarts)", requestStep(Request("setVideoMode", R"js("PA")js")),
       Reply(R"(setVideoMode" , "succeed" : true})"), Event{"http://typ", "externalKeying", "128", "PAL", false}},
      // The output stops; the card keys internally only and has one format.
      {"card", requestStep(Request("setCaptureDevice", R"js("inside")js")),
       Reply(R"(setCaptureDevice" , "succeed" : true})"),
       Event{"http://typ", "internalKeying", "128", "NTSC", false, false, "Inside \"Keyer\" Card"}},
      {"unsubscribe", requestStep(Request("subscribeStatus", "false")), subscribed, std::nullopt},
      {"level unsubscribed", requestStep(Request("setKeyLevel", "10")), Reply(R"(setKeyLevel" , "succeed" : true})"),
       std::nullopt},
      {"subscribe with a string", requestStep(Request("subscribeStatus", R"js("true")js")), "", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::vector<std::string> received = step.act();
    std::vector<Event> events;
    std::vector<std::string> others;
    for (const std::string& text : received) {
      if (std::optional<Event> event = ReadEvent(text)) events.push_back(*event);
      else others.push_back(text);
    }
    // Compares the whole list, so an extra or repeated reply fails as well as a missing one.
    EXPECT_EQ(others, step.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.reply});
    // Has to stop the test on a mismatch, because events[0] is read below.
    ASSERT_EQ(events.size(), step.event ? 1u : 0u) << (received.empty() ? "" : received.back());
    if (!step.event) continue;
    EXPECT_EQ(events[0].url, step.event->url);
    EXPECT_EQ(events[0].keyingMode, step.event->keyingMode);
    EXPECT_EQ(events[0].keyLevel, step.event->keyLevel);
    EXPECT_EQ(events[0].videoMode, step.event->videoMode);
    EXPECT_EQ(events[0].onAir, step.event->onAir);
    EXPECT_EQ(events[0].pageProcessEnded, step.event->pageProcessEnded);
    if (!step.event->card.empty()) {
      EXPECT_EQ(events[0].card, step.event->card);
    }
    // A request's reply comes before the event it causes; a change at the
    // window is sent before the reply to the request that follows it.
    if (!step.reply.empty() && !received.empty()) {
      // For "level" the reply must be first and the event after it; for "ONLINE" the getKeyLevel
      // reply must be last. The load step has no reply of its own and is skipped.
      EXPECT_EQ(step.reply.rfind(levelReply, 0) == 0 ? received.back() : received.front(), step.reply);
    }
  }

  // A new connection starts unsubscribed: changes send it nothing.
  connectAuthenticated();
  // The level really changes here, from 10 to 20, so a subscriber would have been sent an event.
  EXPECT_EQ(replies(Request("setKeyLevel", "20")), std::vector<std::string>{Reply(R"(setKeyLevel" , "succeed" : true})")});
  w.m_btnOnline->clicked();
  // An event from the click would arrive ahead of this reply, so a list holding the reply alone
  // shows that none was sent.
  EXPECT_EQ(replies(Request("getKeyLevel")), std::vector<std::string>{levelReply + "20\"}"});
}

TEST_F(RemoteEventsTest, ASubscriberIsToldWhenThePageProcessEndsAndWhenThePageIsBack) {
  http.addPage("/lower", "<html><body style='background:red'>Name</body></html>");
  const std::string url = http.url("/lower");
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  loadPage(url);
  // Going on air first lets the later events show that the state survives the loss of the page
  // process.
  w.m_btnOnline->clicked();
  const std::vector<std::string> first = replies(Request("subscribeStatus", "true"));
  // The reply and then the event with the current state; first[1] is read next, so the size must
  // hold.
  ASSERT_EQ(first.size(), 2u);
  const std::optional<Event> running = ReadEvent(first[1]);
  ASSERT_TRUE(running) << first[1];
  EXPECT_TRUE(running->onAir);
  EXPECT_FALSE(running->pageProcessEnded);

  const std::vector<int> pages = testsupport::ChildProcessesNamed("WebKitWebProcess");
  ASSERT_FALSE(pages.empty()) << "no page process";
  // SIGKILL cannot be caught, so the process gets no chance to shut down in order.
  for (int pid : pages) ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The end, then the page loaded again: one event each, nothing else
  // changed, and no reply or notification of a load that no client asked for.
  std::vector<Event> events;
  while (events.size() < 2) {
    const std::optional<std::string> message = client->next(60s);
    ASSERT_TRUE(message) << "after " << events.size() << " events";
    const std::optional<Event> event = ReadEvent(*message);
    // A message that is not an event ends the test, which is how a stray load notification would
    // be noticed.
    ASSERT_TRUE(event) << *message;
    events.push_back(*event);
  }
  EXPECT_TRUE(events[0].pageProcessEnded);
  EXPECT_FALSE(events[1].pageProcessEnded);
  for (const Event& event : events) {
    EXPECT_EQ(event.url, url);
    // Compared with the event read before the kill, so the check does not depend on the window's
    // starting level.
    EXPECT_EQ(event.keyLevel, running->keyLevel);
    EXPECT_EQ(event.onAir, running->onAir);
  }
  EXPECT_FALSE(client->receivesWithin(500ms)) << *client->next();
}

}  // namespace
