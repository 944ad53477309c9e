#include "keyer/remote/web_socket_service.h"

#include <condition_variable>
#include <cstring>
#include <string_view>
#include <vector>

#include <libwebsockets.h>

#include "keyer/app/keyer_messages.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

constexpr const char kProtocolName[] = "korvane-trevalon-protocol";

// How often the service loop looks at its stop request even when nothing
// wakes it, and how long teardown gives the client to take the 1001 close.
constexpr lws_usec_t kPollPeriodUs = 100 * LWS_US_PER_MS;
constexpr std::chrono::milliseconds kGoingAwayGrace(2000);

// Why a connection is to be closed at its next writable callback: a second
// client, teardown (1001 going away), a request over the limit (1009).
enum CloseMark { kKeepOpen = 0, kCloseAtOnce = 1, kCloseGoingAway = 2, kCloseTooLarge = 3 };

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

  std::mutex incomingLock;
  std::deque<Request> incoming;
  std::mutex outgoingLock;
  std::deque<Reply> outgoing;

  // The current connection; written on the service thread, read anywhere.
  mutable std::mutex connectionLock;
  lws* current = nullptr;
  WebSocketConnection* currentRecord = nullptr;
  std::uint64_t currentSerial = 0;  // 0 while no connection is served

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
      std::lock_guard<std::mutex> guard(connectionLock);
      if (!current) return 0;
      if (stopRequested.load()) {
        currentRecord->closeMark = kCloseGoingAway;
        lws_callback_on_writable(current);
      } else if (hasReplyFor(currentSerial)) {
        lws_callback_on_writable(current);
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
  record->serial = currentSerial = ++self.m_nConnectionSerial;
  self.m_bAuthenticated = false;
  return 0;
}

int CWebSocketService::Private::onReceive(lws* wsi, WebSocketConnection* record, const char* data, size_t len) {
  if (record->closeMark != kKeepOpen || record->serial == 0) return 0;
  std::string*& buffer = record->receiveBuffer;
  if (!buffer) buffer = new std::string();
  if (buffer->size() + len > kMaxRequestBytes) {
    platform::debugPrintf("CWebSocketService: request longer than %zu bytes, connection closed\n", kMaxRequestBytes);
    delete buffer;
    buffer = nullptr;
    // Closed from the writable callback, where the close frame can go out;
    // whatever else arrives meanwhile is dropped.
    record->closeMark = kCloseTooLarge;
    lws_callback_on_writable(wsi);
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
  {
    std::lock_guard<std::mutex> guard(incomingLock);
    incoming.push_back(std::move(request));
  }
  mainWindow.post(WM_REMOTE_REQUEST, 0, 0);
  return 0;
}

int CWebSocketService::Private::onWritable(lws* wsi, WebSocketConnection* record) {
  switch (record->closeMark) {
    case kCloseAtOnce:
      return -1;
    case kCloseGoingAway:
      lws_close_reason(wsi, LWS_CLOSE_STATUS_GOINGAWAY, nullptr, 0);
      return -1;
    case kCloseTooLarge:
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
      return -1;
    default:
      break;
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
    dropRepliesFor(closedSerial);
    std::vector<unsigned char>().swap(frame);
  }
  delete record->receiveBuffer;
  record->receiveBuffer = nullptr;
  platform::debugOutput("WEbsocket closed\n");
}

CWebSocketService::CWebSocketService() : m_p(std::make_unique<Private>(*this)) {}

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
  std::lock_guard<std::mutex> guard(m_p->incomingLock);
  if (m_p->incoming.empty()) {
    request = Request();
    return false;
  }
  request = std::move(m_p->incoming.front());
  m_p->incoming.pop_front();
  return true;
}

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
