#pragma once

// A WebSocket client (RFC 6455) that does its own socket I/O on the calling
// thread, without a thread of its own: send() writes the frame before it
// returns and next() blocks in the socket until a message is in. This is the
// shape of an automation system's client, and it measures a round trip
// without the hand-offs to and from a client thread that WebSocketTestClient
// adds. Text frames only, no compression; pings are answered.
//
// One thread at a time; connects to 127.0.0.1.

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class BlockingWebSocketClient {
 public:
  // Connects and makes the handshake asking for the protocol; connected() says whether it worked.
  BlockingWebSocketClient(int port, const std::string& protocol = "korvane-trevalon-protocol");
  ~BlockingWebSocketClient();
  BlockingWebSocketClient(const BlockingWebSocketClient&) = delete;
  BlockingWebSocketClient& operator=(const BlockingWebSocketClient&) = delete;

  bool connected() const { return m_fd >= 0; }
  // One text message in one masked frame; false when the connection has gone.
  bool send(const std::string& text);
  // The next complete text message, or none when the time-out passed or the
  // connection closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the request and returns the next message.
  std::optional<std::string> request(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool writeAll(const std::string& bytes);
  bool sendFrame(int opcode, const std::string& payload);
  // Reads until the buffer holds count bytes; false on time-out or close.
  bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);
  void closeSocket();

  int m_fd = -1;
  std::string m_in;  // bytes received and not yet parsed
  unsigned m_maskSeed = 0x9e3779b9u;
};

}  // namespace testsupport
