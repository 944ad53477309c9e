#pragma once

// One WebSocket connection to the keyer's remote control, driven from the
// calling thread: libwebsockets runs only inside Connect and Next, so nothing
// here needs a lock. Each message is one complete text message of the keyer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace remote_client {

class RemoteConnection {
 public:
  RemoteConnection();
  ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  // Opens ws://host:port/ with the keyer's subprotocol. False, with Error()
  // saying why, when the handshake did not complete within the time-out.
  bool Connect(const std::string& host, int port, std::chrono::milliseconds timeout);

  // Queues one text message; it leaves during the next Next.
  void Send(const std::string& text);

  // The next complete message. None when the time-out passed, the connection
  // ended (Closed() then says so) or Interrupt was called.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);

  bool Closed() const;
  const std::string& Error() const;

  // Makes a running or the next Next return at once; safe in a signal handler.
  static void Interrupt();
  static bool Interrupted();

  struct Private;

 private:
  std::unique_ptr<Private> m_p;
};

}  // namespace remote_client
