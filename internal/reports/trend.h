// The trend of a product's score, the one statement nps-report and the dashboard both run, so
// the two always show the same points.
#pragma once

#include <string_view>

namespace reports {

// For db::WithTable. $1 tenant or NULL, $2 first day, $3 last day (YYYY-MM-DD, both included),
// $4 'week' or 'month'. One row for every week or month that overlaps the period, empty ones
// included, oldest first: its first day, then the valid finished answers with a score in it:
// promoters, passives, detractors.
inline constexpr std::string_view kTrendSql = R"sql(
WITH a AS (
  SELECT date_trunc($4::text, t.respondido_em) AS inicio,
         count(*) FILTER (WHERE t.nota >= 9) AS p,
         count(*) FILTER (WHERE t.nota BETWEEN 7 AND 8) AS n,
         count(*) FILTER (WHERE t.nota <= 6) AS d
  FROM {table} t
  WHERE t.valida AND ($1::text IS NULL OR t.inquilino_codigo = $1::text)
    AND t.status = 'respondido' AND t.nota IS NOT NULL
    AND t.respondido_em >= $2::date::timestamptz AND t.respondido_em < ($3::date + 1)::timestamptz
  GROUP BY 1),
b AS (
  SELECT generate_series(date_trunc($4::text, $2::date::timestamptz),
                         ($3::date + 1)::timestamptz - interval '1 microsecond',
                         ('1 ' || $4::text)::interval) AS inicio)
SELECT b.inicio::date::text, coalesce(a.p, 0), coalesce(a.n, 0), coalesce(a.d, 0)
FROM b LEFT JOIN a ON a.inicio = b.inicio
ORDER BY b.inicio)sql";

}  // namespace reports
