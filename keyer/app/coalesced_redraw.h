#pragma once

// A drawing of some controls from the keyer's state, made late and at most
// once per interval, however often it is asked for. A remote client that
// streams changes (a key level ramp, one setKeyLevel every few milliseconds)
// would otherwise have the window laid out and painted at every frame of the
// display, each paint holding the user-interface thread for a millisecond or
// more while the next request waits behind it.
//
// The drawing runs in a main-loop turn of its own, at a priority below the
// remote requests, the output's ticks and the engine's work, and above GTK's
// own layout and paint (GDK_PRIORITY_REDRAW), so that what it draws shows in
// the next paint.
//
// Invariants:
//   1. After request(), draw runs once, no sooner than the interval after the
//      draw before it; requests made meanwhile are folded into that one.
//   2. draw never runs inside request() or cancel(), nor after destruction.
//
// States: idle --request--> due (one source attached) --draw--> idle;
// due --cancel or destruction--> idle.
//
// User-interface thread only (the default main context's thread).

#include <chrono>
#include <functional>

typedef struct _GSource GSource;

class CoalescedRedraw {
 public:
  CoalescedRedraw(std::function<void()> draw, std::chrono::milliseconds interval);
  ~CoalescedRedraw();
  CoalescedRedraw(const CoalescedRedraw&) = delete;
  CoalescedRedraw& operator=(const CoalescedRedraw&) = delete;

  // Asks for a drawing: in the next idle turn when the last one is at least
  // the interval old, otherwise once it is.
  void request();
  // Drops a drawing that is due: the caller draws the same controls itself now.
  void cancel();
  bool due() const { return m_source != nullptr; }

  // The priority of the drawing's turn (between G_PRIORITY_DEFAULT and GTK's redraw).
  static int Priority();

 private:
  void run();

  std::function<void()> m_draw;
  std::chrono::milliseconds m_interval;
  std::chrono::steady_clock::time_point m_lastDraw{};
  GSource* m_source = nullptr;
};
