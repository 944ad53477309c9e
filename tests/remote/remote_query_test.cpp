// Read-only queries answered on the service thread from the published state,
// through a real main window and a WebSocket client on loopback: they are
// answered while the user-interface thread is busy, a read after a write of
// the same connection sees the write, and a control changed on the
// user-interface thread is seen by the next query. A stream of remote writes
// is answered without waiting for the window to be drawn.
//
// The test's thread is the window's: while it does not pump the main loop,
// the user-interface thread is as busy as it is inside a long tick.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/remote/remote_test_window.h"
#include "tests/support/main_loop.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WebSocketTestClient;

std::string KeyLevel(int level) {
  return Reply(R"(getKeyLevel" , "succeed" : true, "data" : ")" + std::to_string(level) + "\"}");
}
const std::string kKeyLevelSet = Reply(R"(setKeyLevel" , "succeed" : true})");

class RemoteQueryTest : public RemoteWindowTest {
 protected:
  // A client whose waits do not pump the main loop, authenticated while the
  // test's thread pumps it, with the state published afterwards.
  WebSocketTestClient& connectBlocking() {
    disconnect();
    WebSocketTestClient::Options options;
    options.pumpMainContext = false;
    client = std::make_unique<WebSocketTestClient>(port, options);
    EXPECT_TRUE(client->waitConnected());
    EXPECT_EQ(whilePumping([&] { return client->request(AuthRequest(kUserDigest, kEmptyDigest)); }),
              kAuthSucceeded);
    settle();
    return *client;
  }

  // Runs the client's call on a thread of its own while this thread pumps the main loop.
  template <class F>
  std::optional<std::string> whilePumping(F call) {
    std::optional<std::string> answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      answer = call();
      done = true;
    });
    EXPECT_TRUE(testsupport::pumpUntil([&] { return done.load(); }, 20s));
    caller.join();
    return answer;
  }

  // Lets the window handle what is queued and publish its state.
  void settle() { testsupport::pumpFor(50ms); }
};

TEST_F(RemoteQueryTest, QueriesAreAnsweredWhileTheUserInterfaceThreadIsBusy) {
  CHalvornDlg& w = openRemote();
  connectBlocking();
  const KeyerState state = w.State();
  // Not one turn of the main loop from here on: only the service thread answers.
  EXPECT_EQ(client->request(Request("getKeyLevel"), 5s), KeyLevel(state.keyLevel));
  EXPECT_EQ(client->request(Request("GETCURRENTURL"), 5s),
            Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ""})"));
  EXPECT_EQ(client->request(Request("getKeyMode"), 5s),
            Reply(R"(getKeyMode" , "succeed" : true, "data" : "internalKeying"})"));
  EXPECT_EQ(client->request(Request("getCaptureDeviceList"), 5s),
            Reply(R"(getCaptureDeviceList" , "succeed" : true , "data" : ["Software Card 1", "Inside \"Keyer\" Card"]})"));
  EXPECT_EQ(client->request(Request("getBookmarkList"), 5s),
            Reply(R"(getBookmarkList" , "succeed" : true , "data" : []})"));
  EXPECT_EQ(client->request(Request("trevalonStatus"), 5s),
            Reply(R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": "", )"
                  R"("currentVideoCaptureDevice" : "Software Card 1", "currentVideoMode" : "1080i50", )"
                  R"("currentKeyingMode" : "internalKeying", "currentKeyLevel" : "255", )"
                  R"("currentLocalPreviewZoom" : "100", "currentLocalPreviewStatus" : "false", )"
                  R"("currentAudioDevice" : ")" +
                  w.State().currentAudioDevice + "\"}}"));

  // A write waits for the user-interface thread, and so does every request
  // of the connection behind it, queries included.
  client->send(Request("setKeyLevel", "77"));
  client->send(Request("getKeyLevel"));
  EXPECT_FALSE(client->receivesWithin(300ms));
  EXPECT_EQ(whilePumping([&] { return client->next(); }), kKeyLevelSet);
  EXPECT_EQ(whilePumping([&] { return client->next(); }), KeyLevel(77));
  EXPECT_EQ(w.State().keyLevel, 77);
  // Once the write is finished, queries are answered without the window again.
  EXPECT_EQ(client->request(Request("getKeyLevel"), 5s), KeyLevel(77));
  // A query written with escapes is left to the window, which checks the unescaped text.
  client->send(R"({"type" : "request", "id" : "getKey\u004cevel"})");
  EXPECT_FALSE(client->receivesWithin(200ms));
  EXPECT_EQ(whilePumping([&] { return client->next(); }), KeyLevel(77));
}

TEST_F(RemoteQueryTest, AReadRightBehindAWriteOfTheSameClientSeesTheWrite) {
  openRemote();
  connectAuthenticated();
  // Sent together, without waiting for the first reply, again and again.
  for (int level = 0; level < 256; level += 5) {
    SCOPED_TRACE("level " + std::to_string(level));
    client->send(Request("setKeyLevel", std::to_string(level)));
    client->send(Request("getKeyLevel"));
    EXPECT_EQ(client->next(), kKeyLevelSet);
    EXPECT_EQ(client->next(), KeyLevel(level));
  }
  // The same for the URL, a list selection and the preview.
  client->send(Request("loadUrl", R"("http://127.0.0.1:9/next")"));
  client->send(Request("getCurrentUrl"));
  for (;;) {
    std::optional<std::string> message = client->next();
    ASSERT_TRUE(message);
    if (message->find("getCurrentUrl") == std::string::npos) continue;  // the load's notifications
    EXPECT_EQ(*message, Reply(R"(getCurrentUrl" , "succeed" : true , "data" : "http://127.0.0.1:9/next"})"));
    break;
  }
  client->send(Request("setVideoMode", R"("PAL")"));
  client->send(Request("getCurrentVideoMode"));
  std::vector<std::string> received;
  while (received.size() < 2) {
    std::optional<std::string> message = client->next();
    ASSERT_TRUE(message);
    if (message->find("loadUrl") == std::string::npos) received.push_back(*message);
  }
  EXPECT_EQ(received[0], Reply(R"(setVideoMode" , "succeed" : true})"));
  EXPECT_EQ(received[1], Reply(R"(getCurrentVideoMode" , "succeed" : true , "data" : "PAL"})"));
  client->send(Request("toggleLocalPreviewStatus"));
  client->send(Request("getLocalPreviewStatus"));
  EXPECT_EQ(client->next(), Reply(R"(toggleLocalPreviewZoom" , "succeed" : true})"));
  EXPECT_EQ(client->next(), Reply(R"(getLocalPreviewStatus" , "succeed" : true, "data" : true})"));
}

TEST_F(RemoteQueryTest, AStreamOfRemoteKeyLevelsIsAnsweredInOrderAndTheSliderDrawnOnceForAll) {
  CHalvornDlg& w = openRemote();
  connectBlocking();
  int sliderMoves = 0;
  sigc::connection counting = w.m_sldKeyLevel->signal_value_changed().connect([&] { ++sliderMoves; });
  constexpr int kLevels = 40;
  const int last = 100 + kLevels - 1;
  // The levels, each followed by a read, all queued before the window takes the first.
  for (int i = 0; i < kLevels; ++i) {
    client->send(Request("setKeyLevel", std::to_string(100 + i)));
    client->send(Request("getKeyLevel"));
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return w.m_service.Figures().queuedRequests == 2 * kLevels; }, 20s));
  std::vector<std::string> received;
  whilePumping([&] {
    for (int i = 0; i < 2 * kLevels; ++i)
      if (std::optional<std::string> message = client->next()) received.push_back(*message);
    return std::optional<std::string>();
  });
  ASSERT_EQ(received.size(), static_cast<size_t>(2 * kLevels));
  for (int i = 0; i < kLevels; ++i) {
    SCOPED_TRACE("level " + std::to_string(100 + i));
    EXPECT_EQ(received[2 * i], kKeyLevelSet);
    EXPECT_EQ(received[2 * i + 1], KeyLevel(100 + i)) << "a read after a write sees it, drawn or not";
  }
  // The controls follow once the stream has been handled: one drawing for all of it.
  EXPECT_TRUE(testsupport::pumpUntil([&] { return static_cast<int>(w.m_sldKeyLevel->get_value()) == last; }, 10s));
  EXPECT_EQ(w.m_lblKeyLevel->get_text().raw(), "Key Level:(" + std::to_string(last) + ")");
  EXPECT_EQ(sliderMoves, 1);
  EXPECT_EQ(w.State().keyLevel, last);
  // The operator's own move is drawn at once, as before.
  w.m_sldKeyLevel->set_value(7);
  EXPECT_EQ(w.m_lblKeyLevel->get_text().raw(), "Key Level:(7)");
  counting.disconnect();
}

TEST_F(RemoteQueryTest, AControlChangedOnTheUserInterfaceThreadIsSeenByTheNextQuery) {
  CHalvornDlg& w = openRemote();
  connectBlocking();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"URL field typed in", [&] { w.m_editUrl->set_text("http://127.0.0.1:9/typed"); }, Request("getCurrentUrl"),
       Reply(R"(getCurrentUrl" , "succeed" : true , "data" : "http://127.0.0.1:9/typed"})")},
      {"slider moved", [&] { w.m_sldKeyLevel->set_value(12); }, Request("getKeyLevel"), KeyLevel(12)},
      {"keying button clicked", [&] { w.m_radExternalKeying->set_active(true); }, Request("getKeyMode"),
       Reply(R"(getKeyMode" , "succeed" : true, "data" : "externalKeying"})")},
      {"zoom chosen", [&] { w.m_cmbZoom->set_active(3); }, Request("getLocalPreviewZoom"),
       Reply(R"(getLocalPreviewZoom" , "succeed" : true, "data" : 75})")},
      {"bookmark added", [&] { EXPECT_GT(w.AddBookmark("http://127.0.0.1:9/kept"), 0); }, Request("getBookmarkList"),
       Reply(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "http://127.0.0.1:9/kept"}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The change is not published yet: the query waits for the window...
    client->send(c.query);
    EXPECT_FALSE(client->receivesWithin(200ms));
    EXPECT_EQ(whilePumping([&] { return client->next(); }), c.expected);
    // ...and once published, is answered without it.
    settle();
    EXPECT_EQ(client->request(c.query, 5s), c.expected);
  }
}

}  // namespace
