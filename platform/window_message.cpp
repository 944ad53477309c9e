#include "platform/window_message.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>

#include "platform/thread_handoff.h"

namespace platform {
namespace detail {

struct SendCompletion {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  LRESULT result = 0;

  void finish(LRESULT value) {
    {
      std::lock_guard<std::mutex> guard(lock);
      result = value;
      finished = true;
    }
    done.notify_all();
  }
};

struct QueuedMessage {
  unsigned msg;
  WPARAM wParam;
  LPARAM lParam;
  std::function<void()> drop;                   // frees a carried record that is never delivered
  std::shared_ptr<SendCompletion> completion;  // set for sent messages
};

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  Mailbox(MessageWindow* window, GMainContext* context)
      : m_window(window),
        m_context(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
        m_owner(context ? std::thread::id() : std::this_thread::get_id()) {}
  ~Mailbox() { g_main_context_unref(m_context); }

  bool enqueue(QueuedMessage message) {
    // Once the message is queued, the receiver may handle it and destroy its
    // window, and with it the handle this call came through, before the
    // scheduling below has returned: the mailbox, and the context it holds,
    // stay until then.
    const std::shared_ptr<Mailbox> keep = shared_from_this();
    bool schedule = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_window) return false;
      (message.completion ? m_sent : m_posted).push_back(std::move(message));
      if (!m_scheduled) m_scheduled = schedule = true;
    }
    if (schedule) scheduleDispatch();
    return true;
  }

  bool onOwnerThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::this_thread::get_id() == m_owner;
  }

  void adoptCurrentThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_owner = std::this_thread::get_id();
  }

  bool alive() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_window != nullptr;
  }

  LRESULT callDirect(unsigned msg, WPARAM wParam, LPARAM lParam) {
    MessageWindow* window;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      window = m_window;
    }
    return window ? window->windowProc(msg, wParam, lParam) : 0;
  }

  void close() {
    std::deque<QueuedMessage> sent, posted;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_window = nullptr;
      sent.swap(m_sent);
      posted.swap(m_posted);
    }
    for (auto& message : sent) message.completion->finish(0);
    for (auto& message : posted)
      if (message.drop) message.drop();
  }

 private:
  void scheduleDispatch() {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* self = new std::shared_ptr<Mailbox>(shared_from_this());
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          handOverTo(data);
          (*static_cast<std::shared_ptr<Mailbox>*>(data))->dispatch();
          return G_SOURCE_REMOVE;
        },
        self,
        [](gpointer data) {
          handOverTo(data);
          delete static_cast<std::shared_ptr<Mailbox>*>(data);
        });
    handOverFrom(self);
    g_source_attach(source, m_context);
    g_source_unref(source);
  }

  // Runs on the owner thread: handles the next message, sent ones first. Every
  // message has a turn of the main loop of its own, and the turn of the next
  // one is scheduled before this one is handled: a handler that runs a nested
  // main loop (a modal dialog, a message box) keeps the window's messages
  // flowing, and input and drawing interleave with a long queue.
  void dispatch() {
    QueuedMessage message;
    MessageWindow* window;
    bool more;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      window = m_window;
      if (!window || (m_sent.empty() && m_posted.empty())) {
        m_scheduled = false;
        return;
      }
      auto& queue = m_sent.empty() ? m_posted : m_sent;
      message = std::move(queue.front());
      queue.pop_front();
      more = !m_sent.empty() || !m_posted.empty();
      // Invariant: m_scheduled is true exactly while a dispatch turn is due.
      m_scheduled = more;
    }
    if (more) scheduleDispatch();
    LRESULT result = window->windowProc(message.msg, message.wParam, message.lParam);
    if (message.completion) message.completion->finish(result);
  }

  std::mutex m_lock;
  MessageWindow* m_window;
  GMainContext* m_context;
  std::thread::id m_owner;
  std::deque<QueuedMessage> m_sent;
  std::deque<QueuedMessage> m_posted;
  bool m_scheduled = false;
};

}  // namespace detail

bool WindowHandle::post(unsigned msg, WPARAM wParam, LPARAM lParam) const {
  return m_box && m_box->enqueue({msg, wParam, lParam, {}, {}});
}

bool WindowHandle::postOwning(unsigned msg, WPARAM wParam, LPARAM lParam, std::function<void()> drop) const {
  if (m_box && m_box->enqueue({msg, wParam, lParam, drop, {}})) return true;
  drop();
  return false;
}

LRESULT WindowHandle::send(unsigned msg, WPARAM wParam, LPARAM lParam) const {
  if (!m_box) return 0;
  if (m_box->onOwnerThread()) return m_box->callDirect(msg, wParam, lParam);
  auto completion = std::make_shared<detail::SendCompletion>();
  if (!m_box->enqueue({msg, wParam, lParam, {}, completion})) return 0;
  std::unique_lock<std::mutex> guard(completion->lock);
  completion->done.wait(guard, [&] { return completion->finished; });
  return completion->result;
}

bool WindowHandle::isWindow() const { return m_box && m_box->alive(); }

MessageWindow::MessageWindow() : m_box(std::make_shared<detail::Mailbox>(this, nullptr)) {}

MessageWindow::MessageWindow(GMainContext* context) : m_box(std::make_shared<detail::Mailbox>(this, context)) {}

void MessageWindow::adoptCurrentThread() { m_box->adoptCurrentThread(); }

MessageWindow::~MessageWindow() { closeMessageQueue(); }

void MessageWindow::closeMessageQueue() { m_box->close(); }

}  // namespace platform
