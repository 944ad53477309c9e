#include "keyer/app/coalesced_redraw.h"

#include <algorithm>

#include <glib.h>

CoalescedRedraw::CoalescedRedraw(std::function<void()> draw, std::chrono::milliseconds interval)
    : m_draw(std::move(draw)), m_interval(interval) {}

CoalescedRedraw::~CoalescedRedraw() { cancel(); }

int CoalescedRedraw::Priority() {
  // GTK lays out at G_PRIORITY_HIGH_IDLE + 10 (GTK_PRIORITY_RESIZE) and
  // paints at G_PRIORITY_HIGH_IDLE + 20 (GDK_PRIORITY_REDRAW): drawn before
  // both, after all default work.
  return G_PRIORITY_HIGH_IDLE + 5;
}

void CoalescedRedraw::request() {
  if (m_source) return;  // one drawing is due already: it draws the latest state
  const auto now = std::chrono::steady_clock::now();
  const auto wait = std::max(std::chrono::steady_clock::duration::zero(), m_lastDraw + m_interval - now);
  const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  m_source = waitMs > 0 ? g_timeout_source_new(static_cast<guint>(waitMs)) : g_idle_source_new();
  g_source_set_priority(m_source, Priority());
  g_source_set_name(m_source, "coalesced redraw");
  g_source_set_callback(
      m_source,
      [](gpointer self) -> gboolean {
        static_cast<CoalescedRedraw*>(self)->run();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(m_source, nullptr);
}

void CoalescedRedraw::run() {
  // The source is removed by its return value; only the reference is ours.
  g_source_unref(m_source);
  m_source = nullptr;
  m_lastDraw = std::chrono::steady_clock::now();
  m_draw();
}

void CoalescedRedraw::cancel() {
  if (!m_source) return;
  g_source_destroy(m_source);
  g_source_unref(m_source);
  m_source = nullptr;
}
