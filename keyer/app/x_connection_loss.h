#pragma once

// What the keyer does when its X server goes away (the server ends or the
// connection breaks): Xlib then calls its I/O error handler, which must not
// return. While a XConnectionLossHandler lives, that handler is ours on the
// toolkit's X display: it runs the callback once (the controller saves its
// settings and takes the card off air, as the orderly close does), says so on
// stderr and ends the process with status 1, as the toolkit's own handler does.
//
// The callback runs on the thread that found the loss (the user-interface
// thread, the only one using the toolkit's display) and must not use the
// display: it is gone. Any X call it makes that fails ends the process at once.

#include <functional>

class XConnectionLossHandler {
 public:
  explicit XConnectionLossHandler(std::function<void()> onLoss);
  // Puts back the handler there was before.
  ~XConnectionLossHandler();
  XConnectionLossHandler(const XConnectionLossHandler&) = delete;
  XConnectionLossHandler& operator=(const XConnectionLossHandler&) = delete;

  // False without an X display (another backend): nothing was installed.
  bool installed() const { return m_installed; }

 private:
  bool m_installed = false;
  void* m_previous = nullptr;  // the XIOErrorHandler there was
};
