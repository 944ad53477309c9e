#pragma once

// Looks at a window through an X connection of the test's own, and sends it
// synthetic input as the server would deliver it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/main_loop.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/keysym.h>

namespace testsupport {

class XWindowProbe {
 public:
  static constexpr std::uint32_t kWhite = 0xFFFFFF;
  static constexpr std::chrono::milliseconds kTimeout{20000};

  XWindowProbe() : m_display(XOpenDisplay(nullptr)) {
    if (m_display) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindowProbe() {
    if (m_display) XCloseDisplay(m_display);
  }
  XWindowProbe(const XWindowProbe&) = delete;
  XWindowProbe& operator=(const XWindowProbe&) = delete;

  Display* display() const { return m_display; }

  // Redirected, the window keeps its own picture whatever windows of
  // parallel tests lie over it.
  void watch(Window window) {
    m_window = window;
    XCompositeRedirectWindow(m_display, m_window, CompositeRedirectAutomatic);
    XSync(m_display, False);
  }
  Window window() const { return m_window; }

  bool exists() {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(m_display, m_window, &attributes) != 0;
  }
  XWindowAttributes attributes() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_display, m_window, &attributes);
    return attributes;
  }
  bool waitForSize(int width, int height) {
    return pumpUntil([&] {
      const XWindowAttributes a = attributes();
      return a.width == width && a.height == height;
    }, kTimeout);
  }
  bool waitForMapState(int state) {
    return pumpUntil([&] { return attributes().map_state == state; }, kTimeout);
  }

  // 0xRRGGBB, or 0xFFFFFFFF when the window cannot be read.
  std::uint32_t pixel(int x, int y) {
    XImage* image = XGetImage(m_display, m_window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const std::uint32_t value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  struct Probe {
    int x, y;
    std::uint32_t colour;
  };
  // Waits until the window shows every probe's colour, calling `meanwhile`
  // (feeding frames, say) on each round. On time-out, names a probe that differs.
  ::testing::AssertionResult waitForPicture(const std::vector<Probe>& probes,
                                            const std::function<void()>& meanwhile = {}) {
    const bool shown = pumpUntil([&] {
      if (meanwhile) meanwhile();
      for (const Probe& p : probes)
        if (pixel(p.x, p.y) != p.colour) return false;
      return true;
    }, kTimeout);
    if (shown) return ::testing::AssertionSuccess();
    for (const Probe& p : probes)
      if (pixel(p.x, p.y) != p.colour)
        return ::testing::AssertionFailure() << "pixel (" << p.x << ", " << p.y << ") is " << std::hex
                                             << pixel(p.x, p.y) << ", expected " << p.colour;
    return ::testing::AssertionFailure() << "the picture came only late";
  }

  std::string property(const char* name, Atom* type = nullptr) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(m_display, m_window, XInternAtom(m_display, name, False), 0, 65536, False, AnyPropertyType,
                       &actualType, &format, &count, &after, &data);
    // Xlib hands 32-bit items as longs.
    const size_t itemBytes = format == 32 ? sizeof(long) : format / 8;
    std::string value(data ? reinterpret_cast<char*>(data) : "", count * itemBytes);
    if (data) XFree(data);
    if (type) *type = actualType;
    return value;
  }

  void sendKey(KeySym keysym, unsigned state, bool press) {
    XKeyEvent key{};
    key.type = press ? KeyPress : KeyRelease;
    fill(key);
    key.state = state;
    key.keycode = XKeysymToKeycode(m_display, keysym);
    send(press ? KeyPressMask : KeyReleaseMask, &key);
  }
  void sendMotion(int x, int y) {
    XMotionEvent motion{};
    motion.type = MotionNotify;
    fill(motion);
    motion.x = x;
    motion.y = y;
    send(PointerMotionMask, &motion);
  }
  void sendButton(unsigned button, bool press) {
    XButtonEvent event{};
    event.type = press ? ButtonPress : ButtonRelease;
    fill(event);
    event.button = button;
    send(press ? ButtonPressMask : ButtonReleaseMask, &event);
  }
  // The window manager's message for a click on the close box.
  void sendCloseBox() {
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = m_window;
    message.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    message.format = 32;
    message.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    message.data.l[1] = CurrentTime;
    send(NoEventMask, &message);
  }

 private:
  template <class Event>
  void fill(Event& event) {
    event.display = m_display;
    event.window = m_window;
    event.root = DefaultRootWindow(m_display);
    event.same_screen = True;
  }
  template <class Event>
  void send(long mask, Event* event) {
    XSendEvent(m_display, m_window, False, mask, reinterpret_cast<XEvent*>(event));
    XFlush(m_display);
  }

  Display* m_display;
  Window m_window = 0;
};

}  // namespace testsupport
