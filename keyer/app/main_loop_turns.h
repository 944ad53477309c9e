#pragma once

// Calls a function once per turn of the default main loop: before the loop
// looks for its next events, so after everything the turn before dispatched
// (posted messages, control signals, timers, the engine's callbacks), and in
// nested loops (a dialog) too. Attached on construction, removed on
// destruction; both on the user-interface thread, which is the only one the
// function runs on.
//
// The function must not block and must not run the main loop itself.

#include <functional>

typedef struct _GSource GSource;

class MainLoopTurns {
 public:
  explicit MainLoopTurns(std::function<void()> afterEachTurn);
  ~MainLoopTurns();
  MainLoopTurns(const MainLoopTurns&) = delete;
  MainLoopTurns& operator=(const MainLoopTurns&) = delete;

 private:
  GSource* m_source = nullptr;
};
