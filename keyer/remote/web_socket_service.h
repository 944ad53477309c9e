#pragma once

// The remote-control server: a WebSocket server on its own thread that serves
// one client at a time with the subprotocol "korvane-trevalon-protocol",
// passes each complete text message to the main window as WM_REMOTE_REQUEST
// and sends the replies queued with QueueReply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/window_message.h"

struct lws_context;
struct lws;

class CWebSocketService {
 public:
  CWebSocketService();
  // Stops the service thread (closing the client with 1001) and waits for it.
  ~CWebSocketService();
  CWebSocketService(const CWebSocketService&) = delete;
  CWebSocketService& operator=(const CWebSocketService&) = delete;

  // The process-wide reference the library's callback reaches the service by.
  static CWebSocketService* s_pService;

  // The port the service listens on unless the settings name another.
  static constexpr int kDefaultPort = 8081;

  void SetMainWindow(platform::WindowHandle mainWindow);
  // Takes effect at StartThread; a port outside 1 to 65535 listens nowhere.
  void SetPort(int port);
  int GetPort() const;
  bool IsThreadRunning() const;
  // Starts the service thread; a context that cannot be created leaves the
  // keyer without remote control (a debug line says why).
  void StartThread();
  // Whether the service thread has a listening server (false until it has
  // created one, and for good when it could not).
  bool IsListening() const;
  // Waits until the service thread has either created its server or given up;
  // true when it listens. For start-up checks and tests.
  bool WaitUntilStarted(std::chrono::milliseconds timeout) const;

  // Queues one reply (UTF-8) for the current client; callable from any thread.
  void QueueReply(const std::string& text);
  // Queues a reply to the request of the given connection: it is dropped when
  // that connection has gone, so it never reaches a later client.
  void QueueReply(const std::string& text, std::uint64_t connectionSerial);

  // One complete request and the serial of the connection it came from.
  struct Request {
    std::string text;
    std::uint64_t connectionSerial = 0;
  };
  // Takes the oldest complete request off the incoming queue; empty when none.
  std::string TakeRequest();
  // The same, with its connection; false (and an empty request) when none.
  bool TakeRequest(Request& request);

  // Whether the current connection has passed authClient; cleared when it closes.
  std::atomic<bool> m_bAuthenticated{false};
  // Counts client connections, so that a report can be made once per connection:
  // the serial of the connection served last (0 before the first).
  std::uint64_t ConnectionSerial() const { return m_nConnectionSerial.load(); }
  // Whether the connection is the one being served now.
  bool IsCurrentConnection(std::uint64_t connectionSerial) const;
  // Whether the connection is current and has passed authClient.
  bool IsAuthenticated(std::uint64_t connectionSerial) const;
  // Marks the connection authenticated if it is still the current one.
  bool SetAuthenticated(std::uint64_t connectionSerial);

  // Largest request accepted; a longer message closes its connection.
  static constexpr std::size_t kMaxRequestBytes = 16u * 1024u * 1024u;

  // ---- The service thread's own state ----
  struct Private;

 private:
  void ServiceThread();

  std::unique_ptr<Private> m_p;
  std::atomic<std::uint64_t> m_nConnectionSerial{0};
};
