#pragma once

#include <functional>
#include <string>

namespace Gtk {
class Window;
}

namespace platform {

enum class MessageBoxButtons { Ok, YesNo };

// The answers, with the Win32 message-box result values.
constexpr int IDOK = 1;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct MessageBoxRequest {
  const Gtk::Window* owner;  // null: no owner window
  std::string text;
  std::string caption;
  MessageBoxButtons buttons;
  bool blocking;  // false for boxes shown with messageBoxNonBlocking
};

// Shows a message box with the text and caption unchanged and waits for the
// answer; modal to its owner, or to none. Call on the user-interface thread.
int messageBox(Gtk::Window* owner, const std::string& text, const std::string& caption,
               MessageBoxButtons buttons = MessageBoxButtons::Ok);

// Shows an OK box without owner and returns at once; callable from any thread
// (the box appears on the user-interface thread).
void messageBoxNonBlocking(const std::string& text, const std::string& caption);

// Test seam: while a hook is installed, every box goes to it instead of the
// screen and it answers as scripted. An empty hook restores the real boxes.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
void setMessageBoxHook(MessageBoxHook hook);

}  // namespace platform
