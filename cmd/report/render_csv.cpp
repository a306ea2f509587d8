/*
 * Builds the CSV report as one string in which four kinds of row share a single header of eleven
 * columns. The cell helpers put a comma before each value, so the callers write the leading cells
 * and pad whatever columns their kind of row lacks. A new column therefore means changing the
 * header, the helpers and the padding together.
 */
#include <string>

#include "cmd/report/render.h"
#include "internal/reports/score.h"

namespace report {

namespace {

constexpr std::string_view kHeader =
    "secao,rotulo,nome,respostas,promotores,neutros,detratores,nps,pedidos_criados,"
    "pedidos_respondidos,taxa_resposta\r\n";

// A missing value gives an empty cell, which cannot be mistaken for a real 0.
std::string Number(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : std::string();
}

void CountsCells(std::string& out, const Counts& counts) {
  out += "," + std::to_string(counts.respostas()) + "," + std::to_string(counts.promotores) + "," +
         std::to_string(counts.neutros) + "," + std::to_string(counts.detratores) + "," +
         Number(reports::Nps(counts));
}

void TotalsCells(std::string& out, const Totals& totals) {
  CountsCells(out, totals.notas);
  auto rate = reports::PercentTenths(totals.pedidos_respondidos, totals.pedidos_criados);
  out += "," + std::to_string(totals.pedidos_criados) + "," +
         std::to_string(totals.pedidos_respondidos) + "," +
         (rate ? reports::FormatTenths(*rate) : "");
}

}  // namespace

std::string RenderCsv(const Report& report) {
  std::string out(kHeader);
  out += "total," + report.de + "/" + report.ate + ",";
  TotalsCells(out, report.totais);
  out += "\r\n";
  for (int score = 1; score <= 10; ++score) {
    // Score 1 sits at index 0. Two commas skip the name and seven more fill the row: ten commas,
    // eleven cells.
    out += "nota," + std::to_string(score) + ",," + std::to_string(report.distribuicao[score - 1]) +
           ",,,,,,,\r\n";
  }
  for (const TrendPoint& point : report.tendencia) {
    out += "tendencia," + point.inicio + ",";
    CountsCells(out, point.notas);
    out += ",,,\r\n";
  }
  // Unset unless the report was asked for by tenant.
  if (report.inquilinos) {
    for (const TenantRow& tenant : *report.inquilinos) {
      out += "inquilino," + CsvCell(tenant.codigo) + "," + CsvCell(tenant.nome);
      TotalsCells(out, tenant.totais);
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace report
