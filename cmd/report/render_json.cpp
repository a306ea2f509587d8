/*
 * Writes a finished Report as one JSON object followed by a newline. RenderJson appends to a
 * single string, and the Member overloads supply keys, colons and the commas between members,
 * while braces, brackets and the commas between array elements are written by hand. AppendCounts
 * and AppendTotals add their members to whichever object is open, so the whole report, trend
 * points and tenants share the same key names.
 */
#include "cmd/report/render.h"
#include "internal/reports/score.h"
#include "platform/json/writer.h"

namespace report {

namespace {

using platform::json::AppendJson;

void Member(std::string& out, std::string_view key) {
  // The last character tells whether a member came before: after '{' no comma is needed, after a
  // finished value it is. The string must therefore never be empty, and each object must be opened
  // with '{' before its first member. The caller of this overload must append exactly one value
  // next.
  if (out.back() != '{') out.push_back(',');
  AppendJson(out, key);
  out.push_back(':');
}

template <class T>
void Member(std::string& out, std::string_view key, const T& value) {
  Member(out, key);
  AppendJson(out, value);
}

void AppendTenths(std::string& out, std::optional<int64_t> tenths) {
  // Written as a bare number, not a string: 875 tenths become 87.5. No rate at all becomes null.
  out += tenths ? reports::FormatTenths(*tenths) : "null";
}

void AppendCounts(std::string& out, const Counts& counts) {
  Member(out, "nps", reports::Nps(counts));
  Member(out, "respostas", counts.respostas());
  Member(out, "promotores", counts.promotores);
  Member(out, "neutros", counts.neutros);
  Member(out, "detratores", counts.detratores);
}

void AppendTotals(std::string& out, const Totals& totals) {
  AppendCounts(out, totals.notas);
  Member(out, "pedidos_criados", totals.pedidos_criados);
  Member(out, "pedidos_respondidos", totals.pedidos_respondidos);
  Member(out, "taxa_resposta");
  AppendTenths(out, reports::PercentTenths(totals.pedidos_respondidos, totals.pedidos_criados));
  Member(out, "intervalo");
  // The bounds are tenths too, written as a two-element array [low, high]; the key stays present
  // with null when there is no interval.
  if (auto interval = reports::NpsInterval(totals.notas)) {
    out += "[" + reports::FormatTenths(interval->low) + "," +
           reports::FormatTenths(interval->high) + "]";
  } else {
    out += "null";
  }
}

}  // namespace

std::string RenderJson(const Report& report) {
  std::string out = "{";
  Member(out, "produto", report.produto);
  Member(out, "inquilino", report.inquilino);
  Member(out, "periodo");
  out += "{";
  Member(out, "de", report.de);
  Member(out, "ate", report.ate);
  out += "}";
  // These values are fixed words of the JSON format, separate from the Portuguese ones
  // GranularityName gives the other renderers.
  Member(out, "por", report.por == Granularity::kMonth ? "month" : "week");
  AppendTotals(out, report.totais);

  Member(out, "distribuicao");
  out += "[";
  for (int score = 1; score <= 10; ++score) {
    if (score > 1) out += ",";
    out += "{";
    Member(out, "nota", score);
    Member(out, "respostas", report.distribuicao[score - 1]);
    out += "}";
  }
  out += "]";

  Member(out, "tendencia");
  out += "[";
  for (size_t i = 0; i < report.tendencia.size(); ++i) {
    if (i > 0) out += ",";
    out += "{";
    Member(out, "inicio", report.tendencia[i].inicio);
    AppendCounts(out, report.tendencia[i].notas);
    out += "}";
  }
  out += "]";

  // The key is left out when tenants were not asked for, whereas a requested but empty list gives
  // [].
  if (report.inquilinos) {
    Member(out, "inquilinos");
    out += "[";
    for (size_t i = 0; i < report.inquilinos->size(); ++i) {
      const TenantRow& tenant = (*report.inquilinos)[i];
      if (i > 0) out += ",";
      out += "{";
      Member(out, "inquilino_codigo", tenant.codigo);
      Member(out, "inquilino_nome", tenant.nome);
      AppendTotals(out, tenant.totais);
      out += "}";
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

}  // namespace report
