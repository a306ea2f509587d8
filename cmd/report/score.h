// The arithmetic of the score, exact in integers: no floating point between the counts and the
// whole numbers shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/report/report.h"

namespace report {

// numerator / denominator rounded to the nearest integer, halves away from zero.
// REQUIRES: denominator > 0 and |numerator| small enough to double without overflow.
int64_t DivideRoundHalfAway(int64_t numerator, int64_t denominator);

// % promoters - % detractors, rounded to a whole number; nullopt when there is no answer.
std::optional<int64_t> Nps(const Counts& counts);

// 100 * part / whole in tenths of a percent (875 for 87.5 %); nullopt when whole is 0.
std::optional<int64_t> PercentTenths(int64_t part, int64_t whole);

// Tenths as a decimal with one digit after the point: 875 -> "87.5", -5 -> "-0.5".
std::string FormatTenths(int64_t tenths);

// The groups of a distribution (index k - 1 holds the answers with score k).
Counts CountsOfDistribution(const std::array<int64_t, 10>& distribution);

}  // namespace report
