// What the dashboard's pages and twins show, built from the queries' results: the template data
// of each page (every number already written as Brazilians write it, the charts' geometry
// already worked out, so templates only place text) and the JSON twins.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/painel/filters.h"
#include "internal/painel/queries.h"
#include "platform/tmpl/value.h"

namespace painel {

// Fewer answers than this make a figure uncertain: flagged in the tenants table, drawn hollow
// on the trend.
inline constexpr int64_t kPoucasRespostas = 30;

struct ProdutoNaLista {
  std::string produto;
  reports::Counts ultimos30;
};

platform::tmpl::Value ListaView(std::string_view leitor,
                                const std::vector<ProdutoNaLista>& produtos);

platform::tmpl::Value ProdutoView(std::string_view leitor, std::string_view produto,
                                  const Filtro& filtro, const Resumo& resumo);

platform::tmpl::Value RespostasView(std::string_view leitor, std::string_view produto,
                                    const Filtro& filtro, const PaginaRespostas& pagina);

// A page that shows only a message (an invalid filter, a product not found).
platform::tmpl::Value AvisoView(std::string_view leitor, std::string_view titulo,
                                std::string_view mensagem);

platform::tmpl::Value EntrarView(std::string_view erro, std::string_view volta);

// The twins. Scores are integers, interval and rate decimals with one digit, as in nps-report.
std::string ResumoJson(std::string_view produto, const Filtro& filtro, const Resumo& resumo);
std::string RespostasJson(std::string_view produto, const PaginaRespostas& pagina);

// The CSV export: the header row, then one row per answer (CRLF line ends, formulas defused).
std::string_view CsvHeader();
void AppendCsvRow(std::string& out, const Resposta& resposta);

}  // namespace painel
