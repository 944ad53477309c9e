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
  bool high = false;                            // posted at High priority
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
    const Lane lane = message.completion || message.high ? Lane::High : Lane::Normal;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_window) return false;
      if (message.completion) m_sent.push_back(std::move(message));
      else if (lane == Lane::High) m_high.push_back(std::move(message));
      else m_normal.push_back(std::move(message));
      bool& scheduled = m_scheduled[static_cast<int>(lane)];
      if (!scheduled) scheduled = schedule = true;
    }
    if (schedule) scheduleDispatch(lane);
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
    std::deque<QueuedMessage> sent, high, normal;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_window = nullptr;
      sent.swap(m_sent);
      high.swap(m_high);
      normal.swap(m_normal);
    }
    for (auto& message : sent) message.completion->finish(0);
    for (auto* posted : {&high, &normal})
      for (auto& message : *posted)
        if (message.drop) message.drop();
  }

 private:
  // Each lane has its own dispatch turns at its own GLib priority: sent and
  // High messages at G_PRIORITY_HIGH, Normal ones at G_PRIORITY_DEFAULT.
  enum class Lane { High = 0, Normal = 1 };

  // A burst of High messages (a client that sends many requests at once)
  // must not starve the rest of the loop: after this many High turns in a
  // row, the next one runs at G_PRIORITY_DEFAULT, beside the ticks, input
  // and everything else of default priority that is ready.
  static constexpr int kHighTurnsInARow = 8;

  struct Turn {
    std::shared_ptr<Mailbox> box;
    Lane lane;
  };
  // Held while a turn is made on the posting thread and while the dispatching
  // thread reads it: GLib hands the turn over under its own lock, which
  // ThreadSanitizer cannot see; this one it can. Never contended for long.
  static std::mutex& turnLock() {
    static std::mutex lock;
    return lock;
  }

  void scheduleDispatch(Lane lane, bool yield = false) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, lane == Lane::High && !yield ? G_PRIORITY_HIGH : G_PRIORITY_DEFAULT);
    Turn* turn;
    {
      std::lock_guard<std::mutex> guard(turnLock());
      turn = new Turn{shared_from_this(), lane};
    }
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          Mailbox* box;
          Lane lane;
          {
            std::lock_guard<std::mutex> guard(turnLock());
            auto* t = static_cast<Turn*>(data);
            box = t->box.get();
            lane = t->lane;
          }
          box->dispatch(lane);  // the turn, and with it the box, lives until the source is freed
          return G_SOURCE_REMOVE;
        },
        turn, [](gpointer data) {
          std::lock_guard<std::mutex> guard(turnLock());
          delete static_cast<Turn*>(data);
        });
    g_source_attach(source, m_context);
    g_source_unref(source);
  }

  // Runs on the owner thread: handles the lane's next message, sent ones
  // before High ones. Every message has a turn of the main loop of its own,
  // and the turn of the next one is scheduled before this one is handled: a
  // handler that runs a nested main loop (a modal dialog, a message box)
  // keeps the window's messages flowing, and input and drawing interleave
  // with a long queue.
  void dispatch(Lane lane) {
    QueuedMessage message;
    MessageWindow* window;
    bool more;
    bool yield = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      window = m_window;
      bool& scheduled = m_scheduled[static_cast<int>(lane)];
      std::deque<QueuedMessage>* queue = nullptr;
      if (lane == Lane::Normal) {
        if (!m_normal.empty()) queue = &m_normal;
      } else if (!m_sent.empty()) {
        queue = &m_sent;
      } else if (!m_high.empty()) {
        queue = &m_high;
      }
      if (!window || !queue) {
        scheduled = false;
        return;
      }
      message = std::move(queue->front());
      queue->pop_front();
      more = lane == Lane::Normal ? !m_normal.empty() : !m_sent.empty() || !m_high.empty();
      // Invariant: a lane's m_scheduled is true exactly while a dispatch turn of it is due.
      scheduled = more;
      if (lane == Lane::High && more && ++m_nHighTurns >= kHighTurnsInARow) {
        m_nHighTurns = 0;
        yield = true;
      }
      if (lane == Lane::High && !more) m_nHighTurns = 0;
    }
    if (more) scheduleDispatch(lane, yield);
    LRESULT result = window->windowProc(message.msg, message.wParam, message.lParam);
    if (message.completion) message.completion->finish(result);
  }

  std::mutex m_lock;
  MessageWindow* m_window;
  GMainContext* m_context;
  std::thread::id m_owner;
  std::deque<QueuedMessage> m_sent;
  std::deque<QueuedMessage> m_high;    // posted at High priority
  std::deque<QueuedMessage> m_normal;  // posted at Normal priority
  bool m_scheduled[2] = {false, false};  // indexed by Lane
  int m_nHighTurns = 0;                  // High turns in a row at G_PRIORITY_HIGH
};

}  // namespace detail

bool WindowHandle::post(unsigned msg, WPARAM wParam, LPARAM lParam) const {
  return m_box && m_box->enqueue({msg, wParam, lParam, {}, {}});
}

bool WindowHandle::post(unsigned msg, WPARAM wParam, LPARAM lParam, Priority priority) const {
  return m_box && m_box->enqueue({msg, wParam, lParam, {}, {}, priority == Priority::High});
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
