#pragma once

// Measures of one channel of 16-bit sound: its level, and the frequency of a
// tone in it from the spacing of its rising zero crossings.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// Every `stride`-th sample from `first`: one channel of interleaved frames.
inline std::vector<double> channel(const std::vector<std::int16_t>& interleaved, std::size_t stride, std::size_t first) {
  std::vector<double> out;
  for (std::size_t i = first; i < interleaved.size(); i += stride) out.push_back(interleaved[i]);
  return out;
}

inline double rmsOf(const std::vector<double>& x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (double v : x) sum += v * v;
  return std::sqrt(sum / x.size());
}

inline double peakOf(const std::vector<double>& x) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// The tone's frequency in Hz; 0 when fewer than two rising crossings.
inline double toneFrequency(const std::vector<double>& x, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

inline double decibels(double ratio) { return 20 * std::log10(ratio); }

}  // namespace testsupport
