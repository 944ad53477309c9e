#include "keyer/output/capture_rate_controller.h"

#include <algorithm>
#include <cmath>

CaptureRateController::CaptureRateController(double targetFrames, double nominalRate)
    : m_target(targetFrames), m_nominal(nominalRate), m_rate(static_cast<std::uint32_t>(std::lround(nominalRate))) {}

void CaptureRateController::reset() {
  m_smoothed = 0;
  m_primed = false;
  m_integral = 0;
  m_rate = static_cast<std::uint32_t>(std::lround(m_nominal));
}

std::uint32_t CaptureRateController::observe(double fillFrames, double seconds) {
  if (!(seconds > 0) || !std::isfinite(fillFrames)) return m_rate;
  if (!m_primed) {
    m_smoothed = fillFrames;
    m_primed = true;
  } else {
    const double weight = std::min(1.0, seconds / kSmoothingSeconds);
    m_smoothed += (fillFrames - m_smoothed) * weight;
  }
  const double error = m_smoothed - m_target;  // > 0: the ring fills, the capture runs fast
  const double limit = kMaxCorrection * m_nominal;
  // Integrate only while that does not push the output further into the bound.
  const double candidate = m_integral + error * seconds;
  const double unbounded = kProportional * error + kIntegral * candidate;
  if (std::fabs(unbounded) <= limit || std::fabs(kIntegral * candidate) < std::fabs(kIntegral * m_integral))
    m_integral = candidate;
  const double correction = std::clamp(kProportional * error + kIntegral * m_integral, -limit, limit);
  m_rate = static_cast<std::uint32_t>(std::lround(m_nominal - correction));
  return m_rate;
}
