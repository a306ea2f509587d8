/*
 * Integer ratios share DivideRoundHalfAway, so scores and percentages round alike; the interval
 * works from the unrounded proportions.
 */
#include "internal/reports/score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace reports {

int64_t DivideRoundHalfAway(int64_t numerator, int64_t denominator) {
  // Adds half a denominator, with both sides doubled to stay in integers: -5 / 2 gives (10 + 2) /
  // 4 = 3, then -3.
  const int64_t magnitude = (2 * std::llabs(numerator) + denominator) / (2 * denominator);
  return numerator < 0 ? -magnitude : magnitude;
}

std::optional<int64_t> Nps(const Counts& counts) {
  const int64_t answers = counts.respostas();
  if (answers == 0) return std::nullopt;
  return DivideRoundHalfAway(100 * (counts.promotores - counts.detratores), answers);
}

std::optional<int64_t> PercentTenths(int64_t part, int64_t whole) {
  if (whole == 0) return std::nullopt;
  return DivideRoundHalfAway(1000 * part, whole);
}

std::optional<IntervalTenths> NpsInterval(const Counts& counts) {
  constexpr double kZ95 = 1.96;
  const int64_t answers = counts.respostas();
  if (answers == 0) return std::nullopt;
  const double n = static_cast<double>(answers);
  const double p = static_cast<double>(counts.promotores) / n;
  const double d = static_cast<double>(counts.detratores) / n;
  const double score = p - d;
  // When all answers fall in one group the variance is 0, and floating-point error must not push
  // it below, where sqrt gives NaN.
  const double standard_error = std::sqrt(std::max(0.0, (p + d - score * score) / n));
  auto tenths = [](double fraction) {
    // With 9 promoters and 1 passive the upper end comes to about 1086 and is cut to 1000.
    return std::clamp<int64_t>(std::llround(fraction * 1000.0), -1000, 1000);
  };
  return IntervalTenths{tenths(score - kZ95 * standard_error),
                        tenths(score + kZ95 * standard_error)};
}

std::string FormatTenths(int64_t tenths) {
  const int64_t magnitude = std::llabs(tenths);
  // The sign is written separately because -5 / 10 is 0 and would lose it.
  std::string text = tenths < 0 ? "-" : "";
  text += std::to_string(magnitude / 10);
  text += '.';
  text += std::to_string(magnitude % 10);
  return text;
}

Counts CountsOfDistribution(const std::array<int64_t, 10>& distribution) {
  Counts counts;
  for (int score = 1; score <= 10; ++score) {
    const int64_t n = distribution[score - 1];
    if (score >= 9) {
      counts.promotores += n;
    } else if (score >= 7) {
      counts.neutros += n;
    } else {
      counts.detratores += n;
    }
  }
  return counts;
}

}  // namespace reports
