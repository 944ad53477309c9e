/*
 * Walks the direct children of the root window until one has both the wanted title and the wanted
 * process id, then sends that window a close request and stops. Each call opens and closes its own
 * display connection, so no X state outlives it. The result says that a request was sent, not that
 * the window has closed. A caller that needs the window gone has to wait for that itself.
 */
#include "tests/e2e/window_manager_close.h"

#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The process a toolkit window names as its own; -1 when it names none.
long windowPid(Display* display, Window window, Atom netPid) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* value = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
          Success &&
      value) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so the cast
    // must not be to a 32-bit type.
    if (format == 32 && items == 1) pid = *reinterpret_cast<long*>(value);
    XFree(value);
  }
  return pid;
}

}  // namespace

// Asks the window to close the way a window manager does: WM_DELETE_WINDOW.
bool closeWindowNamed(const char* title, long pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netPid = XInternAtom(display, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  bool sent = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !sent; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* name = nullptr;
      // The length counts 32-bit units, so up to 1024 bytes of title are read. Xlib adds a zero
      // byte after the data, which lets it be read as a C string.
      if (XGetWindowProperty(display, children[i], netName, 0, 256, False, utf8, &type, &format, &items, &after, &name) ==
              Success &&
          name) {
        if (std::string(reinterpret_cast<char*>(name)) == title && windowPid(display, children[i], netPid) == pid) {
          XEvent event{};
          event.xclient.type = ClientMessage;
          event.xclient.window = children[i];
          event.xclient.message_type = protocols;
          event.xclient.format = 32;
          event.xclient.data.l[0] = static_cast<long>(deleteWindow);
          event.xclient.data.l[1] = CurrentTime;
          // With an empty event mask the X server delivers the event to the client that created
          // the window.
          XSendEvent(display, children[i], False, NoEventMask, &event);
          sent = true;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}
