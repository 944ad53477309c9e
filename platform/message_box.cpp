/*
 * Shows GTK message boxes, either waiting for an answer or queued from any thread. Both ways first
 * offer the request to the installed hook and build a dialog only when there is none. The queued
 * way puts its texts on the heap and passes them to an idle source on the default main context,
 * whose destroy callback frees them.
 */
#include "platform/message_box.h"

#include <memory>
#include <mutex>

#include <gtkmm.h>

#include "platform/thread_handoff.h"

namespace platform {

namespace {
std::mutex hookLock;
MessageBoxHook hook;

bool callHook(const MessageBoxRequest& request, int& answer) {
  MessageBoxHook current;
  {
    std::lock_guard<std::mutex> guard(hookLock);
    // Copied so that the hook runs with the lock released; a hook that calls setMessageBoxHook
    // would otherwise deadlock on this mutex.
    current = hook;
  }
  if (!current) return false;
  answer = current(request);
  return true;
}

std::unique_ptr<Gtk::MessageDialog> makeDialog(Gtk::Window* owner, const std::string& text,
                                               const std::string& caption, MessageBoxButtons buttons) {
  auto dialog = owner ? std::make_unique<Gtk::MessageDialog>(*owner, text, false, Gtk::MESSAGE_OTHER, Gtk::BUTTONS_NONE, true)
                      : std::make_unique<Gtk::MessageDialog>(text, false, Gtk::MESSAGE_OTHER, Gtk::BUTTONS_NONE, true);
  dialog->set_title(caption);
  if (buttons == MessageBoxButtons::YesNo) {
    dialog->add_button("_Yes", IDYES);
    dialog->add_button("_No", IDNO);
    dialog->set_default_response(IDYES);
  } else {
    dialog->add_button("OK", IDOK);
    dialog->set_default_response(IDOK);
  }
  dialog->set_position(owner ? Gtk::WIN_POS_CENTER_ON_PARENT : Gtk::WIN_POS_CENTER);
  return dialog;
}
}  // namespace

int messageBox(Gtk::Window* owner, const std::string& text, const std::string& caption, MessageBoxButtons buttons) {
  int answer = 0;
  if (callHook({owner, text, caption, buttons, true}, answer)) return answer;
  auto dialog = makeDialog(owner, text, caption, buttons);
  int response = dialog->run();
  // Closing the box without pressing a button yields a different response code, which counts as
  // No.
  if (buttons == MessageBoxButtons::YesNo) return response == IDYES ? IDYES : IDNO;
  return IDOK;
}

void messageBoxNonBlocking(const std::string& text, const std::string& caption) {
  int answer = 0;
  if (callHook({nullptr, text, caption, MessageBoxButtons::Ok, false}, answer)) return;
  // Heap copies, because the caller's strings may be gone by the time the idle source runs.
  auto* texts = new std::pair<std::string, std::string>(text, caption);
  handOverFrom(texts);
  // Always queued on the default main context, never run here: a thread that
  // finds that context free (before the main loop runs, or between two runs)
  // would otherwise build the box itself, off the user-interface thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        handOverTo(data);
        auto* texts = static_cast<std::pair<std::string, std::string>*>(data);
        auto* dialog = makeDialog(nullptr, texts->first, texts->second, MessageBoxButtons::Ok).release();
        // After release() no scope owns the dialog, so its response handler deletes it.
        dialog->signal_response().connect([dialog](int) { delete dialog; });
        dialog->set_modal(false);
        dialog->show();
        return G_SOURCE_REMOVE;
      },
      texts,
      [](gpointer data) {
        // GLib calls this when the source is removed, after the callback above has returned, so
        // the texts last until the dialog has been built.
        handOverTo(data);
        delete static_cast<std::pair<std::string, std::string>*>(data);
      });
}

void setMessageBoxHook(MessageBoxHook newHook) {
  std::lock_guard<std::mutex> guard(hookLock);
  hook = std::move(newHook);
}

}  // namespace platform
