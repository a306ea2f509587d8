// What nps-report computes for one product and period, before any output format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/reports/score.h"

namespace report {

using reports::Counts;

// Figures over a period. Rows marked invalid (valida false) take part in none of them.
struct Totals {
  int64_t pedidos_criados = 0;      // requests created in the period
  int64_t pedidos_respondidos = 0;  // requests finished in the period, with a score or not
  Counts notas;                     // finished in the period with a score
};

enum class Granularity { kWeek, kMonth };

struct TrendPoint {
  std::string inicio;  // first day of the week (a Monday) or month, YYYY-MM-DD
  Counts notas;
};

struct TenantRow {
  std::string codigo;
  std::string nome;  // the name on the tenant's most recent request
  Totals totais;
};

struct Report {
  std::string produto;                   // normalised
  std::optional<std::string> inquilino;  // the one tenant reported on, or all
  std::string de;                        // first day, YYYY-MM-DD
  std::string ate;                       // last day, included
  Granularity por = Granularity::kWeek;
  Totals totais;
  std::array<int64_t, 10> distribuicao{};  // [k - 1]: answers with score k
  std::vector<TrendPoint> tendencia;       // every week or month of the period, oldest first
  // Only when asked for: by number of answers, most first, then by code.
  std::optional<std::vector<TenantRow>> inquilinos;
};

}  // namespace report
