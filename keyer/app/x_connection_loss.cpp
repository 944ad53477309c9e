#include "keyer/app/x_connection_loss.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace {

// The one callback of the live handler; Xlib's handler is process-wide.
std::function<void()> g_onLoss;
std::atomic<bool> g_lost{false};

int OnXConnectionLost(Display*) {
  // A second loss (an X call the callback made, or another thread) ends at once.
  if (!g_lost.exchange(true)) {
    std::fputs("halvorn: the connection to the X server is lost; saving the settings and ending\n", stderr);
    if (g_onLoss) g_onLoss();
  }
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

XConnectionLossHandler::XConnectionLossHandler(std::function<void()> onLoss) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  g_onLoss = std::move(onLoss);
  m_previous = reinterpret_cast<void*>(XSetIOErrorHandler(OnXConnectionLost));
  m_installed = true;
}

XConnectionLossHandler::~XConnectionLossHandler() {
  if (!m_installed) return;
  XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(m_previous));
  g_onLoss = nullptr;
}
