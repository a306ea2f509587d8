// The arithmetic of the score, one implementation for every reader of the answers (nps-report
// and the results dashboard): exact in integers from the counts to the whole numbers shown; only
// the interval, which needs a square root, goes through floating point, and then once.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace reports {

// Answers by group on the 1-10 scale: promoters 9-10, passives 7-8, detractors 1-6.
struct Counts {
  int64_t promotores = 0;
  int64_t neutros = 0;
  int64_t detratores = 0;
  int64_t respostas() const { return promotores + neutros + detratores; }
};

// numerator / denominator rounded to the nearest integer, halves away from zero.
// REQUIRES: denominator > 0 and |numerator| small enough to double without overflow.
int64_t DivideRoundHalfAway(int64_t numerator, int64_t denominator);

// % promoters - % detractors, rounded to a whole number; nullopt when there is no answer.
std::optional<int64_t> Nps(const Counts& counts);

// 100 * part / whole in tenths of a percent (875 for 87.5 %); nullopt when whole is 0.
std::optional<int64_t> PercentTenths(int64_t part, int64_t whole);

// The 95 % confidence interval of the score, in tenths of a point, [low, high] clamped to
// [-1000, 1000]: the score as the difference of two proportions of one sample, p - d, whose
// standard error is sqrt((p + d - (p - d)^2) / n), times 1.96 on each side of the unrounded score.
// nullopt when there is no answer.
struct IntervalTenths {
  int64_t low = 0;
  int64_t high = 0;
};
std::optional<IntervalTenths> NpsInterval(const Counts& counts);

// Tenths as a decimal with one digit after the point: 875 -> "87.5", -5 -> "-0.5".
std::string FormatTenths(int64_t tenths);

// The groups of a distribution (index k - 1 holds the answers with score k).
Counts CountsOfDistribution(const std::array<int64_t, 10>& distribution);

}  // namespace reports
