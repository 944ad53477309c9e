/*
 * Connects to a WebSocket server on the loopback interface and exchanges text messages with it,
 * blocking the caller. The constructor performs the HTTP upgrade; afterwards an m_fd of -1 means
 * there is no connection, and sending and receiving fail at once. Received bytes gather in m_in:
 * fill tops it up and next cuts whole frames off its front, so bytes read ahead wait for the
 * following call.
 */
#include "tests/remote/blocking_web_socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

namespace {

constexpr int kText = 0x1, kContinuation = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

}  // namespace

BlockingWebSocketClient::BlockingWebSocketClient(int port, const std::string& protocol) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return;
  int on = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket();
    return;
  }
  // Any 16 bytes, base64: the server's answer to it is not checked.
  const std::string handshake = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
  if (!writeAll(handshake)) {
    closeSocket();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end;
  // The whole buffer is searched again each round, so a blank line split between two reads is
  // found. Asking for one byte more than is held accepts whatever arrives next.
  while ((end = m_in.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(m_in.size() + 1, deadline)) {
      closeSocket();
      return;
    }
  }
  const std::string head = m_in.substr(0, end);
  // Drops the head and its four-byte end mark. Frames that came in the same read stay for next.
  m_in.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) closeSocket();
}

BlockingWebSocketClient::~BlockingWebSocketClient() {
  // The payload is the code in network order: 0x03 * 256 + 0xe8 = 1000. The server's own close
  // frame is not awaited.
  if (m_fd >= 0) sendFrame(kClose, std::string("\x03\xe8", 2));  // 1000, normal closure
  closeSocket();
}

// Can be called repeatedly: the -1 prevents a second close, which could hit a descriptor number
// reused elsewhere.
void BlockingWebSocketClient::closeSocket() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool BlockingWebSocketClient::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool BlockingWebSocketClient::sendFrame(int opcode, const std::string& payload) {
  if (m_fd < 0) return false;
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));  // FIN, one frame
  const std::size_t length = payload.size();
  if (length < 126) {
    // Here 0x80 is the mask bit, beside the seven-bit length.
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    // Two bytes, high one first: 300 goes out as 126, 0x01, 0x2c.
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  // A client masks every frame (a fresh key each time).
  m_maskSeed = m_maskSeed * 1664525u + 1013904223u;
  const unsigned char mask[4] = {static_cast<unsigned char>(m_maskSeed >> 24), static_cast<unsigned char>(m_maskSeed >> 16),
                                 static_cast<unsigned char>(m_maskSeed >> 8), static_cast<unsigned char>(m_maskSeed)};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < length; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return writeAll(frame);
}

bool BlockingWebSocketClient::send(const std::string& text) { return sendFrame(kText, text); }

// The count is the total m_in must hold, not an amount to add, and more may be read. On failure,
// what has arrived stays in m_in.
bool BlockingWebSocketClient::fill(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  while (m_in.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd poller{m_fd, POLLIN, 0};
    // The cast cuts off fractions, so the extra millisecond keeps poll from spinning with a zero
    // wait just before the deadline.
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer has closed its side.
    if (n <= 0) return false;
    m_in.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// One deadline covers all frames of the message. A frame leaves m_in only when complete, so a
// time-out halfway through it does not upset the framing.
std::optional<std::string> BlockingWebSocketClient::next(std::chrono::milliseconds timeout) {
  if (m_fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  for (;;) {
    if (!fill(2, deadline)) return std::nullopt;
    const auto* head = reinterpret_cast<const unsigned char*>(m_in.data());
    const bool final = head[0] & 0x80;
    const int opcode = head[0] & 0x0f;
    std::uint64_t length = head[1] & 0x7f;
    std::size_t offset = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (!fill(offset + extra, deadline)) return std::nullopt;
    // Fetched again because fill may have moved the buffer.
    head = reinterpret_cast<const unsigned char*>(m_in.data());
    if (extra) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | head[offset + i];
      offset += extra;
    }
    // A server's frames are not masked.
    if (!fill(offset + length, deadline)) return std::nullopt;
    std::string payload = m_in.substr(offset, length);
    m_in.erase(0, offset + length);
    if (opcode == kPing) {
      // The pong returns the ping's payload. A ping between two fragments leaves the text
      // collected so far intact.
      sendFrame(kPong, payload);
      continue;
    }
    if (opcode == kClose) {
      closeSocket();
      return std::nullopt;
    }
    if (opcode != kText && opcode != kContinuation) continue;
    message += payload;
    if (final) return message;
  }
}

// Returns the next message in order, so one that was already waiting comes back in place of the
// answer.
std::optional<std::string> BlockingWebSocketClient::request(const std::string& text, std::chrono::milliseconds timeout) {
  if (!send(text)) return std::nullopt;
  return next(timeout);
}

}  // namespace testsupport
