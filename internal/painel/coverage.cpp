/*
 * Divides a period into summarised months and live stretches, and lists the trend's points. Dates
 * arrive and leave as text, with the calendar arithmetic done on sys_days in between. Cobrir walks
 * the months in order, closing the open live stretch whenever it takes a month from the summaries.
 */
#include "internal/painel/coverage.h"

#include "internal/reports/date.h"

namespace painel {
namespace {

using std::chrono::days;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Dereferences the result unchecked, so the text must already be a valid date.
year_month_day Date(std::string_view text) { return *reports::ParseDate(text); }

year_month_day FirstOfMonth(year_month_day day) { return day.year() / day.month() / 1; }

// A Wednesday encodes as 3, so 2 days come off; a Monday stays as it is.
year_month_day Monday(year_month_day day) {
  const sys_days at(day);
  const std::chrono::weekday weekday(at);
  // iso_encoding: Monday 1 .. Sunday 7.
  return year_month_day(at - days(weekday.iso_encoding() - 1));
}

}  // namespace

Cobertura Cobrir(const Periodo& periodo, const std::set<std::string>& prontos,
                 year_month_day hoje) {
  Cobertura out;
  const sys_days first(Date(periodo.de)), last(Date(periodo.ate));
  sys_days live_from = first;  // start of the live days not yet closed by a month
  // `before` is the first day after the stretch; adjacent summarised months leave nothing between
  // them and add no stretch.
  auto close_live = [&](sys_days before) {
    if (live_from < before) {
      out.trechos.push_back({reports::FormatDate(year_month_day(live_from)),
                             reports::FormatDate(year_month_day(before - days(1)))});
    }
  };
  for (year_month_day month = FirstOfMonth(year_month_day(first)); sys_days(month) <= last;
       month += months(1)) {
    const sys_days start(month), next(month + months(1));
    const std::string name = reports::FormatDate(month);
    const bool whole = start >= first && next - days(1) <= last;
    // For 15 January to 31 March, read in April with February and March ready, January is not
    // whole and stays live as 15 to 31 January.
    if (!whole || next > sys_days(hoje) || !prontos.contains(name)) continue;
    close_live(start);
    out.meses.push_back(name);
    live_from = next;
  }
  close_live(last + days(1));
  return out;
}

std::vector<std::string> InicioDosPontos(const Periodo& periodo) {
  std::vector<std::string> out;
  const sys_days last(Date(periodo.ate));
  const year_month_day first = Date(periodo.de);
  if (periodo.mensal) {
    for (year_month_day month = FirstOfMonth(first); sys_days(month) <= last; month += months(1)) {
      out.push_back(reports::FormatDate(month));
    }
  } else {
    // The first point may precede the period, since it is the Monday of the week holding its first
    // day.
    for (sys_days week(Monday(first)); week <= last; week += days(7)) {
      out.push_back(reports::FormatDate(year_month_day(week)));
    }
  }
  return out;
}

std::string InicioDoPonto(std::string_view dia, bool mensal) {
  const year_month_day day = Date(dia);
  return reports::FormatDate(mensal ? FirstOfMonth(day) : Monday(day));
}

}  // namespace painel
