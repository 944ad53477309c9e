#include "keyer/app/main_loop_turns.h"

#include <glib.h>

namespace {

// A source that is never ready: its prepare step, which the loop runs at
// the start of every turn, is the only thing it does.
struct TurnSource {
  GSource base;
  std::function<void()>* afterEachTurn;
};

gboolean Prepare(GSource* source, gint* timeout) {
  *timeout = -1;  // no reason of its own to wake the loop
  auto* turns = reinterpret_cast<TurnSource*>(source);
  if (turns->afterEachTurn && *turns->afterEachTurn) (*turns->afterEachTurn)();
  return FALSE;
}

gboolean Check(GSource*) { return FALSE; }

gboolean Dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void Finalize(GSource* source) { delete reinterpret_cast<TurnSource*>(source)->afterEachTurn; }

GSourceFuncs kTurnFuncs = {Prepare, Check, Dispatch, Finalize, nullptr, nullptr};

}  // namespace

MainLoopTurns::MainLoopTurns(std::function<void()> afterEachTurn) {
  m_source = g_source_new(&kTurnFuncs, sizeof(TurnSource));
  reinterpret_cast<TurnSource*>(m_source)->afterEachTurn = new std::function<void()>(std::move(afterEachTurn));
  g_source_set_name(m_source, "after each turn");
  // Prepared first in every turn, whatever else is ready.
  g_source_set_priority(m_source, G_PRIORITY_HIGH - 100);
  g_source_attach(m_source, nullptr);
}

MainLoopTurns::~MainLoopTurns() {
  // The function goes with the source (Finalize); a turn under way has
  // already called it or will not.
  g_source_destroy(m_source);
  g_source_unref(m_source);
}
