#pragma once

// The remote-control server: a WebSocket server on its own thread that serves
// one client at a time with the subprotocol "korvane-trevalon-protocol",
// passes each complete text message to the main window as WM_REMOTE_REQUEST
// and sends the replies queued with QueueReply.
//
// Invariants the keyer relies on while it is on air:
//  1. The incoming queue holds requests of the current connection only, at
//     most kMaxQueuedRequests of them and at most kMaxQueuedBytes; a client
//     that would go beyond either is flooding and is closed with 1008.
//  2. Once its queued requests reach kReceiveShareBytes, the connection is not
//     read further (receive flow control) until the user-interface thread has
//     taken them below half of that.
//  3. When a connection closes, its queued requests and replies are dropped
//     unparsed; nothing of it reaches a later client.
//  4. The slot is never held for ever: a client that has not authenticated
//     (SetAuthenticated) within the authentication deadline of its handshake
//     is closed with 1008, and one that stops answering the library's pings
//     is dropped after the keepalive's hang-up time.
//  5. A binary frame closes its connection with 1003 (data not accepted).
//  6. Replies to one connection leave in the order of its requests: a request
//     is answered on the service thread (the answerer) only while none of the
//     same connection is queued or in the user-interface thread's hands, that
//     is taken with TakeRequest and not yet finished with FinishRequest.
//
// Connection: handshake -> established (current, or marked to close if the
// slot is taken: onEstablished) -> served (onReceive, onWritable) -> marked to
// close (flood, deadline, binary, oversize, teardown) -> closed (onClosed).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
  // User-interface thread: the request taken last has been handled and its
  // replies are queued; a later request of its connection may be answered by
  // the answerer again. Once for each request taken with TakeRequest(Request&)
  // (a request of a connection that has gone since is ignored).
  void FinishRequest(std::uint64_t connectionSerial);

  // Answers a request on the service thread, without the user-interface
  // thread: called with each complete request of the authenticated current
  // connection while none of its earlier requests is unfinished (invariant 6)
  // and its replies waiting to leave are few. Returns true when it has
  // answered (its reply queued with QueueReply), false to pass the request on
  // to the user-interface thread unchanged. It must not block. Set before
  // StartThread; none: every request goes to the user-interface thread.
  using Answerer = std::function<bool(const Request& request)>;
  void SetAnswerer(Answerer answerer);

  // Whether the current connection has passed authClient; cleared when it closes.
  std::atomic<bool> m_bAuthenticated{false};
  // Counts client connections, so that a report can be made once per connection:
  // the serial of the connection served last (0 before the first).
  std::uint64_t ConnectionSerial() const { return m_nConnectionSerial.load(); }
  // Whether the connection is the one being served now.
  bool IsCurrentConnection(std::uint64_t connectionSerial) const;
  // Whether the connection is current and has passed authClient.
  bool IsAuthenticated(std::uint64_t connectionSerial) const;
  // Marks the connection authenticated if it is still the current one; the
  // controller calls it when authClient succeeds, which also lifts the
  // authentication deadline for that connection.
  bool SetAuthenticated(std::uint64_t connectionSerial);

  // Largest request accepted; a longer message closes its connection.
  static constexpr std::size_t kMaxRequestBytes = 16u * 1024u * 1024u;
  // Bounds of the incoming queue (requests received and not yet taken), in
  // requests and in bytes of request text. A request beyond either closes its
  // connection with 1008 (policy violation).
  static constexpr std::size_t kMaxQueuedRequests = 1024;
  static constexpr std::size_t kMaxQueuedBytes = 2 * kMaxRequestBytes;
  // Queued bytes at which the connection is no longer read; reading resumes
  // once the queue has drained below half of it.
  static constexpr std::size_t kReceiveShareBytes = kMaxRequestBytes / 2;

  // Time from a client's handshake to its successful authClient; a client
  // still unauthenticated then is closed with 1008. Zero: no deadline.
  static constexpr std::chrono::milliseconds kDefaultAuthenticationDeadline{10000};
  // The library's keepalive: a connection silent for the ping time is pinged,
  // one that has not answered within the hang-up time is dropped.
  static constexpr std::chrono::seconds kDefaultKeepalivePing{5};
  static constexpr std::chrono::seconds kDefaultKeepaliveHangup{10};
  // Both take effect at StartThread.
  void SetAuthenticationDeadline(std::chrono::milliseconds deadline);
  void SetKeepalive(std::chrono::seconds ping, std::chrono::seconds hangup);

  // Figures of the incoming side, for diagnostics and tests.
  struct IncomingFigures {
    std::size_t queuedRequests = 0;
    std::size_t queuedBytes = 0;
    std::size_t peakQueuedBytes = 0;    // the most ever queued at once
    std::size_t peakQueuedRequests = 0;
    std::uint64_t floodClosures = 0;     // clients closed for flooding the queue
    std::uint64_t deadlineClosures = 0;  // clients closed for not authenticating in time
    bool receivePaused = false;          // the current connection is not being read
  };
  IncomingFigures Figures() const;

  // ---- The service thread's own state ----
  struct Private;

 private:
  void ServiceThread();

  std::unique_ptr<Private> m_p;
  std::atomic<std::uint64_t> m_nConnectionSerial{0};
};
