// How a summary's period splits between the summary tables and live reads: whole calendar
// months that are summarised come from the tables, every other day (the partial months at the
// ends, the current month, a month not summarised yet or marked stale) from the product table.
// Also the trend's points as days, so that figures from both sources add up point by point.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/painel/filters.h"

namespace painel {

// Days read live, both included (YYYY-MM-DD).
struct Trecho {
  std::string de, ate;
  friend bool operator==(const Trecho&, const Trecho&) = default;
};

struct Cobertura {
  std::vector<std::string> meses;  // first days of the summarised months used, oldest first
  std::vector<Trecho> trechos;     // the rest of the period, oldest first
};

// Splits `periodo`. A month of `prontos` (first days of months whose summary is ready) is used
// when it lies whole inside the period and ended before `hoje` (a month still running is always
// read live, so a new answer counts at once).
Cobertura Cobrir(const Periodo& periodo, const std::set<std::string>& prontos,
                 std::chrono::year_month_day hoje);

// The first day of every point of the trend of `periodo`, oldest first: every week (from
// Monday) or month that overlaps it, as reports::kTrendSql yields them.
std::vector<std::string> InicioDosPontos(const Periodo& periodo);

// The first day of the point (week from Monday, or month) that `dia` (YYYY-MM-DD) falls in.
// REQUIRES: `dia` is a valid date.
std::string InicioDoPonto(std::string_view dia, bool mensal);

}  // namespace painel
