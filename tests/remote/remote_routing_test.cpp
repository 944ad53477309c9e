// What a remote client is told and what it changes, through a real main
// window on software cards and WebSocket clients on loopback: a refused
// command leaves the output on air as it was, and the answers to one client's
// request (a snapshot, the load notifications) never reach another client.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/soft_card.h"
#include "keyer/preview/preview_thread.h"
#include "keyer/protocol/protocol_replies.h"
#include "tests/audio/silent_listener.h"
#include "tests/remote/remote_test_window.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::pumpUntil;

constexpr const char* kCard = "Software Card 1";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A web server that takes connections and answers nothing until told: a
// page load from it stays under way until Release() answers it.
class SilentServer {
 public:
  ~SilentServer() {
    for (int fd : m_held) close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/slow.html"; }
  // Whether a client has connected (and is held), pumping the window meanwhile.
  bool WaitConnected() {
    return pumpUntil([&] {
      pollfd fd{m_listener.fd(), POLLIN, 0};
      if (poll(&fd, 1, 0) != 1) return false;
      m_held.push_back(accept(m_listener.fd(), nullptr, nullptr));
      return true;
    });
  }
  // Answers the request with a small page and closes the connections: the
  // load finishes. Waits (pumping the window) for the request to come, on the
  // held connection or on one made since.
  void Release() {
    static const std::string kPage =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><body>late</body></html>";
    int answered = -1;
    pumpUntil([&] {
      pollfd listener{m_listener.fd(), POLLIN, 0};
      if (poll(&listener, 1, 0) == 1) m_held.push_back(accept(m_listener.fd(), nullptr, nullptr));
      for (int fd : m_held) {
        pollfd client{fd, POLLIN, 0};
        if (poll(&client, 1, 0) == 1) answered = fd;
      }
      return answered >= 0;
    });
    if (answered >= 0) {
      char request[4096];
      ssize_t got = recv(answered, request, sizeof request, MSG_DONTWAIT);
      ssize_t written = write(answered, kPage.data(), kPage.size());
      (void)got;
      (void)written;
    }
    for (int fd : m_held) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    m_held.clear();
  }

 private:
  testsupport::SilentListener m_listener;
  std::vector<int> m_held;
};

// A client that completes the WebSocket handshake, authenticates and then
// falls silent: it reads nothing more and answers no ping, as a peer whose
// network went away without a TCP close.
class VanishingClient {
 public:
  explicit VanishingClient(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string handshake = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Protocol: korvane-trevalon-protocol\r\n\r\n";
    if (!sendAll(handshake)) return;
    const std::string answer = readUntil("\r\n\r\n");
    m_upgraded = answer.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~VanishingClient() { close(m_fd); }
  bool upgraded() const { return m_upgraded; }

  // One masked text frame (a client's frames are masked), payload under 64 KiB.
  bool sendText(const std::string& text) {
    std::string frame(1, '\x81');
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return sendAll(frame);
  }
  // Whatever the server sent until the text appears (a reply is read whole
  // before the client falls silent).
  // The window goes on handling its messages meanwhile.
  std::string readUntil(const std::string& end) {
    std::string received;
    pumpUntil([&] {
      char buffer[512];
      const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) received.append(buffer, static_cast<size_t>(got));
      return received.find(end) != std::string::npos || got == 0 || received.size() > 65536;
    });
    return received;
  }

 private:
  bool sendAll(const std::string& bytes) {
    return write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  int m_fd = -1;
  bool m_upgraded = false;
};

class RemoteRoutingTest : public RemoteWindowTest {
 protected:
  // Client A's load of a page that renders, so the output runs and ticks.
  void startOutput(CHalvornDlg& w) {
    http.addPage("/page.html", "<html><body style='background:rgb(0,0,200)'>on air</body></html>");
    client->send(Request("loadUrl", Quoted(http.url("/page.html"))));
    ASSERT_TRUE(pumpUntil([&] { return w.m_bOutputRunning && w.m_pageState == PageState::Ready; }));
  }
  // Every message that arrives within the span (each one kept).
  std::vector<std::string> drain(std::chrono::milliseconds span) {
    std::vector<std::string> messages;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
      if (std::optional<std::string> message = client->next(50ms)) messages.push_back(*message);
    return messages;
  }
  static bool startsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

  testsupport::HttpServer http;
};

TEST_F(RemoteRoutingTest, ARefusedVideoModeOrCardLeavesTheOutputOnAirAsItWas) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  startOutput(w);
  ComPtr<SoftCard> card = FindSoftCard(kCard);
  ASSERT_TRUE(card);
  // Running OFFLINE: the keyer at 0.
  ASSERT_EQ(0, card->keyerState().level);
  ASSERT_FALSE(w.State().online);
  const std::string mode = w.State().videoModes.selectedText();
  const BMDDisplayMode displayMode = card->videoState().displayMode;

  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {Request("setVideoMode", Quoted("no such mode")), protocol::SetVideoModeReply(false)},
      {Request("setCaptureDevice", Quoted("no such card")), protocol::SetCaptureDeviceReply(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const SoftCardKeyerState keyerBefore = card->keyerState();
    EXPECT_EQ(std::vector<std::string>{c.reply}, replies(c.request));
    EXPECT_TRUE(w.m_bOutputRunning);
    EXPECT_TRUE(card->videoState().enabled);
    EXPECT_EQ(displayMode, card->videoState().displayMode);
    EXPECT_EQ(mode, w.State().videoModes.selectedText());
    EXPECT_EQ(kCard, w.State().cardName);
    // Nothing touched the keyer: no restart went ONLINE or set the level again.
    EXPECT_EQ(keyerBefore.levelChanges, card->keyerState().levelChanges);
    EXPECT_EQ(0, card->keyerState().level);
    EXPECT_FALSE(w.State().online);
    // The card goes on showing frames.
    const std::uint64_t frames = card->videoState().framesDisplayed;
    EXPECT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= frames + 5; }));
  }
}

TEST_F(RemoteRoutingTest, ASnapshotForAClientThatLeftNeverReachesTheNextClient) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  startOutput(w);
  ASSERT_NE(w.m_pPreviewThread, nullptr);
  int& pending = w.m_pPreviewThread->m_wndPreview.m_bCopyPreview;
  // A asks while the preview is hidden, so the snapshot waits for a frame; then A leaves.
  const std::string ask = Request("getPreviewImage", R"({"encoding" : "base64", "imageFormat" : "png"})");
  EXPECT_TRUE(replies(ask).empty());
  ASSERT_EQ(1, pending);
  disconnect();

  // B shows the preview: the first frame answers A's request, for A alone.
  connectAuthenticated();
  EXPECT_EQ(1u, replies(Request("toggleLocalPreviewStatus")).size());
  ASSERT_TRUE(pumpUntil([&] { return pending == 0; })) << "the preview took no snapshot";
  const std::string head(protocol::PreviewImageReplyHead());
  for (const std::string& message : drain(1s)) EXPECT_FALSE(startsWith(message, head)) << "B got A's snapshot";
  for (const std::string& message : replies(Request("trevalonStatus")))
    EXPECT_FALSE(startsWith(message, head)) << "B got A's snapshot";

  // B's own request is answered, to B.
  client->send(ask);
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i)
    if (std::optional<std::string> message = client->next(1s)) answered = startsWith(*message, head);
  EXPECT_TRUE(answered);
}

TEST_F(RemoteRoutingTest, TheLoadNotificationsGoToTheClientThatAskedOnly) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  SilentServer slow;
  const std::string loading = protocol::LoadingNotification();
  const std::string loaded = protocol::LoadedNotification();
  // A's load stays under way; A has its "loading", then leaves.
  client->send(Request("loadUrl", Quoted(slow.url())));
  std::optional<std::string> first = client->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(loading, *first);
  ASSERT_TRUE(slow.WaitConnected()) << "the page load never reached the server";
  disconnect();

  // B arrives; then A's load finishes.
  connectAuthenticated();
  slow.Release();
  ASSERT_TRUE(pumpUntil([&] { return w.m_nLoadUrlNotify == 0; })) << "the load never finished";
  for (const std::string& message : drain(500ms)) {
    EXPECT_NE(loaded, message) << "B got A's notification";
    EXPECT_NE(loading, message);
  }

  // A client not yet authenticated hears nothing of a load either.
  disconnect();
  connect();
  client->send(Request("loadUrl", Quoted(http.url("/missing.html"))));
  for (const std::string& message : drain(500ms)) {
    EXPECT_NE(loaded, message);
    EXPECT_NE(loading, message);
  }
}

TEST_F(RemoteRoutingTest, A1500CharacterUrlFromLoadUrlIsKeptWhole) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  const std::string url = "http://127.0.0.1:9/" + std::string(1500 - 19, 'r');
  ASSERT_EQ(1500u, url.size());
  EXPECT_TRUE(replies(Request("loadUrl", Quoted(url))).empty());
  EXPECT_TRUE(url == w.State().url) << w.State().url.size();
  EXPECT_TRUE(url == w.m_editUrl->get_text().raw()) << "the URL field cut it to " << w.m_editUrl->get_text().size();
  EXPECT_EQ(std::vector<std::string>{protocol::GetCurrentUrlReply(url)}, replies(Request("getCurrentUrl")));
}

TEST_F(RemoteRoutingTest, OnceTheCloseHasBegunALoadUrlStartsNothing) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  ComPtr<SoftCard> card = FindSoftCard(kCard);
  ASSERT_TRUE(card);
  // The exit's save fails, so its error box opens during teardown; while it
  // is open a client asks for a page.
  w.m_db.runStatement("drop table LastSettings;");
  bool boxOpened = false, startedDuringBox = false;
  platform::setMessageBoxHook([&](const platform::MessageBoxRequest& box) {
    if (box.caption != "Error") return platform::IDOK;
    boxOpened = true;
    client->send(Request("loadUrl", Quoted("http://127.0.0.1:9/late")));
    pumpUntil([&] { return w.m_bOutputRunning || card->videoState().enabled; }, 2s);
    startedDuringBox = w.m_bOutputRunning || card->videoState().enabled;
    return platform::IDOK;
  });
  close();
  platform::setMessageBoxHook({});
  EXPECT_TRUE(boxOpened);
  EXPECT_FALSE(startedDuringBox) << "a request handled during the close started the output";
  EXPECT_FALSE(card->videoState().enabled);
}

TEST_F(RemoteRoutingTest, KeyingTwoOnTheCommandLineIsTheExternalKeyingEveryAnswerReports) {
  CHalvornDlg& w = openRemote(kTwoCards, true, {"keying=2"});
  connectAuthenticated();
  EXPECT_EQ(control_id::kExternalKeyingButton, w.CheckedKeyingButton());
  EXPECT_EQ(std::vector<std::string>{protocol::GetKeyModeReply("externalKeying")}, replies(Request("getKeyMode")));
  client->send(Request("trevalonStatus"));
  const std::optional<std::string> status = client->next();
  ASSERT_TRUE(status);
  EXPECT_NE(std::string::npos, status->find("\"externalKeying\"")) << *status;
  startOutput(w);
  EXPECT_TRUE(FindSoftCard(kCard)->keyerState().external) << "the card keys externally";
  close();
  EXPECT_EQ(1, lastSetting("extKey"));
  EXPECT_EQ(0, lastSetting("intKey"));
}

TEST_F(RemoteRoutingTest, AClientThatStopsAnsweringPingsIsDroppedAndTheSlotFreed) {
  CHalvornDlg& w = openRemote();
  VanishingClient vanishing(port);
  ASSERT_TRUE(vanishing.upgraded());
  ASSERT_TRUE(vanishing.sendText(AuthRequest(kUserDigest, kEmptyDigest)));
  ASSERT_NE(std::string::npos, vanishing.readUntil("\"succeed\" : true}").find("authClient"));
  const std::uint64_t serial = w.m_service.ConnectionSerial();
  ASSERT_TRUE(pumpUntil([&] { return w.m_service.IsAuthenticated(serial); }));

  // Silent from here on. While it holds the slot, another client is not served.
  const auto silentSince = std::chrono::steady_clock::now();
  {
    testsupport::WebSocketTestClient other(port);
    other.waitConnected();
    EXPECT_TRUE(other.waitClosed()) << "a second client was served beside the first";
  }
  EXPECT_TRUE(w.m_service.IsCurrentConnection(serial));

  // Dropped once the keepalive's hang-up time has passed without an answer
  // (a generous margin for a loaded machine), and not before the first ping.
  const auto limit = CWebSocketService::kDefaultKeepaliveHangup + std::chrono::seconds(20);
  ASSERT_TRUE(pumpUntil([&] { return !w.m_service.IsCurrentConnection(serial); }, limit))
      << "the silent client still holds the slot";
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, CWebSocketService::kDefaultKeepalivePing);

  // A new client is served.
  connectAuthenticated();
  EXPECT_EQ(std::vector<std::string>{protocol::GetCurrentUrlReply("")}, replies(Request("getCurrentUrl")));
}

}  // namespace
