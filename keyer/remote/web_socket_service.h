#pragma once

// The remote-control server: a WebSocket server on its own thread that serves
// one client at a time with the subprotocol "korvane-trevalon-protocol",
// passes each complete text message to the main window as WM_REMOTE_REQUEST
// and sends the replies queued with QueueReply.

#include <atomic>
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

  void SetMainWindow(platform::WindowHandle mainWindow);
  void SetPort(int port);
  int GetPort() const;
  bool IsThreadRunning() const;
  // Starts the service thread; a context that cannot be created leaves the
  // keyer without remote control (a debug line says why).
  void StartThread();

  // Queues one reply (UTF-8) for the current client; callable from any thread.
  void QueueReply(const std::string& text);
  // Takes the oldest complete request off the incoming queue; empty when none.
  std::string TakeRequest();

  // Whether the current connection has passed authClient; cleared when it closes.
  std::atomic<bool> m_bAuthenticated{false};
  // Counts client connections, so that a report can be made once per connection.
  std::uint64_t ConnectionSerial() const { return m_nConnectionSerial.load(); }

  // Largest request accepted; a longer message closes its connection.
  static constexpr std::size_t kMaxRequestBytes = 16u * 1024u * 1024u;

  // ---- The service thread's own state ----
  struct Private;

 private:
  std::unique_ptr<Private> m_p;
  std::atomic<std::uint64_t> m_nConnectionSerial{0};
};
