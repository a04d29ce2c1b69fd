/*
 * Turns a curve of x, y byte pairs into a small table sampled at even x steps. The anchors are
 * clamped, sorted and made non-decreasing, then joined by a cubic whose slopes are limited so that
 * it does not overshoot between anchors.
 */
#include "veltrix/kivo_v2_se_gen2/anchor_lut.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veltrix::kivo_v2_se_gen2 {

std::vector<std::uint8_t> BuildAnchorLut(ByteSpan curve) {
  if (curve.size() < 2) return {};
  std::vector<std::pair<double, double>> raw;
  for (std::size_t i = 0; i + 1 < curve.size(); i += 2) {
    // Keeping x within 1 to 199 leaves the fixed end points at 0 and 200 to themselves. An odd
    // last byte is dropped by the loop condition.
    raw.emplace_back(std::clamp<double>(curve[i], 1, 199), std::clamp<double>(curve[i + 1], 0, 200));
  }
  // Stable, so that of several anchors with the same x the first in the input wins below.
  std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<double> xs{0}, ys{0};
  for (const auto& [x, y] : raw) {
    // Skipping equal x keeps every segment width above zero, which the divisions below need.
    if (x <= xs.back()) continue;
    xs.push_back(x);
    // For 150,60,50,80 the sorted y values 80, 60 become 80, 80.
    ys.push_back(std::max(y, ys.back()));
  }
  xs.push_back(200);
  ys.push_back(std::max(200.0, ys.back()));

  const std::size_t n = xs.size();
  std::vector<double> d(n - 1), m(n);
  for (std::size_t i = 0; i + 1 < n; ++i) d[i] = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    m[i] = (d[i - 1] * d[i] <= 0) ? 0.0 : (d[i - 1] + d[i]) / 2;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (d[i] == 0) {
      m[i] = 0;
      m[i + 1] = 0;
      continue;
    }
    const double a = m[i] / d[i];
    const double b = m[i + 1] / d[i];
    const double s = a * a + b * b;
    // For 25,190,100,200 the second segment has slope 0.133 and a start tangent of 3.867, so a is
    // 29 and s is 841; scaling brings the tangent down to 0.4.
    if (s > 9) {
      const double t = 3 / std::sqrt(s);
      m[i] = t * a * d[i];
      m[i + 1] = t * b * d[i];
    }
  }

  std::vector<std::uint8_t> lut(kAnchorLutSize);
  std::size_t seg = 0;
  for (std::size_t xi = 0; xi < kAnchorLutSize; ++xi) {
    const double x = static_cast<double>(xi) * kAnchorLutStep;
    while (seg + 2 < n && x > xs[seg + 1]) ++seg;
    const double h = xs[seg + 1] - xs[seg];
    const double t = (x - xs[seg]) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y = (2 * t3 - 3 * t2 + 1) * ys[seg] + (t3 - 2 * t2 + t) * h * m[seg] +
                     (-2 * t3 + 3 * t2) * ys[seg + 1] + (t3 - t2) * h * m[seg + 1];
    lut[xi] = static_cast<std::uint8_t>(std::lround(std::clamp(y, 0.0, 200.0)));
  }
  return lut;
}

}  // namespace veltrix::kivo_v2_se_gen2
