/*
 * Moves the target between its bounds: a growth restarts both timers, and elapse() advances them
 * and shrinks the target once both have run long enough.
 */
#include "keyer/output/capture_fill_target.h"

#include <algorithm>

CaptureFillTarget::CaptureFillTarget(std::size_t least, std::size_t most)
    : m_least(least),
      m_most(std::max(least, most)),
      m_target(least),
      m_sinceGrowth(kGrowthSpacingSeconds),  // a first growth is taken at once
      m_sinceChange(0) {}

void CaptureFillTarget::grow(std::size_t frames) {
  if (m_sinceGrowth < kGrowthSpacingSeconds) return;
  m_target = std::min(m_most, m_target + frames);
  m_sinceGrowth = 0;
  m_sinceChange = 0;
}

void CaptureFillTarget::elapse(double seconds) {
  // Negated so that NaN is turned away too; added once, it would stay in both sums.
  if (!(seconds > 0)) return;
  m_sinceGrowth += seconds;
  m_sinceChange += seconds;
  if (m_target <= m_least) return;
  if (m_sinceGrowth >= kCalmSeconds && m_sinceChange >= kShrinkEverySeconds) {
    // The inner min keeps the unsigned subtraction from wrapping: with a least of 100, a target of
    // 300 gives 0, then 100.
    m_target = std::max(m_least, m_target - std::min(m_target, kShrinkFrames));
    m_sinceChange = 0;
  }
}
