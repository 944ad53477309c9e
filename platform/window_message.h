#pragma once

#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace platform {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Message numbers with their Win32 values; the keyer's own messages count up
// from WM_USER.
constexpr unsigned WM_SETTEXT = 0x000C;  // lParam: const char* caption (UTF-8)
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_KEYDOWN = 0x0100;
constexpr unsigned WM_KEYUP = 0x0101;
constexpr unsigned WM_CHAR = 0x0102;
constexpr unsigned WM_DEADCHAR = 0x0103;
constexpr unsigned WM_SYSKEYDOWN = 0x0104;
constexpr unsigned WM_SYSKEYUP = 0x0105;
constexpr unsigned WM_SYSCHAR = 0x0106;
constexpr unsigned WM_SYSDEADCHAR = 0x0107;
constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_IME_CHAR = 0x0286;
constexpr unsigned WM_IME_KEYDOWN = 0x0290;
constexpr unsigned WM_IME_KEYUP = 0x0291;
constexpr unsigned WM_USER = 0x0400;

namespace detail {
class Mailbox;
}

// The handle of a window's message queue; any thread may hold and use it.
// Once the window is gone, posts are refused and sends answer 0 at once.
class WindowHandle {
 public:
  WindowHandle() = default;

  // Which messages a window's thread handles first. High: before every Normal
  // message and before the thread's other main-loop work of default priority
  // (GLib's G_PRIORITY_HIGH), for messages someone waits on, such as a remote
  // client's request; a steady stream of Normal messages (the output's ticks)
  // never holds them up by more than the one being handled.
  enum class Priority { Normal, High };

  // Queues a message for the window's thread and returns at once.
  bool post(unsigned msg, WPARAM wParam = 0, LPARAM lParam = 0) const;
  // The same at the given priority; messages of one priority keep their order.
  bool post(unsigned msg, WPARAM wParam, LPARAM lParam, Priority priority) const;

  // Queues a message that carries a heap record: the receiver gets the record's
  // address as lParam and owns it from then on; a message that never reaches a
  // window frees its record.
  template <class T>
  bool postRecord(unsigned msg, WPARAM wParam, std::unique_ptr<T> record) const {
    T* raw = record.release();
    return postOwning(msg, wParam, reinterpret_cast<LPARAM>(raw), [raw] { delete raw; });
  }

  // Hands the message to the window's thread and waits until it has been
  // handled; on the window's own thread the handler runs directly.
  LRESULT send(unsigned msg, WPARAM wParam = 0, LPARAM lParam = 0) const;

  bool isWindow() const;
  explicit operator bool() const { return static_cast<bool>(m_box); }
  bool operator==(const WindowHandle& other) const { return m_box == other.m_box; }

 private:
  friend class MessageWindow;
  explicit WindowHandle(std::shared_ptr<detail::Mailbox> box) : m_box(std::move(box)) {}
  bool postOwning(unsigned msg, WPARAM wParam, LPARAM lParam, std::function<void()> drop) const;

  std::shared_ptr<detail::Mailbox> m_box;
};

// A window that receives posted and sent messages on the thread that created it.
// Messages are dispatched by that thread's default GLib main context (the GTK
// main loop for the main window, a context of its own for the preview thread),
// sent messages first, then posted ones of High priority, then Normal ones,
// each kind in the order it arrived, one message per turn of the loop; a
// nested loop run by a handler (a modal box) goes on dispatching them. Sent
// and High messages are dispatched at GLib's G_PRIORITY_HIGH, Normal ones at
// G_PRIORITY_DEFAULT.
class MessageWindow {
 public:
  // Dispatched by the calling thread's default main context.
  MessageWindow();
  // Dispatched by the given context, whose thread calls adoptCurrentThread()
  // once it runs; messages queue up until then.
  explicit MessageWindow(GMainContext* context);
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  virtual ~MessageWindow();

  WindowHandle handle() const { return WindowHandle(m_box); }

 protected:
  virtual LRESULT windowProc(unsigned msg, WPARAM wParam, LPARAM lParam) = 0;

  // The window is gone: later posts are refused, queued ones are dropped (their
  // records freed) and waiting senders are released with 0.
  void closeMessageQueue();

  // The calling thread becomes the window's thread (for a window made on one
  // thread and run on another).
  void adoptCurrentThread();

 private:
  friend class detail::Mailbox;
  std::shared_ptr<detail::Mailbox> m_box;
};

}  // namespace platform
