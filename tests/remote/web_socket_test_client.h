#pragma once

// A WebSocket client for tests: a libwebsockets client on a thread of its own
// that connects to 127.0.0.1, sends text frames and records what comes back.
// Waits pump the default GLib main context, so a window on the test's thread
// keeps handling its messages meanwhile (or block, when told to).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;

namespace testsupport {

class WebSocketTestClient {
 public:
  struct Options {
    std::string protocol = "korvane-trevalon-protocol";  // empty: asks for none
    bool offerDeflate = true;
    // Waits pump the default main context (a window on the caller's thread);
    // false: they block, for a caller on a thread of its own.
    bool pumpMainContext = true;
  };

  explicit WebSocketTestClient(int port) : WebSocketTestClient(port, Options()) {}
  WebSocketTestClient(int port, Options options);
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  // True once the handshake has completed; false when it was refused, the
  // connection closed first, or the time-out passed.
  bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the connection has ended (or never came about).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool isConnected() const;
  bool isClosed() const;
  // The status of the close frame the server sent; -1 when none came, 0 for one without status.
  int closeStatus() const;
  // The permessage-deflate extension was agreed in the handshake.
  bool deflateAgreed() const;

  // Sends one text message in one frame (bytes as given, zero bytes included).
  void send(const std::string& text);
  // Sends one binary message in one frame.
  void sendBinary(const std::string& bytes);
  // Sends one text message split into several frames.
  void sendFragments(const std::vector<std::string>& parts);
  // Closes from the client's side with 1000.
  void close();

  // The next complete message, waiting up to the time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many messages are still queued for sending.
  std::size_t pendingSends() const;
  // Whether any message arrives within the span (it is kept for next()).
  bool receivesWithin(std::chrono::milliseconds span);
  // Sends the request and returns the next message.
  std::optional<std::string> request(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Private;

 private:
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::unique_ptr<Private> m_p;
};

// A TCP port that nothing listens on at the moment of asking.
int FreeTcpPort();

}  // namespace testsupport
