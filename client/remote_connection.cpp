/*
 * Drives one libwebsockets client connection from the calling thread. Connect creates the library
 * context and runs its service loop until the handshake ends; Send only queues text, and Next runs
 * the loop until a whole message has arrived. The library reports back through Private::Callback,
 * which moves texts between the two queues and records the end of the connection. The waiting
 * loops end on a result, a close, the deadline or the process-wide interrupt flag, and a repeating
 * timer makes sure they get to look.
 */
#include "client/remote_connection.h"

#include <csignal>
#include <cstring>
#include <deque>
#include <vector>

#include <libwebsockets.h>

namespace remote_client {

namespace {

constexpr const char kProtocol[] = "korvane-trevalon-protocol";
// The service loop wakes at least this often to look at deadlines and interrupts.
constexpr lws_usec_t kWakeInterval = 100 * LWS_US_PER_MS;

// This type may be written by a signal handler. The flag belongs to the whole process and is not
// reset, so once it is set, later waits in Connect and Next end at once too.
volatile std::sig_atomic_t g_interrupted = 0;

}  // namespace

// The state shared with the library's callback, which finds it through the context's user pointer.
// It must stay at one address while the context exists, since the library also holds pointers to
// wsi and wake.
struct RemoteConnection::Private {
  lws_context* context = nullptr;
  lws* wsi = nullptr;
  lws_sorted_usec_list_t wake{};
  bool connected = false;
  bool closed = false;
  // Stays empty after an ordinary close, which lets a caller tell that apart from a failure.
  std::string error;
  std::deque<std::string> outgoing;
  std::deque<std::string> received;
  // The pieces of a message whose end has not arrived yet.
  std::string partial;
  std::vector<unsigned char> sending;  // the frame being written, with the library's head room

  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
  static void Wake(lws_sorted_usec_list_t* sul);

  // Keeps the first reason, so a general message set later does not hide the library's more exact
  // one.
  void Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    closed = true;
    wsi = nullptr;
  }

  // One pass of the library's service loop, at most about kWakeInterval long.
  void ServiceOnce() {
    // Nothing is written here: the library is asked for a writable callback, and Callback sends
    // from there. Before the handshake is done the texts simply stay queued.
    if (wsi && connected && !outgoing.empty()) lws_callback_on_writable(wsi);
    lws_service(context, 0);
  }
};

namespace {

// The library finds the end of this table, and of the extension table below, by the entry of
// nulls.
const lws_protocols kProtocols[] = {
    {kProtocol, RemoteConnection::Private::Callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The keyer offers compression; large snapshot replies then travel smaller.
const lws_extension kExtensions[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate,
     "permessage-deflate; client_no_context_takeover; client_max_window_bits"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// A scheduled timer fires once, so it sets itself again each time. Without it lws_service could
// sleep on a quiet connection far past the caller's deadline.
void RemoteConnection::Private::Wake(lws_sorted_usec_list_t* sul) {
  Private* p = lws_container_of(sul, Private, wake);
  lws_sul_schedule(p->context, 0, &p->wake, Wake, kWakeInterval);
}

// Returning 0 keeps the connection; a value other than 0 tells the library to close it.
int RemoteConnection::Private::Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  lws_context* context = lws_get_context(wsi);
  auto* p = context ? static_cast<Private*>(lws_context_user(context)) : nullptr;
  if (!p) return 0;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      // The library's reason may be absent, and strnlen keeps the copy within len if no null byte
      // ends it.
      p->Fail(in && len ? std::string(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), len))
                        : std::string("the connection failed"));
      return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      p->connected = true;
      return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
      p->closed = true;
      p->wsi = nullptr;
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      p->partial.append(static_cast<const char*>(in), len);
      // A message can be split into several frames, and a frame into several reads. Only when the
      // frame is the last one and none of its payload is outstanding is the text complete.
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        p->received.push_back(std::move(p->partial));
        p->partial.clear();
      }
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      if (p->outgoing.empty()) return 0;
      // One message goes out for each writable callback; if more are queued, another callback is
      // requested below.
      const std::string text = std::move(p->outgoing.front());
      p->outgoing.pop_front();
      // The library writes the frame header into the LWS_PRE bytes in front of the payload, so
      // that room must exist and the payload starts after it.
      p->sending.assign(LWS_PRE + text.size() + 1, 0);
      std::memcpy(p->sending.data() + LWS_PRE, text.data(), text.size());
      if (lws_write(wsi, p->sending.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < 0) {
        p->Fail("the request could not be sent");
        return -1;
      }
      if (!p->outgoing.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    default:
      return 0;
  }
}

RemoteConnection::RemoteConnection() : m_p(std::make_unique<Private>()) {}

RemoteConnection::~RemoteConnection() {
  // There is no context if Connect was not called or could not create one. The timer is cancelled
  // first because it lives inside Private, and the context goes before m_p is freed because
  // closing can still call back into it.
  if (m_p->context) {
    lws_sul_cancel(&m_p->wake);
    lws_context_destroy(m_p->context);
  }
}

bool RemoteConnection::Connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  lws_set_log_level(0, nullptr);  // the library's own lines would mix with ours
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kProtocols;
  info.extensions = kExtensions;
  // After the memset these would be 0, the root group and user; -1 tells the library to leave the
  // process's identity as it is.
  info.gid = -1;
  info.uid = -1;
  info.user = m_p.get();
  m_p->context = lws_create_context(&info);
  if (!m_p->context) {
    m_p->Fail("the WebSocket library could not start");
    return false;
  }
  // Started before the connection attempt, so that a host that does not answer cannot hold the
  // first service pass beyond the time-out.
  lws_sul_schedule(m_p->context, 0, &m_p->wake, Private::Wake, kWakeInterval);

  lws_client_connect_info connect;
  std::memset(&connect, 0, sizeof connect);
  connect.context = m_p->context;
  connect.address = host.c_str();
  connect.port = port;
  connect.path = "/";
  connect.host = host.c_str();
  connect.origin = host.c_str();
  connect.protocol = kProtocol;
  // The library stores the handle here itself and clears it if the attempt fails.
  connect.pwsi = &m_p->wsi;
  if (!lws_client_connect_via_info(&connect)) {
    m_p->Fail("the connection could not be started");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_p->connected && !m_p->closed && !g_interrupted && std::chrono::steady_clock::now() < deadline)
    m_p->ServiceOnce();
  if (m_p->connected && !m_p->closed) return true;
  // Reached without an error text when the loop ended by interrupt or deadline, or when the
  // connection closed during the handshake without a reason.
  if (m_p->error.empty()) m_p->error = g_interrupted ? "interrupted" : "no answer within the time-out";
  return false;
}

void RemoteConnection::Send(const std::string& text) { m_p->outgoing.push_back(text); }

std::optional<std::string> RemoteConnection::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Messages that have already arrived are handed out first, even after a close or an interrupt.
  // In that case the library does not run at all, so a queued request leaves only in a call that
  // has to wait.
  while (m_p->received.empty() && !m_p->closed && !g_interrupted && std::chrono::steady_clock::now() < deadline)
    m_p->ServiceOnce();
  if (m_p->received.empty()) return std::nullopt;
  std::string text = std::move(m_p->received.front());
  m_p->received.pop_front();
  return text;
}

bool RemoteConnection::Closed() const { return m_p->closed; }

const std::string& RemoteConnection::Error() const { return m_p->error; }

void RemoteConnection::Interrupt() { g_interrupted = 1; }

bool RemoteConnection::Interrupted() { return g_interrupted != 0; }

}  // namespace remote_client
