#include "keyer/remote/web_socket_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <vector>

#include <libwebsockets.h>

#include "keyer/app/keyer_messages.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/thread_priority.h"

namespace {

constexpr const char kProtocolName[] = "korvane-trevalon-protocol";

// How often the service loop looks at its stop request even when nothing
// wakes it, and how long teardown gives the client to take the 1001 close.
constexpr lws_usec_t kPollPeriodUs = 100 * LWS_US_PER_MS;
constexpr std::chrono::milliseconds kGoingAwayGrace(2000);

// Why a connection is to be closed at its next writable callback: a second
// client (no status), teardown (1001 going away), a request over the limit
// (1009), a flood of requests or no authentication in time (1008 policy
// violation), a binary frame (1003 data not accepted).
enum CloseMark {
  kKeepOpen = 0,
  kCloseAtOnce,
  kCloseGoingAway,
  kCloseTooLarge,
  kCloseFlood,
  kCloseNotAuthenticated,
  kCloseBinary,
  // The close frame has gone out and the library awaits the client's answer,
  // reading and discarding what still arrives. Asking it to close once more
  // would drop the socket at once, and with unread data the client gets a
  // reset that can overtake the close frame and its status.
  kCloseSent,
};

struct CloseReason {
  lws_close_status status;
  const char* text;  // sent with the status, for the client's log
};

CloseReason closeReasonFor(int mark) {
  switch (mark) {
    case kCloseGoingAway: return {LWS_CLOSE_STATUS_GOINGAWAY, ""};
    case kCloseTooLarge: return {LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "request too large"};
    case kCloseFlood: return {LWS_CLOSE_STATUS_POLICY_VIOLATION, "too many requests"};
    case kCloseNotAuthenticated: return {LWS_CLOSE_STATUS_POLICY_VIOLATION, "not authenticated"};
    case kCloseBinary: return {LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "text messages only"};
    default: return {LWS_CLOSE_STATUS_NOSTATUS, ""};
  }
}

// The library's per-connection record; it allocates it zero-filled, so it
// holds only plain fields.
struct WebSocketConnection {
  lws* connection;
  std::string* receiveBuffer;  // the message received so far; none between messages
  int closeMark;               // a CloseMark
  std::uint64_t serial;        // 0 for a connection that is never served
};

int WebSocketProtocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

const lws_protocols kProtocols[] = {
    {kProtocolName, WebSocketProtocolCallback, sizeof(WebSocketConnection), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// permessage-deflate (RFC 7692), the compression this library provides.
const lws_extension kExtensions[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate,
     "permessage-deflate; client_no_context_takeover; client_max_window_bits"},
    {nullptr, nullptr, nullptr},
};

void LibraryLog(int level, const char* line) {
  platform::debugPrintf("libwebsockets: %s", line);
}

// Whether the comma-separated subprotocol list names ours, ignoring case.
bool RequestsOurProtocol(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (platform::equalsNoCase(item, kProtocolName)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

struct CWebSocketService::Private {
  explicit Private(CWebSocketService& owner) : self(owner) {}

  struct Reply {
    std::string text;
    std::uint64_t connectionSerial;
  };

  CWebSocketService& self;

  // Set before the thread starts.
  platform::WindowHandle mainWindow;
  int port = kDefaultPort;
  std::thread thread;

  // Teardown: the flag ends the service loop, the event wakes a thread that has no server.
  std::atomic<bool> stopRequested{false};
  platform::Event stopEvent{platform::Event::Reset::Auto};

  // Guards the context pointer against destruction while another thread wakes it.
  mutable std::mutex contextLock;
  lws_context* context = nullptr;

  mutable std::mutex startLock;
  mutable std::condition_variable startChanged;
  bool startDone = false;
  bool listening = false;

  std::chrono::milliseconds authenticationDeadline = kDefaultAuthenticationDeadline;
  // The library keeps a pointer to it for the context's life.
  lws_retry_bo_t keepalive{};

  // Lock order: connectionLock before incomingLock or outgoingLock; those two
  // are never held together.
  //
  // The incoming queue and its figures, all under incomingLock; receivePaused
  // is set and cleared on the service thread, read by TakeRequest to wake it
  // when the queue has drained.
  mutable std::mutex incomingLock;
  std::deque<Request> incoming;
  IncomingFigures figures;
  // Requests of connection unfinishedSerial queued or taken and not yet
  // finished (invariant 6); counts of any other connection are 0.
  std::uint64_t unfinishedSerial = 0;
  std::size_t unfinished = 0;
  // Set before the thread starts; called on the service thread only.
  Answerer answerer;
  std::mutex outgoingLock;
  std::deque<Reply> outgoing;

  // The current connection; written on the service thread, read anywhere.
  mutable std::mutex connectionLock;
  lws* current = nullptr;
  WebSocketConnection* currentRecord = nullptr;
  std::uint64_t currentSerial = 0;  // 0 while no connection is served
  std::chrono::steady_clock::time_point currentSince;  // its handshake

  lws_sorted_usec_list_t pollTimer{};

  // The frame being written to the current connection. Compression goes on
  // reading it after lws_write returns, until the library next asks us to
  // write, so it lives until then (or until the connection closes).
  std::vector<unsigned char> frame;

  void signalStarted(bool isListening) {
    {
      std::lock_guard<std::mutex> guard(startLock);
      startDone = true;
      listening = isListening;
    }
    startChanged.notify_all();
  }

  void wake() {
    std::lock_guard<std::mutex> guard(contextLock);
    if (context) lws_cancel_service(context);
  }

  bool hasReplyFor(std::uint64_t serial) {
    std::lock_guard<std::mutex> guard(outgoingLock);
    for (const Reply& reply : outgoing)
      if (reply.connectionSerial == serial) return true;
    return false;
  }

  // Takes the oldest reply for the connection; replies for connections that
  // have gone are dropped on the way.
  bool takeReplyFor(std::uint64_t serial, std::string& text) {
    std::lock_guard<std::mutex> guard(outgoingLock);
    while (!outgoing.empty()) {
      Reply reply = std::move(outgoing.front());
      outgoing.pop_front();
      if (reply.connectionSerial == serial) {
        text = std::move(reply.text);
        return true;
      }
    }
    return false;
  }

  void dropRepliesFor(std::uint64_t serial) {
    std::lock_guard<std::mutex> guard(outgoingLock);
    std::erase_if(outgoing, [serial](const Reply& reply) { return reply.connectionSerial == serial; });
  }

  // Queues a complete request; false when the queue cannot take it (a flood).
  // pause: the connection is over its share and is not to be read further.
  bool queueRequest(Request request, bool* pause) {
    std::lock_guard<std::mutex> guard(incomingLock);
    if (figures.queuedRequests + 1 > kMaxQueuedRequests || figures.queuedBytes + request.text.size() > kMaxQueuedBytes)
      return false;
    figures.queuedBytes += request.text.size();
    ++figures.queuedRequests;
    figures.peakQueuedBytes = std::max(figures.peakQueuedBytes, figures.queuedBytes);
    figures.peakQueuedRequests = std::max(figures.peakQueuedRequests, figures.queuedRequests);
    if (unfinishedSerial != request.connectionSerial) {
      unfinishedSerial = request.connectionSerial;
      unfinished = 0;
    }
    ++unfinished;
    incoming.push_back(std::move(request));
    *pause = !figures.receivePaused && figures.queuedBytes >= kReceiveShareBytes;
    if (*pause) figures.receivePaused = true;
    return true;
  }

  // Drops the connection's queued requests without parsing them.
  void dropRequestsFor(std::uint64_t serial) {
    std::lock_guard<std::mutex> guard(incomingLock);
    std::erase_if(incoming, [&](const Request& request) {
      if (request.connectionSerial != serial) return false;
      figures.queuedBytes -= request.text.size();
      --figures.queuedRequests;
      if (unfinishedSerial == serial && unfinished > 0) --unfinished;
      return true;
    });
    figures.receivePaused = false;
  }

  // Whether the paused connection's queue has drained far enough to read it again.
  bool mayResumeReceiving() const {
    std::lock_guard<std::mutex> guard(incomingLock);
    return figures.receivePaused && figures.queuedBytes < kReceiveShareBytes / 2;
  }

  void markForClose(lws* wsi, WebSocketConnection* record, CloseMark mark) {
    record->closeMark = mark;
    delete record->receiveBuffer;
    record->receiveBuffer = nullptr;
    lws_callback_on_writable(wsi);
  }

  void closeFlooder(lws* wsi, WebSocketConnection* record);
  void checkAuthenticationDeadline();

  // Replies waiting to leave beyond which the answerer is not asked: a client
  // that sends queries and does not read the replies meets the incoming
  // queue's bounds instead.
  static constexpr std::size_t kMaxWaitingReplies = 64;

  // Service thread: whether the answerer has answered the request (invariant 6).
  bool answerHere(const Request& request) {
    if (!answerer) return false;
    {
      std::lock_guard<std::mutex> guard(incomingLock);
      if (unfinishedSerial == request.connectionSerial && unfinished > 0) return false;
    }
    {
      std::lock_guard<std::mutex> guard(outgoingLock);
      if (outgoing.size() >= kMaxWaitingReplies) return false;
    }
    if (!self.IsAuthenticated(request.connectionSerial)) return false;
    return answerer(request);
  }

  int callback(lws* wsi, lws_callback_reasons reason, WebSocketConnection* record, void* in, size_t len);
  int onEstablished(lws* wsi, WebSocketConnection* record);
  int onReceive(lws* wsi, WebSocketConnection* record, const char* data, size_t len);
  int onWritable(lws* wsi, WebSocketConnection* record);
  void onClosed(lws* wsi, WebSocketConnection* record);
};


CWebSocketService* CWebSocketService::s_pService = nullptr;

namespace {

// The context's user pointer is the service's private state, so that several
// services (tests) can run side by side; the process-wide reference is kept
// for the rest of the keyer.
int WebSocketProtocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  lws_context* context = lws_get_context(wsi);
  auto* state = context ? static_cast<CWebSocketService::Private*>(lws_context_user(context)) : nullptr;
  if (!state) return 0;
  return state->callback(wsi, reason, static_cast<WebSocketConnection*>(user), in, len);
}

void PollTimerFired(lws_sorted_usec_list_t* sul) {
  // Re-armed from the service loop; firing only makes lws_service return.
}

}  // namespace

int CWebSocketService::Private::callback(lws* wsi, lws_callback_reasons reason, WebSocketConnection* record,
                                         void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      // The library falls back to our protocol when none is asked for; only
      // a client that names it is served.
      int length = lws_hdr_total_length(wsi, WSI_TOKEN_PROTOCOL);
      if (length <= 0) return -1;
      std::string requested(static_cast<size_t>(length) + 1, '\0');
      if (lws_hdr_copy(wsi, requested.data(), length + 1, WSI_TOKEN_PROTOCOL) < 0) return -1;
      requested.resize(std::strlen(requested.c_str()));
      return RequestsOurProtocol(requested) ? 0 : -1;
    }
    case LWS_CALLBACK_ESTABLISHED:
      return onEstablished(wsi, record);
    case LWS_CALLBACK_RECEIVE:
      return onReceive(wsi, record, static_cast<const char*>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return onWritable(wsi, record);
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      // A reply was queued or teardown began: ask for the writable callback
      // that sends or closes.
      // The user-interface thread may also have drained a paused queue.
      std::lock_guard<std::mutex> guard(connectionLock);
      if (!current) return 0;
      if (stopRequested.load()) {
        if (currentRecord->closeMark != kCloseSent) {
          currentRecord->closeMark = kCloseGoingAway;
          lws_callback_on_writable(current);
        }
        return 0;
      }
      if (hasReplyFor(currentSerial)) lws_callback_on_writable(current);
      if (currentRecord->closeMark == kKeepOpen && mayResumeReceiving()) {
        {
          std::lock_guard<std::mutex> incomingGuard(incomingLock);
          figures.receivePaused = false;
        }
        lws_rx_flow_control(current, 1);
      }
      return 0;
    }
    case LWS_CALLBACK_CLOSED:
      onClosed(wsi, record);
      return 0;
    case LWS_CALLBACK_HTTP:
      // A plain HTTP request on the remote-control port: refused.
      if (lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr)) return -1;
      return lws_http_transaction_completed(wsi) ? -1 : 0;
    default:
      return lws_callback_http_dummy(wsi, reason, record, in, len);
  }
}

int CWebSocketService::Private::onEstablished(lws* wsi, WebSocketConnection* record) {
  record->connection = wsi;
  record->receiveBuffer = nullptr;
  record->closeMark = 0;
  record->serial = 0;
  std::lock_guard<std::mutex> guard(connectionLock);
  if (current || stopRequested.load()) {
    // One client at a time: a second one is closed at once.
    record->closeMark = kCloseAtOnce;
    lws_callback_on_writable(wsi);
    return 0;
  }
  current = wsi;
  currentRecord = record;
  currentSince = std::chrono::steady_clock::now();
  record->serial = currentSerial = ++self.m_nConnectionSerial;
  self.m_bAuthenticated = false;
  return 0;
}

void CWebSocketService::Private::closeFlooder(lws* wsi, WebSocketConnection* record) {
  std::uint64_t closures;
  {
    std::lock_guard<std::mutex> guard(incomingLock);
    closures = ++figures.floodClosures;
  }
  platform::debugPrintf(
      "CWebSocketService: client %llu has more than %zu requests or %zu bytes waiting, closed (1008); "
      "%llu flooding clients so far\n",
      static_cast<unsigned long long>(record->serial), kMaxQueuedRequests, kMaxQueuedBytes,
      static_cast<unsigned long long>(closures));
  dropRequestsFor(record->serial);
  markForClose(wsi, record, kCloseFlood);
}

// Runs on the service thread after each pass of the library's loop.
void CWebSocketService::Private::checkAuthenticationDeadline() {
  if (authenticationDeadline <= std::chrono::milliseconds::zero()) return;
  std::lock_guard<std::mutex> guard(connectionLock);
  if (!current || currentRecord->closeMark != kKeepOpen || self.m_bAuthenticated.load()) return;
  if (std::chrono::steady_clock::now() - currentSince < authenticationDeadline) return;
  {
    std::lock_guard<std::mutex> incomingGuard(incomingLock);
    ++figures.deadlineClosures;
  }
  platform::debugPrintf("CWebSocketService: client %llu did not authenticate within %lld ms, closed (1008)\n",
                        static_cast<unsigned long long>(currentSerial),
                        static_cast<long long>(authenticationDeadline.count()));
  markForClose(current, currentRecord, kCloseNotAuthenticated);
}

int CWebSocketService::Private::onReceive(lws* wsi, WebSocketConnection* record, const char* data, size_t len) {
  // A connection marked to close is closed from the writable callback, where
  // the close frame can go out; whatever else arrives meanwhile is dropped.
  if (record->closeMark != kKeepOpen || record->serial == 0) return 0;
  if (lws_frame_is_binary(wsi)) {
    platform::debugPrintf("CWebSocketService: client %llu sent a binary frame, closed (1003)\n",
                          static_cast<unsigned long long>(record->serial));
    markForClose(wsi, record, kCloseBinary);
    return 0;
  }
  std::string*& buffer = record->receiveBuffer;
  if (!buffer) buffer = new std::string();
  if (buffer->size() + len > kMaxRequestBytes) {
    platform::debugPrintf("CWebSocketService: request longer than %zu bytes, connection closed\n", kMaxRequestBytes);
    markForClose(wsi, record, kCloseTooLarge);
    return 0;
  }
  buffer->append(data, len);
  // The message is complete when its last frame's payload has arrived (and,
  // with compression, been inflated to the end).
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
  Request request;
  request.text.assign(buffer->c_str());  // a text ends at its first zero byte
  request.connectionSerial = record->serial;
  delete buffer;
  buffer = nullptr;
  if (answerHere(request)) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  bool pause = false;
  if (!queueRequest(std::move(request), &pause)) {
    closeFlooder(wsi, record);
    return 0;
  }
  // Ahead of the output's ticks: a client waits for the answer.
  mainWindow.post(WM_REMOTE_REQUEST, 0, 0, platform::WindowHandle::Priority::High);
  // Over its share: the rest waits in the socket until the queue drains.
  if (pause) lws_rx_flow_control(wsi, 0);
  return 0;
}

int CWebSocketService::Private::onWritable(lws* wsi, WebSocketConnection* record) {
  if (record->closeMark == kCloseAtOnce) return -1;
  if (record->closeMark == kCloseSent) return 0;
  if (record->closeMark != kKeepOpen) {
    const CloseReason reason = closeReasonFor(record->closeMark);
    lws_close_reason(wsi, reason.status,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason.text)), std::strlen(reason.text));
    record->closeMark = kCloseSent;
    return -1;
  }
  std::string text;
  if (!takeReplyFor(record->serial, text)) return 0;
  platform::debugPrintf("Sending to websocket : %s", text.c_str());
  // The library writes its frame header into the space before the text.
  frame.assign(LWS_PRE + text.size() + 1, 0);
  std::memcpy(frame.data() + LWS_PRE, text.data(), text.size());
  if (lws_write(wsi, frame.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < 0) {
    platform::debugOutput("mirror write failed\n");
    return -1;
  }
  // One frame per writable callback; the rest go out on the next ones.
  if (hasReplyFor(record->serial)) lws_callback_on_writable(wsi);
  return 0;
}

void CWebSocketService::Private::onClosed(lws* wsi, WebSocketConnection* record) {
  if (!record) return;
  std::uint64_t closedSerial = 0;
  {
    std::lock_guard<std::mutex> guard(connectionLock);
    if (wsi == current) {
      closedSerial = currentSerial;
      current = nullptr;
      currentRecord = nullptr;
      currentSerial = 0;
      self.m_bAuthenticated = false;
    }
  }
  if (closedSerial) {
    dropRequestsFor(closedSerial);
    dropRepliesFor(closedSerial);
    std::vector<unsigned char>().swap(frame);
  }
  delete record->receiveBuffer;
  record->receiveBuffer = nullptr;
  platform::debugOutput("WEbsocket closed\n");
}

CWebSocketService::CWebSocketService() : m_p(std::make_unique<Private>(*this)) {
  SetKeepalive(kDefaultKeepalivePing, kDefaultKeepaliveHangup);
}

CWebSocketService::~CWebSocketService() {
  if (m_p->thread.joinable()) {
    m_p->stopRequested = true;
    m_p->stopEvent.set();
    m_p->wake();
    m_p->thread.join();
  }
  if (s_pService == this) s_pService = nullptr;
}

void CWebSocketService::SetMainWindow(platform::WindowHandle mainWindow) { m_p->mainWindow = mainWindow; }

void CWebSocketService::SetPort(int port) { m_p->port = port; }

void CWebSocketService::SetAuthenticationDeadline(std::chrono::milliseconds deadline) {
  m_p->authenticationDeadline = deadline;
}

void CWebSocketService::SetKeepalive(std::chrono::seconds ping, std::chrono::seconds hangup) {
  auto clamp = [](std::chrono::seconds value) {
    return static_cast<std::uint16_t>(std::clamp<long long>(value.count(), 1, 65535));
  };
  m_p->keepalive.secs_since_valid_ping = clamp(ping);
  m_p->keepalive.secs_since_valid_hangup = std::max<std::uint16_t>(clamp(hangup), m_p->keepalive.secs_since_valid_ping + 1);
}

CWebSocketService::IncomingFigures CWebSocketService::Figures() const {
  std::lock_guard<std::mutex> guard(m_p->incomingLock);
  return m_p->figures;
}

int CWebSocketService::GetPort() const { return m_p->port; }

bool CWebSocketService::IsThreadRunning() const { return m_p->thread.joinable(); }

void CWebSocketService::StartThread() {
  if (m_p->thread.joinable()) return;
  s_pService = this;
  m_p->thread = std::thread([this] { ServiceThread(); });
}

bool CWebSocketService::IsListening() const {
  std::lock_guard<std::mutex> guard(m_p->startLock);
  return m_p->listening;
}

bool CWebSocketService::WaitUntilStarted(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(m_p->startLock);
  m_p->startChanged.wait_for(guard, timeout, [this] { return m_p->startDone; });
  return m_p->listening;
}

void CWebSocketService::ServiceThread() {
  Private& p = *m_p;
  // It works for microseconds per request and a client waits on each one.
  platform::RequestShortTimeSlice("CWebSocketService");
  lws_set_log_level(LLL_ERR, LibraryLog);
  const int port = p.port;
  lws_context* context = nullptr;
  if (port < 1 || port > 65535) {
    platform::debugPrintf("CWebSocketService: port %d is not a TCP port; remote control is off\n", port);
  } else {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = port;  // all local addresses
    info.protocols = kProtocols;
    info.extensions = kExtensions;
    info.gid = -1;
    info.uid = -1;
    info.user = &p;
    info.retry_and_idle_policy = &p.keepalive;
    context = lws_create_context(&info);
    if (!context)
      platform::debugPrintf("CWebSocketService: cannot listen on port %d; remote control is off\n", port);
  }
  if (!context) {
    p.signalStarted(false);
    // Nothing to serve: sleep until teardown, never spin.
    while (!p.stopRequested.load()) p.stopEvent.wait();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(p.contextLock);
    p.context = context;
  }
  p.signalStarted(true);

  while (!p.stopRequested.load()) {
    lws_sul_schedule(context, 0, &p.pollTimer, PollTimerFired, kPollPeriodUs);
    lws_service(context, 100);
    p.checkAuthenticationDeadline();
  }

  // Teardown: close the client with 1001 (going away) and give the close
  // frame time to leave before the context goes.
  p.wake();
  const auto deadline = std::chrono::steady_clock::now() + kGoingAwayGrace;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(p.connectionLock);
      if (!p.current) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    lws_sul_schedule(context, 0, &p.pollTimer, PollTimerFired, kPollPeriodUs);
    lws_service(context, 100);
  }
  lws_sul_cancel(&p.pollTimer);
  {
    std::lock_guard<std::mutex> guard(p.contextLock);
    p.context = nullptr;
  }
  lws_context_destroy(context);
}

void CWebSocketService::QueueReply(const std::string& text) {
  std::uint64_t serial;
  {
    std::lock_guard<std::mutex> guard(m_p->connectionLock);
    serial = m_p->currentSerial;
  }
  QueueReply(text, serial);
}

void CWebSocketService::QueueReply(const std::string& text, std::uint64_t connectionSerial) {
  platform::debugOutput(text);
  if (connectionSerial == 0) return;  // no client: the reply reaches nobody
  {
    std::lock_guard<std::mutex> guard(m_p->outgoingLock);
    m_p->outgoing.push_back({text, connectionSerial});
  }
  // Wake the service loop so that the reply leaves at once.
  m_p->wake();
}

std::string CWebSocketService::TakeRequest() {
  Request request;
  TakeRequest(request);
  return std::move(request.text);
}

bool CWebSocketService::TakeRequest(Request& request) {
  std::unique_lock<std::mutex> guard(m_p->incomingLock);
  if (m_p->incoming.empty()) {
    request = Request();
    return false;
  }
  request = std::move(m_p->incoming.front());
  m_p->incoming.pop_front();
  IncomingFigures& figures = m_p->figures;
  figures.queuedBytes -= request.text.size();
  --figures.queuedRequests;
  const bool resume = figures.receivePaused && figures.queuedBytes < kReceiveShareBytes / 2;
  guard.unlock();
  // The service thread reads the paused connection again.
  if (resume) m_p->wake();
  return true;
}

void CWebSocketService::FinishRequest(std::uint64_t connectionSerial) {
  std::lock_guard<std::mutex> guard(m_p->incomingLock);
  if (m_p->unfinishedSerial == connectionSerial && m_p->unfinished > 0) --m_p->unfinished;
}

void CWebSocketService::SetAnswerer(Answerer answerer) { m_p->answerer = std::move(answerer); }

bool CWebSocketService::IsCurrentConnection(std::uint64_t connectionSerial) const {
  std::lock_guard<std::mutex> guard(m_p->connectionLock);
  return connectionSerial != 0 && connectionSerial == m_p->currentSerial;
}

bool CWebSocketService::IsAuthenticated(std::uint64_t connectionSerial) const {
  std::lock_guard<std::mutex> guard(m_p->connectionLock);
  return connectionSerial != 0 && connectionSerial == m_p->currentSerial && m_bAuthenticated.load();
}

bool CWebSocketService::SetAuthenticated(std::uint64_t connectionSerial) {
  std::lock_guard<std::mutex> guard(m_p->connectionLock);
  if (connectionSerial == 0 || connectionSerial != m_p->currentSerial) return false;
  m_bAuthenticated = true;
  return true;
}
