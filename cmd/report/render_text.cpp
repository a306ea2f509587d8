/*
 * Lays out a finished Report as plain text for a terminal. RenderText appends the summary, the
 * distribution bars and the trend, then the tenants when the report has them, all to one string.
 * Tables are collected in full before being printed, because column widths depend on every row,
 * and widths are counted in code points so accented names still line up. GranularityName lives
 * outside the unnamed namespace because the HTML renderer calls it too.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/report/render.h"
#include "internal/reports/score.h"

namespace report {

namespace {

constexpr int64_t kBarWidth = 40;

// Stored text with control characters (escape sequences included) replaced by '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Newlines and tabs are replaced as well, so a stored name cannot split a table row. Bytes
    // from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

// Terminal columns of UTF-8 text, counted as one per code point.
size_t Width(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so "São" counts 3 although it
    // takes 4 bytes.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string OrDash(std::optional<int64_t> value) { return value ? std::to_string(*value) : "-"; }

std::string Rate(const Totals& totals) {
  auto tenths = reports::PercentTenths(totals.pedidos_respondidos, totals.pedidos_criados);
  return tenths ? reports::FormatTenths(*tenths) + "%" : "-";
}

// A table of cells; the first `left` columns are aligned left, the others right.
// REQUIRES: every row has as many cells as the first.
class Table {
 public:
  explicit Table(size_t left) : left_(left) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void AppendTo(std::string& out) const {
    if (rows_.empty()) return;
    // Sized from the first row, so a longer later row would write past the end of widths; this is
    // why rows must have equal lengths.
    std::vector<size_t> widths(rows_.front().size(), 0);
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    for (const auto& row : rows_) {
      std::string line = " ";
      for (size_t i = 0; i < row.size(); ++i) {
        // The subtraction is unsigned but cannot wrap, since widths[i] is the maximum of this same
        // Width over the column.
        const std::string pad(widths[i] - Width(row[i]), ' ');
        line += ' ';
        line += i < left_ ? row[i] + pad : pad + row[i];
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }

 private:
  size_t left_;
  std::vector<std::vector<std::string>> rows_;
};

void AppendSummary(std::string& out, const Report& report) {
  const Counts& notas = report.totais.notas;
  out += "NPS de " + report.produto + ", " +
         (report.inquilino ? "inquilino " + Printable(*report.inquilino) : "todos os inquilinos") +
         ", de " + report.de + " a " + report.ate + "\n\n";
  Table table(1);
  table.Add({"NPS", OrDash(reports::Nps(notas))});
  table.Add({"respostas", std::to_string(notas.respostas())});
  table.Add({"  promotores (9-10)", std::to_string(notas.promotores)});
  table.Add({"  neutros (7-8)", std::to_string(notas.neutros)});
  table.Add({"  detratores (1-6)", std::to_string(notas.detratores)});
  table.Add({"pedidos criados", std::to_string(report.totais.pedidos_criados)});
  table.Add({"pedidos respondidos", std::to_string(report.totais.pedidos_respondidos)});
  table.Add({"taxa de resposta", Rate(report.totais)});
  table.AppendTo(out);
}

void AppendDistribution(std::string& out, const Report& report) {
  out += "\ndistribuicao\n";
  // Can be 0 when there are no answers; the n == 0 test below then skips the division for every
  // score.
  const int64_t most = *std::max_element(report.distribuicao.begin(), report.distribuicao.end());
  for (int score = 1; score <= 10; ++score) {
    const int64_t n = report.distribuicao[score - 1];
    // At least one mark for any answer, so a rare score never looks absent.
    const int64_t marks = n == 0 ? 0 : std::max<int64_t>(1, n * kBarWidth / most);
    std::string label = std::to_string(score);
    // Labels are padded to 4 columns and bars to kBarWidth, so the counts after them start in the
    // same column.
    out += std::string(4 - label.size(), ' ') + label + " | " + std::string(marks, '#') +
           std::string(kBarWidth - marks, ' ') + " " + std::to_string(n) + "\n";
  }
}

void AppendTrend(std::string& out, const Report& report) {
  out += std::string("\ntendencia por ") + std::string(GranularityName(report.por)) + "\n";
  Table table(1);
  // The headings are an ordinary first row, so they take part in the column widths and set the
  // cell count that later rows must match.
  table.Add({"inicio", "respostas", "promotores", "neutros", "detratores", "NPS"});
  for (const TrendPoint& point : report.tendencia) {
    const Counts& c = point.notas;
    table.Add({point.inicio, std::to_string(c.respostas()), std::to_string(c.promotores),
               std::to_string(c.neutros), std::to_string(c.detratores), OrDash(reports::Nps(c))});
  }
  table.AppendTo(out);
}

void AppendTenants(std::string& out, const std::vector<TenantRow>& tenants) {
  out += "\npor inquilino\n";
  // Two left-aligned columns here, code and name; the figures after them align right.
  Table table(2);
  table.Add({"inquilino", "nome", "respostas", "promotores", "neutros", "detratores", "NPS",
             "criados", "respondidos", "taxa"});
  for (const TenantRow& tenant : tenants) {
    const Counts& c = tenant.totais.notas;
    table.Add({Printable(tenant.codigo), Printable(tenant.nome), std::to_string(c.respostas()),
               std::to_string(c.promotores), std::to_string(c.neutros),
               std::to_string(c.detratores), OrDash(reports::Nps(c)),
               std::to_string(tenant.totais.pedidos_criados),
               std::to_string(tenant.totais.pedidos_respondidos), Rate(tenant.totais)});
  }
  table.AppendTo(out);
}

}  // namespace

std::string_view GranularityName(Granularity por) {
  return por == Granularity::kMonth ? "mes" : "semana";
}

std::string RenderText(const Report& report) {
  std::string out;
  AppendSummary(out, report);
  AppendDistribution(out, report);
  AppendTrend(out, report);
  // Absent tenants print no section, while an empty list still prints the heading and the column
  // titles.
  if (report.inquilinos) AppendTenants(out, *report.inquilinos);
  return out;
}

}  // namespace report
