/*
 * Builds one self-contained HTML page from a finished Report. RenderHtml writes the head and
 * headings, then passes the same output string to the Append functions, so the order of calls is
 * the order of sections on the page. Charts are inline SVG with integer coordinates, scaled to the
 * plot area left inside the fixed margins. Text taken from the report goes through EscapeHtml
 * before it is joined to markup, while numbers come from Num, OrDash or Rate. The report itself is
 * only read.
 */
#include <algorithm>
#include <string>

#include "cmd/report/render.h"
#include "internal/reports/score.h"

namespace report {

namespace {

// Chart geometry, in SVG user units.
constexpr int kWidth = 720;
constexpr int kHeight = 260;
constexpr int kLeft = 48;
constexpr int kRight = 16;
constexpr int kTop = 16;
constexpr int kBottom = 48;
// The plot area is what the margins leave: 720 - 48 - 16 = 656 wide and 260 - 16 - 48 = 196 high.
// The left margin holds the NPS scale and the bottom one the labels under the axis, so shrinking
// either can cut off text.
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kPlotHeight = kHeight - kTop - kBottom;

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:2rem;color:#222}"
    "table{border-collapse:collapse;margin:1rem 0}"
    "th,td{padding:.25rem .75rem;border-bottom:1px solid #ddd;text-align:right}"
    "th:first-child,td:first-child,.txt{text-align:left}"
    ".nps{font-size:3rem;font-weight:700}"
    "svg text{font-size:12px;fill:#444}";

std::string Num(int64_t n) { return std::to_string(n); }

// A missing value becomes "-", which keeps "no answers" apart from a real NPS of 0.
std::string OrDash(std::optional<int64_t> value) { return value ? Num(*value) : "-"; }

std::string Rate(const Totals& totals) {
  auto tenths = reports::PercentTenths(totals.pedidos_respondidos, totals.pedidos_criados);
  return tenths ? reports::FormatTenths(*tenths) + "%" : "-";
}

// The thresholds must match the groups named in the summary rows: 9-10 promotores, 7-8 neutros,
// 1-6 detratores.
const char* GroupColor(int score) {
  if (score >= 9) return "#2e7d32";
  if (score >= 7) return "#f9a825";
  return "#c62828";
}

// y of an NPS value (-100..100) in the trend chart.
int NpsY(int64_t nps) { return kTop + static_cast<int>((100 - nps) * kPlotHeight / 200); }

// Places periods from left to right in equal slots and joins neighbouring periods that have
// answers. The period name comes from GranularityName, which the text renderer defines.
void AppendTrendChart(std::string& out, const Report& report) {
  out += "<h2>Tendencia por " + std::string(GranularityName(report.por)) + "</h2>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Num(kWidth) +
         "\" height=\"" + Num(kHeight) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
         "\"><title>NPS por " + std::string(GranularityName(report.por)) + "</title>\n";
  // Gridlines go through the same NpsY as the data, so both share one scale: 100 lands on y 16, 0
  // on 114 and -100 on 212.
  for (int nps : {100, 50, 0, -50, -100}) {
    const std::string y = Num(NpsY(nps));
    out += "<line x1=\"" + Num(kLeft) + "\" x2=\"" + Num(kWidth - kRight) + "\" y1=\"" + y +
           "\" y2=\"" + y + "\" stroke=\"" + (nps == 0 ? "#999" : "#eee") + "\"/>";
    out += "<text x=\"" + Num(kLeft - 6) + "\" y=\"" + Num(NpsY(nps) + 4) +
           "\" text-anchor=\"end\">" + Num(nps) + "</text>\n";
  }
  const size_t n = report.tendencia.size();
  // The guard avoids dividing by zero when the trend is empty; the chart then shows only its grid.
  // With 12 periods a slot is 656 / 12 = 54 units, and the first point sits at its middle, x = 48
  // + 27 = 75.
  const int step = n == 0 ? 0 : kPlotWidth / static_cast<int>(n);
  // Holds the coordinates of the current unbroken run only. It is written out and emptied at each
  // period without answers, and the last run is written after the loop.
  std::string points;
  for (size_t i = 0; i < n; ++i) {
    const TrendPoint& point = report.tendencia[i];
    const int x = kLeft + step * static_cast<int>(i) + step / 2;
    const std::string label = EscapeHtml(point.inicio);
    // Keeps the axis to at most 16 labels by rounding n / 16 up to get the interval: 52 periods
    // give (52 + 15) / 16 = 4, so every fourth is labelled, 13 in all. substr(5) cuts the year
    // from YYYY-MM-DD and throws if the text is shorter than five characters.
    if (n <= 16 || i % ((n + 15) / 16) == 0) {
      out += "<text x=\"" + Num(x) + "\" y=\"" + Num(kHeight - kBottom + 16) +
             "\" text-anchor=\"middle\">" + label.substr(5) + "</text>";
    }
    auto nps = reports::Nps(point.notas);
    if (!nps) {
      // A period without answers breaks the line instead of pulling it to zero.
      if (!points.empty())
        out += "<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"2\" points=\"" + points +
               "\"/>";
      points.clear();
      continue;
    }
    const int y = NpsY(*nps);
    points += Num(x) + "," + Num(y) + " ";
    // The circle keeps a period visible when both its neighbours lack answers, since a polyline of
    // one point draws no line. Its title gives the exact figures on hover.
    out += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(y) + "\" r=\"4\" fill=\"#1565c0\"><title>" +
           label + ": NPS " + Num(*nps) + ", " + Num(point.notas.respostas()) +
           " respostas</title></circle>\n";
  }
  // Without this the run that reaches the last period would never be drawn, because the loop
  // writes a run only when it meets a gap.
  if (!points.empty()) {
    out +=
        "<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"2\" points=\"" + points + "\"/>";
  }
  out += "</svg>\n";
}

void AppendDistributionChart(std::string& out, const Report& report) {
  out += "<h2>Distribuicao das notas</h2>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Num(kWidth) +
         "\" height=\"" + Num(kHeight) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
         "\"><title>Respostas por nota</title>\n";
  // The floor of 1 keeps the height division valid when no score has any answers.
  const int64_t most = std::max<int64_t>(
      1, *std::max_element(report.distribuicao.begin(), report.distribuicao.end()));
  const int slot = kPlotWidth / 10;
  for (int score = 1; score <= 10; ++score) {
    const int64_t count = report.distribuicao[score - 1];
    // The tallest bar fills the plot and the others scale to it, rounded down: 5 answers against a
    // maximum of 20 give 5 * 196 / 20 = 49. A very small share can round to height 0, but its
    // count is still printed above.
    const int height = static_cast<int>(count * kPlotHeight / most);
    const int x = kLeft + slot * (score - 1);
    // SVG y grows downwards, so a bar starts at the baseline minus its height: 16 + 196 - 49 =
    // 163.
    const int y = kTop + kPlotHeight - height;
    out += "<rect x=\"" + Num(x + 4) + "\" y=\"" + Num(y) + "\" width=\"" + Num(slot - 8) +
           "\" height=\"" + Num(height) + "\" fill=\"" + GroupColor(score) + "\"><title>nota " +
           Num(score) + ": " + Num(count) + "</title></rect>";
    out += "<text x=\"" + Num(x + slot / 2) + "\" y=\"" + Num(kHeight - kBottom + 16) +
           "\" text-anchor=\"middle\">" + Num(score) + "</text>";
    out += "<text x=\"" + Num(x + slot / 2) + "\" y=\"" + Num(y - 4) +
           "\" text-anchor=\"middle\">" + Num(count) + "</text>\n";
  }
  out += "</svg>\n";
}

void AppendSummary(std::string& out, const Report& report) {
  const Totals& t = report.totais;
  out += "<p class=\"nps\">NPS " + OrDash(reports::Nps(t.notas)) + "</p>\n<table>\n";
  // Neither argument is escaped here. Current callers pass fixed labels and formatted numbers;
  // stored text would have to go through EscapeHtml first.
  auto row = [&](std::string_view label, const std::string& value) {
    out += "<tr><td>" + std::string(label) + "</td><td>" + value + "</td></tr>\n";
  };
  row("respostas", Num(t.notas.respostas()));
  row("promotores (9-10)", Num(t.notas.promotores));
  row("neutros (7-8)", Num(t.notas.neutros));
  row("detratores (1-6)", Num(t.notas.detratores));
  row("pedidos criados", Num(t.pedidos_criados));
  row("pedidos respondidos", Num(t.pedidos_respondidos));
  row("taxa de resposta", Rate(t));
  out += "</table>\n";
}

void AppendTenants(std::string& out, const std::vector<TenantRow>& tenants) {
  out +=
      "<h2>Por inquilino</h2>\n<table>\n<tr><th>inquilino</th><th class=\"txt\">nome</th>"
      "<th>respostas</th><th>promotores</th><th>neutros</th><th>detratores</th><th>NPS</th>"
      "<th>criados</th><th>respondidos</th><th>taxa</th></tr>\n";
  for (const TenantRow& tenant : tenants) {
    const Counts& c = tenant.totais.notas;
    out += "<tr><td>" + EscapeHtml(tenant.codigo) + "</td><td class=\"txt\">" +
           EscapeHtml(tenant.nome) + "</td><td>" + Num(c.respostas()) + "</td><td>" +
           Num(c.promotores) + "</td><td>" + Num(c.neutros) + "</td><td>" + Num(c.detratores) +
           "</td><td>" + OrDash(reports::Nps(c)) + "</td><td>" +
           Num(tenant.totais.pedidos_criados) + "</td><td>" +
           Num(tenant.totais.pedidos_respondidos) + "</td><td>" + Rate(tenant.totais) +
           "</td></tr>\n";
  }
  out += "</table>\n";
}

}  // namespace

std::string RenderHtml(const Report& report) {
  // Escaped once here, then used in both the title and the heading; escaping it again there would
  // show entities as text.
  const std::string subject =
      EscapeHtml(report.produto) +
      (report.inquilino ? ", inquilino " + EscapeHtml(*report.inquilino) : ", todos os inquilinos");
  const std::string period = EscapeHtml(report.de) + " a " + EscapeHtml(report.ate);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing outside the page may load, whatever a value might smuggle in.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<title>NPS " +
      subject + "</title>\n<style>" + std::string(kStyle) +
      "</style>\n</head>\n<body>\n<h1>NPS de " + subject + "</h1>\n<p>" + period + "</p>\n";
  AppendSummary(out, report);
  AppendTrendChart(out, report);
  AppendDistributionChart(out, report);
  if (report.inquilinos) AppendTenants(out, *report.inquilinos);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace report
