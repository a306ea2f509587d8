// The dashboard's filters, read from the query string so that a link shows the same view to
// whoever holds a key for it. Every failure is a message fit for the page (Portuguese), never a
// reason to fail the request.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace painel {

// application/x-www-form-urlencoded pairs ("+" is a space); the first of a repeated name wins.
// Fails on a malformed escape.
platform::Result<std::map<std::string, std::string, std::less<>>> ParseForm(std::string_view text);

enum class Categoria { kPromotor, kNeutro, kDetrator };

struct Periodo {
  std::string de;       // first day, YYYY-MM-DD, included
  std::string ate;      // last day, included
  bool mensal = false;  // the trend by month (periods over 120 days) or by week
};

struct Filtro {
  // Exactly one of: a preset (periodo=7d|30d|90d|365d|tudo, default 30d: `dias`, 0 for tudo),
  // or the days the reader chose (de, ate).
  int dias = 30;
  std::optional<std::string> de, ate;
  std::optional<std::string> inquilino;
  std::optional<Categoria> categoria;
  std::optional<int> nota;
  std::optional<std::string> texto;   // q: searched in the justification, case-insensitively
  std::optional<std::string> cursor;  // depois: where the page starts
  std::string ordem = "respostas";    // the tenants table's column
  int pagina = 1;                     // the tenants table's page (kInquilinosPorPagina a page)
};

inline constexpr int kInquilinosPorPagina = 100;

// Reads the filters of a query string. Fails with the message to show.
platform::Result<Filtro> ParseFiltro(std::string_view raw_query);

// The period a filter asks for, given the database's current date and, for "tudo", the day of
// the product's first request (nullopt: none yet, which makes it today).
Periodo ResolvePeriodo(const Filtro& filtro, std::chrono::year_month_day hoje,
                       std::optional<std::chrono::year_month_day> primeiro);

// The filter as a query string (without "?"), escaped, for links: what ParseFiltro reads back.
// `with_cursor` and `with_ordem` pick what the link keeps beyond the filters themselves
// (`with_ordem` keeps the tenants' order and page).
std::string FiltroQuery(const Filtro& filtro, bool with_cursor = false, bool with_ordem = false);

std::string_view CategoriaName(Categoria categoria);  // promotor, neutro, detrator

// Percent-encodes `text` for a query component.
std::string EscapeQuery(std::string_view text);

}  // namespace painel
