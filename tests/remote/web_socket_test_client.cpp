/*
 * Runs a WebSocket client on its own libwebsockets thread, so that a test can drive it with plain
 * calls. Sending and closing only change queued state under the lock and wake that thread, which
 * writes one frame per writable callback. Incoming pieces are joined into messages and queued, and
 * the waiting calls watch that state either by pumping the main loop or by blocking on a condition
 * variable. The thread starts last in the constructor and is joined before the context is
 * destroyed.
 */
#include "tests/remote/web_socket_test_client.h"

#include <atomic>
#include <cstring>

#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/main_loop.h"

namespace testsupport {

// State shared between the test's thread and the service thread. The lock guards the queues, the
// flags and the close status, while stop is atomic because the service loop reads it without the
// lock.
struct WebSocketTestClient::Private {
  struct Frame {
    std::string bytes;
    int flags;
  };

  Options options;
  int port = 0;
  lws_context* context = nullptr;
  lws* wsi = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex lock;
  std::condition_variable changed;  // a message, the handshake or the end came
  std::deque<Frame> outgoing;
  bool closeRequested = false;
  std::deque<std::string> received;
  // Text of a message whose end has not arrived yet.
  std::string partial;
  bool connected = false;
  bool closed = false;
  // Stays -1 until the peer sends a close frame, and becomes 0 if that frame carries no status.
  int closeStatus = -1;
  bool deflate = false;
  // The frame being written: compression reads it until the next writable callback.
  std::vector<unsigned char> sending;

  void run() {
    while (!stop.load()) lws_service(context, 50);
  }
  // Makes the service thread leave its wait and get LWS_CALLBACK_EVENT_WAIT_CANCELLED, where it
  // looks at the queue. Other threads use this because asking for a writable callback belongs to
  // the service thread.
  void wake() { lws_cancel_service(context); }

  static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
};

namespace {

const lws_protocols kClientProtocols[] = {
    {"test-client", WebSocketTestClient::Private::callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const lws_extension kClientExtensions[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate,
     "permessage-deflate; client_no_context_takeover; client_max_window_bits"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Runs on the service thread once that is started. The client is found through the context's user
// pointer, as the protocol table reserves no data per connection.
int WebSocketTestClient::Private::callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  lws_context* context = lws_get_context(wsi);
  auto* p = context ? static_cast<Private*>(lws_context_user(context)) : nullptr;
  if (!p) return 0;
  switch (reason) {
    // The server's answer is inspected here, while its headers can still be read, to learn whether
    // compression was agreed.
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      char extensions[256] = {};
      if (lws_hdr_copy(wsi, extensions, sizeof extensions, WSI_TOKEN_EXTENSIONS) > 0) {
        std::lock_guard<std::mutex> guard(p->lock);
        p->deflate = std::strstr(extensions, "permessage-deflate") != nullptr;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      std::lock_guard<std::mutex> guard(p->lock);
      p->connected = true;
      // Frames queued before the handshake ended got no writable callback from their wake, so it
      // is requested now.
      if (!p->outgoing.empty() || p->closeRequested) lws_callback_on_writable(wsi);
      p->changed.notify_all();
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED: {
      std::lock_guard<std::mutex> guard(p->lock);
      p->closed = true;
      // With the handle cleared, a later wake cannot request a callback on a connection that is
      // gone.
      p->wsi = nullptr;
      p->changed.notify_all();
      return 0;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
      std::lock_guard<std::mutex> guard(p->lock);
      const auto* bytes = static_cast<const unsigned char*>(in);
      // The status is the first two bytes, high byte first: 0x03 0xF0 gives 768 + 240 = 1008.
      p->closeStatus = len >= 2 ? (bytes[0] << 8 | bytes[1]) : 0;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      std::lock_guard<std::mutex> guard(p->lock);
      p->partial.append(static_cast<const char*>(in), len);
      // A large frame can arrive in several pieces and a message in several frames, so both the
      // last frame and the end of its payload are needed before the message is complete.
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        p->received.push_back(std::move(p->partial));
        p->partial.clear();
        p->changed.notify_all();
      }
      return 0;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      std::lock_guard<std::mutex> guard(p->lock);
      if (p->wsi && p->connected && (!p->outgoing.empty() || p->closeRequested)) lws_callback_on_writable(p->wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      Frame frame;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        // A requested close waits until the queue is empty, so messages sent before close() still
        // go out. Returning -1 then ends the connection with the normal status.
        if (p->outgoing.empty()) {
          if (!p->closeRequested) return 0;
          lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
          return -1;
        }
        frame = std::move(p->outgoing.front());
        p->outgoing.pop_front();
      }
      std::vector<unsigned char>& buffer = p->sending;
      // The library writes the frame header into the LWS_PRE bytes ahead of the payload, so they
      // must belong to the buffer.
      buffer.assign(LWS_PRE + frame.bytes.size() + 1, 0);
      std::memcpy(buffer.data() + LWS_PRE, frame.bytes.data(), frame.bytes.size());
      if (lws_write(wsi, buffer.data() + LWS_PRE, frame.bytes.size(), static_cast<lws_write_protocol>(frame.flags)) < 0)
        return -1;
      std::lock_guard<std::mutex> guard(p->lock);
      // Each callback writes a single frame, so another one is requested while frames or a close
      // remain.
      if (!p->outgoing.empty() || p->closeRequested) lws_callback_on_writable(wsi);
      return 0;
    }
    default:
      return 0;
  }
}

WebSocketTestClient::WebSocketTestClient(int port, Options options) : m_p(std::make_unique<Private>()) {
  m_p->options = std::move(options);
  m_p->port = port;
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kClientProtocols;
  info.extensions = m_p->options.offerDeflate ? kClientExtensions : nullptr;
  info.gid = -1;
  info.uid = -1;
  info.user = m_p.get();
  m_p->context = lws_create_context(&info);
  // Without a context no thread is started. The client counts as closed, so waits for the
  // connection end at once.
  if (!m_p->context) {
    m_p->closed = true;
    return;
  }
  lws_client_connect_info connect;
  std::memset(&connect, 0, sizeof connect);
  connect.context = m_p->context;
  connect.address = "127.0.0.1";
  connect.port = port;
  connect.path = "/";
  connect.host = "127.0.0.1";
  connect.origin = "127.0.0.1";
  // A null protocol means that the handshake asks for no subprotocol.
  connect.protocol = m_p->options.protocol.empty() ? nullptr : m_p->options.protocol.c_str();
  connect.pwsi = &m_p->wsi;
  // The service thread is not running yet, so the library's state is ours here.
  if (!lws_client_connect_via_info(&connect)) m_p->closed = true;
  // The raw pointer stays valid because the destructor joins the thread before Private is
  // released.
  m_p->thread = std::thread([p = m_p.get()] { p->run(); });
}

// Stop must be set before the wake, or the loop could go back to waiting. The context goes last,
// when no thread services it and Private still exists for callbacks made during its destruction.
WebSocketTestClient::~WebSocketTestClient() {
  if (m_p->thread.joinable()) {
    m_p->stop = true;
    m_p->wake();
    m_p->thread.join();
  }
  if (m_p->context) lws_context_destroy(m_p->context);
}

// done() reads the client's state and is called with the lock held.
bool WebSocketTestClient::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto locked = [this, &done] {
    std::lock_guard<std::mutex> guard(m_p->lock);
    return done();
  };
  // Pumping lets window messages be handled on this thread during the wait, and takes the lock
  // just for each check. The blocking branch leaves them unhandled, and rechecks done() after
  // every wake-up.
  if (m_p->options.pumpMainContext) return pumpUntil(locked, timeout);
  std::unique_lock<std::mutex> guard(m_p->lock);
  return m_p->changed.wait_for(guard, scaled(timeout), done);
}

bool WebSocketTestClient::waitConnected(std::chrono::milliseconds timeout) {
  // A refused handshake also ends the wait, so the result comes from the state afterwards: a
  // client that connected and has already closed gives false.
  waitFor([this] { return m_p->connected || m_p->closed; }, timeout);
  return isConnected() && !isClosed();
}

bool WebSocketTestClient::waitClosed(std::chrono::milliseconds timeout) {
  return waitFor([this] { return m_p->closed; }, timeout);
}

bool WebSocketTestClient::isConnected() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->connected;
}

bool WebSocketTestClient::isClosed() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->closed;
}

int WebSocketTestClient::closeStatus() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->closeStatus;
}

bool WebSocketTestClient::deflateAgreed() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->deflate;
}

void WebSocketTestClient::send(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(m_p->lock);
    m_p->outgoing.push_back({text, LWS_WRITE_TEXT});
  }
  if (m_p->context) m_p->wake();
}

void WebSocketTestClient::sendBinary(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> guard(m_p->lock);
    m_p->outgoing.push_back({bytes, LWS_WRITE_BINARY});
  }
  if (m_p->context) m_p->wake();
}

// Counts frames not yet taken for writing; the one being written has already left the queue.
std::size_t WebSocketTestClient::pendingSends() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->outgoing.size();
}

void WebSocketTestClient::sendFragments(const std::vector<std::string>& parts) {
  {
    std::lock_guard<std::mutex> guard(m_p->lock);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Three parts become a text frame, a continuation and a final continuation, with NO_FIN on
      // the first two. Queueing them under one lock keeps a send from another thread from landing
      // between them.
      int flags = i == 0 ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
      if (i + 1 < parts.size()) flags |= LWS_WRITE_NO_FIN;
      m_p->outgoing.push_back({parts[i], flags});
    }
  }
  if (m_p->context) m_p->wake();
}

void WebSocketTestClient::close() {
  {
    std::lock_guard<std::mutex> guard(m_p->lock);
    m_p->closeRequested = true;
  }
  if (m_p->context) m_p->wake();
}

// Removes and returns the oldest message, or nothing on timeout. The lock is released between the
// wait and the removal, which relies on a single reading thread, as the service thread only adds
// messages.
std::optional<std::string> WebSocketTestClient::next(std::chrono::milliseconds timeout) {
  if (!waitFor([this] { return !m_p->received.empty(); }, timeout)) return std::nullopt;
  std::lock_guard<std::mutex> guard(m_p->lock);
  std::string message = std::move(m_p->received.front());
  m_p->received.pop_front();
  return message;
}

// Leaves the message queued for next(), and is true at once if an unread one is already there.
bool WebSocketTestClient::receivesWithin(std::chrono::milliseconds span) {
  return waitFor([this] { return !m_p->received.empty(); }, span);
}

// Returns the oldest unread message, so earlier replies must be taken first for the answer to
// match this request.
std::optional<std::string> WebSocketTestClient::request(const std::string& text, std::chrono::milliseconds timeout) {
  send(text);
  return next(timeout);
}

// Binding to port 0 makes the system choose a free port, which getsockname then reports. The
// socket is closed so that the caller can bind the port itself; 0 means failure.
int FreeTcpPort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Turning V6ONLY off makes the bind cover IPv4 as well, so the port chosen is free for both.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) port = ntohs(address.sin6_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
