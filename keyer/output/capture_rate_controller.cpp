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
  const double wanted = m_nominal - correction;
  long rate = std::lround(wanted);
  // Never the nominal rate itself: the server's resampler held at a 1:1 ratio
  // breaks a tone now and then (measured: a click of 5 % of the tone's level
  // every 10 to 20 s), at any other ratio it does not. The step to the next
  // whole rate is 21 ppm, which the integral takes up.
  const long nominal = std::lround(m_nominal);
  if (rate == nominal) rate = wanted >= m_nominal ? nominal + 1 : nominal - 1;
  m_rate = static_cast<std::uint32_t>(rate);
  return m_rate;
}
