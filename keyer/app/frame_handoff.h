#pragma once

// The one channel between the user-interface thread and the playout worker:
// a render offered for the card frame, and the worker's answer that it has
// been copied.
//
// Contract:
//   1. offer() is called on the user-interface thread only, and returns once
//      the worker has called done() for that render. The render (owned by the
//      web view) must stay unchanged and alive until offer() returns; the UI
//      thread is blocked for that time, so nothing on it can change it.
//   2. The worker reads the render only between take() returning it and its
//      call of done(); it keeps no pointer to it afterwards.
//   3. requestStop() makes take() return null, now and until rearm(); a stop
//      requested while a render is offered lets the worker finish that one.
//   4. rearm() is called before a worker starts, never while one runs.

#include "keyer/media/render_buffer.h"
#include "platform/event.h"

class FrameHandoff {
 public:
  // User-interface thread: hands the render over and waits until it is in the card frame.
  void offer(const RenderBuffer* render) {
    m_render = render;
    m_ready.set();
    m_done.wait();
    m_render = nullptr;
  }

  // Worker: the next render, or null once a stop has been requested (the stop wins when both are due).
  const RenderBuffer* take() {
    if (platform::Event::waitAny({&m_stop, &m_ready}) == 0) return nullptr;
    return m_render;
  }
  // Worker: the render taken last is no longer read.
  void done() { m_done.set(); }

  void requestStop() { m_stop.set(); }
  void rearm() { m_stop.reset(); }

 private:
  const RenderBuffer* m_render = nullptr;  // valid between m_ready and m_done (contract 1, 2)
  platform::Event m_ready{platform::Event::Reset::Auto};
  platform::Event m_done{platform::Event::Reset::Auto};
  platform::Event m_stop{platform::Event::Reset::Manual};
};
