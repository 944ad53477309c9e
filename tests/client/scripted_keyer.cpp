/*
 * Serves WebSocket text messages on loop-back and answers them from a script, all on one service
 * thread. The callback joins the fragments of a message, runs the script, records the request and
 * queues the replies, which then leave one per writable event. The test's thread reads the
 * recorded requests under the same lock. The constructor starts the thread only once a context
 * exists, and the destructor ends the thread before it destroys the context.
 */
#include "tests/client/scripted_keyer.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <libwebsockets.h>

#include "tests/remote/web_socket_test_client.h"

namespace testsupport {

// The lock guards requests and outgoing. The script, port and context are set before the thread
// starts, while partial and sending belong to the service thread alone.
struct ScriptedKeyer::Private {
  Script script;
  int port = 0;
  lws_context* context = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex lock;
  std::vector<std::string> requests;
  std::deque<std::string> outgoing;
  std::string partial;
  std::vector<unsigned char> sending;

  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
};

namespace {

const lws_protocols kProtocols[] = {
    {"korvane-trevalon-protocol", ScriptedKeyer::Private::Callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

int ScriptedKeyer::Private::Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  lws_context* context = lws_get_context(wsi);
  auto* p = context ? static_cast<Private*>(lws_context_user(context)) : nullptr;
  if (!p) return 0;
  switch (reason) {
    case LWS_CALLBACK_RECEIVE: {
      p->partial.append(static_cast<const char*>(in), len);
      // A message can arrive in several pieces; the script may only see it whole.
      if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
      std::string request = std::move(p->partial);
      p->partial.clear();
      const std::vector<std::string> replies = p->script(request);
      std::lock_guard<std::mutex> guard(p->lock);
      p->requests.push_back(request);
      for (const std::string& reply : replies) p->outgoing.push_back(reply);
      if (!p->outgoing.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      std::string text;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        if (p->outgoing.empty()) return 0;
        text = std::move(p->outgoing.front());
        p->outgoing.pop_front();
      }
      // lws_write needs LWS_PRE writable bytes in front of the text for the frame header.
      p->sending.assign(LWS_PRE + text.size() + 1, 0);
      std::memcpy(p->sending.data() + LWS_PRE, text.data(), text.size());
      if (lws_write(wsi, p->sending.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < 0) return -1;
      std::lock_guard<std::mutex> guard(p->lock);
      // One write per writable event is the library's rule, so another event is requested while
      // replies remain.
      if (!p->outgoing.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    default:
      return 0;
  }
}

ScriptedKeyer::ScriptedKeyer(Script script) : m_p(std::make_unique<Private>()) {
  m_p->script = std::move(script);
  lws_set_log_level(0, nullptr);
  // Another process can take the port between finding and binding it, hence up to 20 tries with a
  // new one.
  for (int attempt = 0; attempt < 20 && !m_p->context; ++attempt) {
    m_p->port = FreeTcpPort();
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = m_p->port;
    info.iface = "127.0.0.1";
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    info.user = m_p.get();
    m_p->context = lws_create_context(&info);
  }
  if (m_p->context)
    m_p->thread = std::thread([p = m_p.get()] {
      while (!p->stop.load()) lws_service(p->context, 0);
    });
}

ScriptedKeyer::~ScriptedKeyer() {
  if (m_p->thread.joinable()) {
    m_p->stop = true;
    // Wakes a waiting lws_service, so that the loop sees stop and join can return.
    lws_cancel_service(m_p->context);
    m_p->thread.join();
  }
  if (m_p->context) lws_context_destroy(m_p->context);
}

int ScriptedKeyer::port() const { return m_p->port; }

std::vector<std::string> ScriptedKeyer::requests() const {
  std::lock_guard<std::mutex> guard(m_p->lock);
  return m_p->requests;
}

std::vector<std::string> AcceptAuthentication(const std::string& request) {
  if (request.find("\"authClient\"") == std::string::npos) return {};
  return {"{\"type\" : \"response\", \"id\" : \"authClient\", \"succeed\" : true}"};
}

}  // namespace testsupport
