/*
 * Turns survey counts into the figures shown, in integers throughout. A distribution is folded
 * into three groups, the groups give the score, and both ratios share one rounding helper, which
 * divides by a denominator its callers have already checked for zero.
 */
#include "cmd/report/score.h"

#include <cstdlib>

namespace report {

int64_t DivideRoundHalfAway(int64_t numerator, int64_t denominator) {
  // Adding half the denominator before a truncating division rounds to nearest: 100 / 8 gives (200
  // + 8) / 16 = 13, and -100 / 8 gives -13.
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

std::string FormatTenths(int64_t tenths) {
  const int64_t magnitude = std::llabs(tenths);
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

}  // namespace report
