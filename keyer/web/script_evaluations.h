#pragma once

// The scripts a view runs for their values, from the start of each to its one
// answer. A script's answer comes back from the engine whenever the page has
// worked it out, possibly after the view has gone; each evaluation therefore
// lives on its own until the engine is done with it, and the view's end only
// answers whatever is still waiting.
//
// Invariants:
//   1. Each evaluation's completion is called exactly once: with the engine's
//      answer, with the time-out, or with the view's end, whichever is first.
//   2. Once answered, an evaluation is no longer listed here; a later answer
//      of the engine for it is dropped.
//   3. Everything runs on the user-interface thread (the engine's callbacks
//      and the time-outs are sources of its main loop).
//
//   started --engine answers--> answered (the value, or the exception)
//      |  \---timeoutMs pass--> answered (time-out; the engine's later answer dropped)
//      \----~ScriptEvaluations-> answered (page gone; the engine's later answer dropped)

#include <memory>
#include <string>
#include <vector>

#include "keyer/web/script_result.h"

typedef struct _WebKitWebView WebKitWebView;

class ScriptEvaluations {
 public:
  ScriptEvaluations() = default;
  // Answers every evaluation still waiting with the page's end.
  ~ScriptEvaluations();
  ScriptEvaluations(const ScriptEvaluations&) = delete;
  ScriptEvaluations& operator=(const ScriptEvaluations&) = delete;

  // Runs the script in the view's main frame, in the page's own world, as a
  // program of its own (its last statement's value is its value; a promise it
  // yields is waited for).
  void start(WebKitWebView* view, const std::string& script, int timeoutMs, ScriptCompletion done);

  struct Evaluation;
  // Answers the evaluation (once: later calls do nothing) and unlists it.
  void finish(const std::shared_ptr<Evaluation>& evaluation, ScriptResult result);

 private:
  std::vector<std::shared_ptr<Evaluation>> m_waiting;
};
