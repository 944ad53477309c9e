// The remote-control server against a real WebSocket client on loopback.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_messages.h"
#include "keyer/remote/web_socket_service.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;
using testsupport::WebSocketTestClient;

namespace {

// Stands in for the main window: takes each request off the queue and, when
// told to, answers "echo:" and the request to the connection it came from.
class RequestWindow : public platform::MessageWindow {
 public:
  explicit RequestWindow(CWebSocketService& service) : m_service(service) {}
  std::vector<CWebSocketService::Request> requests;
  bool echo = true;

 protected:
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM, platform::LPARAM) override {
    if (msg != WM_REMOTE_REQUEST) return 0;
    CWebSocketService::Request request;
    if (m_service.TakeRequest(request)) {
      requests.push_back(request);
      if (echo) m_service.QueueReply("echo:" + request.text, request.connectionSerial);
    }
    return 0;
  }

 private:
  CWebSocketService& m_service;
};

class WebSocketServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::FreeTcpPort();
    ASSERT_NE(port, 0);
    service.SetMainWindow(window.handle());
    service.SetPort(port);
    configure();
    service.StartThread();
    ASSERT_TRUE(service.WaitUntilStarted(10s));
  }

  // Settings of the service before its thread starts.
  virtual void configure() {}

  // A client that has completed its handshake.
  std::unique_ptr<WebSocketTestClient> connect(WebSocketTestClient::Options options = {}) {
    auto client = std::make_unique<WebSocketTestClient>(port, options);
    EXPECT_TRUE(client->waitConnected());
    return client;
  }

  int port = 0;
  CWebSocketService service;
  RequestWindow window{service};
};

TEST_F(WebSocketServiceTest, HandshakeAcceptsOnlyOurSubprotocol) {
  struct Case {
    const char* protocol;
    bool accepted;
  };
  const Case cases[] = {
      {"korvane-trevalon-protocol", true},
      {"chat", false},
      {"", false},  // no subprotocol asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    WebSocketTestClient::Options options;
    options.protocol = c.protocol;
    WebSocketTestClient client(port, options);
    EXPECT_EQ(client.waitConnected(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(client.waitClosed());
    } else {
      client.close();
      EXPECT_TRUE(client.waitClosed());
    }
  }
  // Only the accepted client ever became a connection.
  EXPECT_EQ(service.ConnectionSerial(), 1u);
  EXPECT_TRUE(window.requests.empty());
}

TEST_F(WebSocketServiceTest, RequestsReachTheWindowAndRepliesComeBackInOrder) {
  auto client = connect();
  EXPECT_TRUE(client->deflateAgreed());
  EXPECT_EQ(client->request("{\"a\":1}"), "echo:{\"a\":1}");
  ASSERT_EQ(window.requests.size(), 1u);
  EXPECT_EQ(window.requests[0].connectionSerial, service.ConnectionSerial());

  // A burst of replies queued at once leaves in order, one message each.
  window.echo = false;
  for (int i = 0; i < 50; ++i) service.QueueReply("reply " + std::to_string(i));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(client->next(), "reply " + std::to_string(i));
  EXPECT_FALSE(client->receivesWithin(200ms));
}

TEST_F(WebSocketServiceTest, MessagesAreTakenWhole) {
  auto client = connect();
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string expected;
  };
  const Case cases[] = {
      {"cut at a zero byte", {std::string("{\"id\":1}\0garbage", 16)}, "{\"id\":1}"},
      {"fragments make one message", {"{\"type\" : ", "\"request\"", "}"}, "{\"type\" : \"request\"}"},
      {"non-ASCII passes unchanged", {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"}, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.frames.size() == 1) client->send(c.frames[0]); else client->sendFragments(c.frames);
    EXPECT_EQ(client->next(), "echo:" + c.expected);
  }
  EXPECT_EQ(window.requests.size(), std::size(cases));
}

TEST_F(WebSocketServiceTest, LargeRepliesArriveIntact) {
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "compressed" : "plain");
    WebSocketTestClient::Options options;
    options.offerDeflate = deflate;
    auto client = connect(options);
    EXPECT_EQ(client->deflateAgreed(), deflate);
    // About the size of a Base64 snapshot of a 1080 frame, not very compressible.
    std::string big;
    big.reserve(6u << 20);
    unsigned seed = 12345;
    while (big.size() < (6u << 20)) {
      seed = seed * 1103515245u + 12345u;
      big += static_cast<char>('A' + (seed >> 16) % 26);
    }
    service.QueueReply(big);
    service.QueueReply("after");
    auto received = client->next(30s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), big.size());
    EXPECT_TRUE(*received == big);
    EXPECT_EQ(client->next(), "after");
    client->close();
    ASSERT_TRUE(client->waitClosed());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !service.IsCurrentConnection(service.ConnectionSerial()); }));
  }
}

TEST_F(WebSocketServiceTest, SecondClientIsClosedAtOnceAndNeverServed) {
  auto first = connect();
  WebSocketTestClient second(port);
  second.send("{\"from\":\"second\"}");
  EXPECT_TRUE(second.waitClosed());
  EXPECT_FALSE(second.receivesWithin(100ms));

  // The first client is still the one served, and the second left no request.
  EXPECT_EQ(first->request("still here"), "echo:still here");
  ASSERT_EQ(window.requests.size(), 1u);
  EXPECT_EQ(window.requests[0].text, "still here");
}

TEST_F(WebSocketServiceTest, ANewClientStartsUnauthenticatedAndGetsNothingMeantForTheOldOne) {
  auto first = connect();
  const std::uint64_t firstSerial = service.ConnectionSerial();
  EXPECT_TRUE(service.SetAuthenticated(firstSerial));
  EXPECT_TRUE(service.IsAuthenticated(firstSerial));
  first->close();
  ASSERT_TRUE(first->waitClosed());
  ASSERT_TRUE(testsupport::pumpUntil([&] { return !service.IsCurrentConnection(firstSerial); }));
  EXPECT_FALSE(service.m_bAuthenticated.load());

  auto second = connect();
  const std::uint64_t secondSerial = service.ConnectionSerial();
  EXPECT_GT(secondSerial, firstSerial);
  EXPECT_FALSE(service.IsAuthenticated(secondSerial));
  // A request of the departed client can neither authenticate nor answer the new one.
  EXPECT_FALSE(service.SetAuthenticated(firstSerial));
  EXPECT_FALSE(service.IsAuthenticated(secondSerial));
  service.QueueReply("for the first client", firstSerial);
  service.QueueReply("for the second client", secondSerial);
  EXPECT_EQ(second->next(), "for the second client");
  EXPECT_FALSE(second->receivesWithin(200ms));
}

TEST_F(WebSocketServiceTest, ARequestOverTheLimitClosesTheConnection) {
  auto client = connect();
  client->send(std::string(CWebSocketService::kMaxRequestBytes + 1, 'x'));
  // Messages still arriving while the close goes out must not turn it into a
  // reset that hides the status from the client.
  for (int i = 0; i < 2000; ++i) client->send("after the limit");
  EXPECT_TRUE(client->waitClosed(60s));
  EXPECT_EQ(client->closeStatus(), 1009);
  testsupport::pumpFor(100ms);
  EXPECT_TRUE(window.requests.empty());
  // The service goes on serving the next client.
  auto next = connect();
  EXPECT_EQ(next->request("small"), "echo:small");
}

// Stands in for a user-interface thread that is busy: the window's messages
// are not handled, so the requests stay queued. Waits of a client made with
// these options block instead of pumping the window.
WebSocketTestClient::Options busyWindowClient(bool deflate = true) {
  WebSocketTestClient::Options options;
  options.pumpMainContext = false;
  options.offerDeflate = deflate;
  return options;
}

// Polls without handling the window's messages.
bool waitWithoutPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(WebSocketServiceTest, AFloodOfRequestsClosesThatClientWith1008AndTheNextIsServed) {
  WebSocketTestClient flooder(port, busyWindowClient());
  ASSERT_TRUE(flooder.waitConnected());
  const std::uint64_t flooderSerial = service.ConnectionSerial();
  for (int i = 0; i < 10000; ++i) flooder.send("{\"type\" : \"request\", \"id\" : \"getCurrentUrl\"}");
  ASSERT_TRUE(flooder.waitClosed(60s));
  EXPECT_EQ(flooder.closeStatus(), 1008);

  ASSERT_TRUE(waitWithoutPumping([&] { return !service.IsCurrentConnection(flooderSerial); }, 30s));
  const CWebSocketService::IncomingFigures figures = service.Figures();
  EXPECT_EQ(figures.floodClosures, 1u);
  EXPECT_EQ(figures.peakQueuedRequests, CWebSocketService::kMaxQueuedRequests);
  // Its requests were dropped with it, never handed to the window.
  EXPECT_EQ(figures.queuedRequests, 0u);
  EXPECT_EQ(figures.queuedBytes, 0u);
  testsupport::pumpFor(200ms);
  EXPECT_TRUE(window.requests.empty());

  auto next = connect();
  EXPECT_EQ(next->request("after the flood"), "echo:after the flood");
  ASSERT_EQ(window.requests.size(), 1u);
  EXPECT_EQ(service.Figures().floodClosures, 1u);
}

TEST_F(WebSocketServiceTest, LargeMessagesBeyondTheShareWaitInTheSocketNotInMemory) {
  window.echo = false;
  constexpr int kMessages = 12;
  constexpr std::size_t kMessageBytes = 4u << 20;
  WebSocketTestClient client(port, busyWindowClient(false));
  ASSERT_TRUE(client.waitConnected());
  for (int i = 0; i < kMessages; ++i) client.send(std::string(kMessageBytes, static_cast<char>('a' + i)));

  // While the window takes nothing, reading stops once the share is queued.
  ASSERT_TRUE(waitWithoutPumping([&] { return service.Figures().receivePaused; }, 60s));
  std::this_thread::sleep_for(500ms);
  CWebSocketService::IncomingFigures figures = service.Figures();
  EXPECT_TRUE(figures.receivePaused);
  EXPECT_LT(figures.queuedRequests, static_cast<std::size_t>(kMessages));
  EXPECT_LE(figures.queuedBytes, CWebSocketService::kReceiveShareBytes + kMessageBytes);
  EXPECT_FALSE(client.isClosed());

  // Once the window takes them, the rest is read: every message arrives, in order.
  ASSERT_TRUE(testsupport::pumpUntil([&] { return window.requests.size() == kMessages; }, 120s));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(window.requests[i].text.size(), kMessageBytes);
    EXPECT_EQ(window.requests[i].text.front(), static_cast<char>('a' + i));
  }
  figures = service.Figures();
  EXPECT_LE(figures.peakQueuedBytes, CWebSocketService::kReceiveShareBytes + kMessageBytes);
  EXPECT_EQ(figures.floodClosures, 0u);
  EXPECT_FALSE(figures.receivePaused);
  EXPECT_FALSE(client.isClosed());
}

TEST_F(WebSocketServiceTest, RequestsOfAClosedConnectionAreDroppedUnread) {
  {
    WebSocketTestClient client(port, busyWindowClient());
    ASSERT_TRUE(client.waitConnected());
    for (int i = 0; i < 5; ++i) client.send("{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(waitWithoutPumping([&] { return service.Figures().queuedRequests == 5; }, 30s));
    client.close();
    ASSERT_TRUE(client.waitClosed());
  }
  ASSERT_TRUE(waitWithoutPumping([&] { return service.Figures().queuedRequests == 0; }, 30s));
  testsupport::pumpFor(200ms);
  EXPECT_TRUE(window.requests.empty());
}

TEST_F(WebSocketServiceTest, ABinaryFrameClosesItsConnectionWith1003) {
  auto client = connect();
  client->sendBinary("{\"type\" : \"request\", \"id\" : \"getCurrentUrl\"}");
  ASSERT_TRUE(client->waitClosed());
  EXPECT_EQ(client->closeStatus(), 1003);
  testsupport::pumpFor(100ms);
  EXPECT_TRUE(window.requests.empty());
  auto next = connect();
  EXPECT_EQ(next->request("text"), "echo:text");
}

// With a short authentication deadline.
class WebSocketServiceDeadlineTest : public WebSocketServiceTest {
 protected:
  void configure() override { service.SetAuthenticationDeadline(kDeadline); }
  static constexpr std::chrono::milliseconds kDeadline{1000};
};

TEST_F(WebSocketServiceDeadlineTest, AClientThatDoesNotAuthenticateInTimeIsClosedWith1008) {
  auto idle = connect();
  EXPECT_TRUE(idle->waitClosed(30s));
  EXPECT_EQ(idle->closeStatus(), 1008);
  EXPECT_EQ(service.Figures().deadlineClosures, 1u);

  // The slot is free again; a client that authenticates keeps it past the deadline.
  auto client = connect();
  ASSERT_TRUE(service.SetAuthenticated(service.ConnectionSerial()));
  testsupport::pumpFor(3 * kDeadline);
  EXPECT_FALSE(client->isClosed());
  EXPECT_EQ(client->request("still served"), "echo:still served");
  EXPECT_EQ(service.Figures().deadlineClosures, 1u);
}

// A peer that completes the WebSocket handshake over plain TCP and then
// neither reads nor answers anything, like a client whose host vanished.
class SilentPeer {
 public:
  explicit SilentPeer(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: korvane-trevalon-protocol\r\n\r\n";
    if (::write(m_fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
    timeval timeout{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char byte;
    // Byte by byte up to the blank line, so that nothing after it is read.
    while (answer.find("\r\n\r\n") == std::string::npos && ::read(m_fd, &byte, 1) == 1) answer += byte;
    m_upgraded = answer.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~SilentPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool upgraded() const { return m_upgraded; }

 private:
  int m_fd = -1;
  bool m_upgraded = false;
};

// With a short keepalive and no authentication deadline.
class WebSocketServiceKeepaliveTest : public WebSocketServiceTest {
 protected:
  void configure() override {
    service.SetAuthenticationDeadline(std::chrono::milliseconds::zero());
    service.SetKeepalive(1s, 2s);
  }
};

TEST_F(WebSocketServiceKeepaliveTest, APeerThatStopsAnsweringPingsIsDroppedAndFreesTheSlot) {
  SilentPeer peer(port);
  ASSERT_TRUE(peer.upgraded());
  ASSERT_TRUE(testsupport::pumpUntil([&] { return service.ConnectionSerial() == 1; }));
  EXPECT_TRUE(service.IsCurrentConnection(1));
  EXPECT_TRUE(testsupport::pumpUntil([&] { return !service.IsCurrentConnection(1); }, 30s));
  auto client = connect();
  EXPECT_EQ(client->request("served"), "echo:served");
}

TEST_F(WebSocketServiceKeepaliveTest, AClientThatAnswersPingsStaysConnectedWhileIdle) {
  auto client = connect();
  testsupport::pumpFor(5s);  // over twice the hang-up time without a message
  EXPECT_FALSE(client->isClosed());
  EXPECT_EQ(client->request("awake"), "echo:awake");
}

TEST_F(WebSocketServiceTest, PlainHttpIsRefusedAndServiceGoesOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char answer[64] = {};
  ASSERT_GT(::read(fd, answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 400");
  ::close(fd);
  auto client = connect();
  EXPECT_EQ(client->request("ok"), "echo:ok");
}

TEST(WebSocketServiceLifetime, ClosingTheServiceSendsGoingAway) {
  auto service = std::make_unique<CWebSocketService>();
  const int port = testsupport::FreeTcpPort();
  service->SetPort(port);
  service->StartThread();
  ASSERT_TRUE(service->WaitUntilStarted(10s));
  WebSocketTestClient client(port);
  ASSERT_TRUE(client.waitConnected());
  service.reset();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.closeStatus(), 1001);
}

TEST(WebSocketServiceLifetime, APortThatCannotBeServedLeavesTheServiceIdle) {
  // Something else already listens on this one.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int busyPort = ntohs(address.sin6_port);

  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {{"no port", 0}, {"negative", -1}, {"beyond 65535", 65536}, {"in use", busyPort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CWebSocketService service;
      service.SetPort(c.port);
      service.StartThread();
      EXPECT_TRUE(service.IsThreadRunning());
      EXPECT_FALSE(service.WaitUntilStarted(10s));
      EXPECT_FALSE(service.IsListening());
      service.QueueReply("to nobody");  // no client, no server: dropped without harm
      EXPECT_TRUE(service.TakeRequest().empty());
    }  // teardown returns: the idle thread wakes for the stop request
  }
  ::close(holder);
}

TEST(WebSocketServiceLifetime, AServiceNeverStartedTearsDownQuietly) {
  CWebSocketService service;
  EXPECT_FALSE(service.IsThreadRunning());
  EXPECT_EQ(service.GetPort(), 8081);
  service.QueueReply("nobody");
}

}  // namespace
