/*
 * Turns query results into what the dashboard serves: nested template values for the pages, JSON
 * text and CSV rows. On the page side a set of counts passes through CountsView, whose map the
 * callers extend with their own keys; JsonCounts does the same job inside an open JSON object. The
 * product and answers pages then add the period, the filter and links, and a link that changes the
 * selection is made by altering a copy of Filtro and handing it to FiltroQuery. JSON is appended
 * piece by piece to one string, so the order of the calls is the order of the output.
 */
#include "internal/painel/views.h"

#include <algorithm>
#include <cmath>

#include "internal/painel/format.h"
#include "internal/reports/csv.h"
#include "platform/json/writer.h"
#include "platform/text/utc_time.h"

namespace painel {
namespace {

using platform::tmpl::Value;
using platform::tmpl::ValueMap;

// The trend chart's drawing area, in the SVG's own units.
constexpr double kChartLeft = 44, kChartRight = 612, kChartTop = 12, kChartBottom = 212;
// The distribution's bars.
constexpr double kBarsHeight = 140, kBarWidth = 30, kBarGap = 10;

// One decimal is the precision of the chart coordinates. This is SVG syntax, not text for a
// reader, so it goes through printf instead of FormatDecimo.
std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Tests from the top down, so 9 and 10 stop at the first branch, 7 and 8 at the second, and
// whatever is lower falls through. The limits must match those of reports::CountsOfDistribution,
// or labels and totals would disagree. The view points at a literal and stays valid after the
// call.
std::string_view CategoriaDe(int64_t nota) {
  return nota >= 9 ? "promotor" : nota >= 7 ? "neutro" : "detrator";
}

// The interval comes in tenths and is joined as "low a high"; without answers there is none and
// the text is empty. The three percentages are rounded separately, so they may not add up to
// exactly 100: three equal groups give 333 tenths each.
ValueMap CountsView(const reports::Counts& c) {
  auto interval = reports::NpsInterval(c);
  ValueMap m;
  m["NPS"] = FormatNps(reports::Nps(c));
  m["Intervalo"] =
      interval ? FormatDecimo(interval->low) + " a " + FormatDecimo(interval->high) : std::string();
  m["Respostas"] = FormatInteiro(c.respostas());
  m["Promotores"] = FormatInteiro(c.promotores);
  m["Neutros"] = FormatInteiro(c.neutros);
  m["Detratores"] = FormatInteiro(c.detratores);
  m["PctPromotores"] = FormatPercentual(reports::PercentTenths(c.promotores, c.respostas()));
  m["PctNeutros"] = FormatPercentual(reports::PercentTenths(c.neutros, c.respostas()));
  m["PctDetratores"] = FormatPercentual(reports::PercentTenths(c.detratores, c.respostas()));
  // The two flags exclude each other: 0 answers set only Vazio, 1 to 29 set only Poucas, and from
  // 30 on neither is set.
  m["Poucas"] = c.respostas() > 0 && c.respostas() < kPoucasRespostas;
  m["Vazio"] = c.respostas() == 0;
  return m;
}

// SVG y grows downwards, so the score is subtracted from 100 before scaling: 100 lands on 12, 0 on
// 112 and -100 on 212, while 50 gives 12 + 50 / 200 * 200 = 62.
double ChartY(int64_t nps) {
  return kChartTop + (100.0 - static_cast<double>(nps)) / 200.0 * (kChartBottom - kChartTop);
}

// Builds the trend's points and the path that joins them. A period without answers keeps its place
// on the x axis but gets no Y and adds nothing to the path, so the line runs straight from the
// previous scored point to the next. The label step is n / 8 rounded up: 20 points give a step of
// 3 and labels at 0, 3, 6 and so on up to 18.
Value SerieView(const std::vector<Ponto>& serie, bool mensal) {
  std::vector<Value> pontos;
  std::string linha;
  const size_t n = serie.size();
  for (size_t i = 0; i < n; ++i) {
    const Ponto& p = serie[i];
    // A single point sits in the middle, at 328, which also avoids dividing by n - 1 = 0.
    // Otherwise the points spread evenly from edge to edge: with 5 of them the step is 568 / 4 =
    // 142, so the second is at 186.
    const double x = n == 1 ? (kChartLeft + kChartRight) / 2
                            : kChartLeft + (kChartRight - kChartLeft) * static_cast<double>(i) /
                                               static_cast<double>(n - 1);
    ValueMap m = CountsView(p.notas);
    m["Rotulo"] = (mensal ? "mês de " : "semana de ") + FormatData(p.inicio);
    // Cuts the short label out of FormatData's text by position: from the fourth character on for
    // months, the first five for weeks. A change to that layout must be matched here, and
    // substr(3) throws on a text shorter than three characters.
    m["Data"] = mensal ? FormatData(p.inicio).substr(3) : FormatData(p.inicio).substr(0, 5);
    auto nps = reports::Nps(p.notas);
    m["TemNPS"] = nps.has_value();
    m["X"] = Fixed(x);
    if (nps) {
      // The marker and the path share this one rounded text, so the dot sits exactly on the line.
      const std::string y = Fixed(ChartY(*nps));
      m["Y"] = y;
      // The path must open with a move, so the test is whether the path is still empty, not
      // whether i is 0: the first periods may have no score.
      linha += (linha.empty() ? "M" : " L") + Fixed(x) + " " + y;
    }
    // A label every few points keeps the axis readable at 375 px.
    m["MostraRotulo"] = n <= 8 || i % ((n + 7) / 8) == 0;
    pontos.emplace_back(std::move(m));
  }
  ValueMap chart;
  chart["Pontos"] = std::move(pontos);
  chart["Linha"] = linha;
  // The reference lines go through the same ChartY as the points, so a change of scale moves both
  // together.
  chart["Y100"] = Fixed(ChartY(100));
  chart["Y0"] = Fixed(ChartY(0));
  chart["YMenos100"] = Fixed(ChartY(-100));
  chart["Esquerda"] = Fixed(kChartLeft);
  chart["Direita"] = Fixed(kChartRight);
  return chart;
}

Value DistribuicaoView(const std::array<int64_t, 10>& distribuicao) {
  // The floor of 1 keeps the division below defined when there are no answers; the bars then all
  // have height 0. Otherwise the most frequent score fills the whole 140 units.
  const int64_t maior =
      std::max<int64_t>(1, *std::max_element(distribuicao.begin(), distribuicao.end()));
  std::vector<Value> barras;
  for (int nota = 1; nota <= 10; ++nota) {
    const int64_t count = distribuicao[nota - 1];
    const double height = kBarsHeight * static_cast<double>(count) / static_cast<double>(maior);
    ValueMap m;
    m["Nota"] = std::to_string(nota);
    m["Respostas"] = FormatInteiro(count);
    m["Categoria"] = std::string(CategoriaDe(nota));
    // Each bar takes a slot of 40 units after a first gap of 10: score 3 starts at 10 + 2 * 40 =
    // 90 and its text is placed at the bar's middle, 105.
    m["X"] = Fixed(kBarGap + (nota - 1) * (kBarWidth + kBarGap));
    m["XTexto"] = Fixed(kBarGap + (nota - 1) * (kBarWidth + kBarGap) + kBarWidth / 2);
    // Y is the top edge of the bar, so it falls as the height grows and the feet stay level at
    // 150. A count of half the largest has height 70 and starts at 80.
    m["Y"] = Fixed(10 + kBarsHeight - height);
    m["Altura"] = Fixed(height);
    barras.emplace_back(std::move(m));
  }
  return barras;
}

// Sorts in place by the column named in ordem. A name that matches no case sorts by number of
// answers, which is also how "respostas" itself is handled.
void SortInquilinos(std::vector<InquilinoLinha>& rows, std::string_view ordem) {
  auto key = [ordem](const InquilinoLinha& r) -> int64_t {
    // A real score is never below -100, so -1000 puts tenants without answers after those with the
    // worst score.
    if (ordem == "nps") return reports::Nps(r.notas).value_or(-1000);
    if (ordem == "promotores") return r.notas.promotores;
    if (ordem == "neutros") return r.notas.neutros;
    if (ordem == "detratores") return r.notas.detratores;
    return r.notas.respostas();
  };
  // Stability matters for the numeric columns: tenants with equal figures keep the order they came
  // in, so page boundaries do not shift between requests over the same input.
  std::stable_sort(rows.begin(), rows.end(), [&](const InquilinoLinha& a, const InquilinoLinha& b) {
    // Names ascend in byte order, and the code separates tenants that share a name. The numeric
    // columns below descend.
    if (ordem == "inquilino") return a.nome != b.nome ? a.nome < b.nome : a.codigo < b.codigo;
    return key(a) > key(b);
  });
}

ValueMap Base(std::string_view leitor, std::string_view titulo) {
  ValueMap m;
  m["Leitor"] = std::string(leitor);
  m["Titulo"] = std::string(titulo);
  return m;
}

Value PeriodoView(const Filtro& filtro, const Periodo& periodo) {
  ValueMap m;
  m["De"] = FormatData(periodo.de);
  m["Ate"] = FormatData(periodo.ate);
  m["DeISO"] = periodo.de;
  m["AteISO"] = periodo.ate;
  // An explicit start date takes precedence over the presets: Escolhido is set and, by the test in
  // the loop, no preset is marked as current.
  m["Escolhido"] = filtro.de.has_value();
  std::vector<Value> presets;
  // The third item is compared with filtro.dias to find the current preset; 0 days stands for the
  // whole history.
  for (auto [valor, rotulo, dias] :
       {std::tuple{"7d", "7 dias", 7}, std::tuple{"30d", "30 dias", 30},
        std::tuple{"90d", "90 dias", 90}, std::tuple{"365d", "12 meses", 365},
        std::tuple{"tudo", "Tudo", 0}}) {
    ValueMap p;
    p["Valor"] = valor;
    p["Rotulo"] = rotulo;
    p["Atual"] = !filtro.de && filtro.dias == dias;
    presets.emplace_back(std::move(p));
  }
  m["Presets"] = std::move(presets);
  return m;
}

// A link: the path, and the query when there is one. Templates place it whole at the start of
// an href, where the escaper keeps its "?", "&" and "=".
std::string Href(const std::string& path, const std::string& query) {
  return query.empty() ? path : path + "?" + query;
}

Value FiltroView(std::string_view produto, const Filtro& filtro) {
  ValueMap m;
  const std::string base = "/painel/" + std::string(produto);
  // One query string serves the four links, so the summary, the answers, the CSV and the JSON open
  // on the same filter.
  const std::string query = FiltroQuery(filtro);
  m["ResumoHref"] = Href(base, query);
  m["RespostasHref"] = Href(base + "/respostas", query);
  m["CsvHref"] = Href(base + "/respostas.csv", query);
  m["JsonHref"] = Href(base + "/resumo.json", query);
  m["Inquilino"] = filtro.inquilino.value_or("");
  m["Texto"] = filtro.texto.value_or("");
  m["Categoria"] = filtro.categoria ? std::string(CategoriaName(*filtro.categoria)) : "";
  m["Nota"] = filtro.nota ? std::to_string(*filtro.nota) : "";
  return m;
}

// Writes the separator and the key, leaving the value to the caller. A comma is needed unless the
// object has just been opened, which the last character tells: after "{" none is added, after a
// finished value one is. So out must not be empty, and a value must be complete before the next
// key. Array elements do not pass here and need their own commas.
void JsonMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  platform::json::AppendJson(out, key);
  out.push_back(':');
}

template <class T>
void JsonMember(std::string& out, std::string_view key, const T& value) {
  JsonMember(out, key);
  platform::json::AppendJson(out, value);
}

// The decimal is written without quotes, as a JSON number: 875 becomes 87.5. An undefined rate
// becomes null instead of 0, which would read as a measured value.
void JsonTenths(std::string& out, std::optional<int64_t> tenths) {
  out += tenths ? reports::FormatTenths(*tenths) : "null";
}

// Adds its members to an object that the caller has opened and will close, so the same keys can
// appear at the top level, in each period and in each tenant.
void JsonCounts(std::string& out, const reports::Counts& c) {
  JsonMember(out, "nps", reports::Nps(c));
  JsonMember(out, "intervalo");
  if (auto interval = reports::NpsInterval(c)) {
    out += "[" + reports::FormatTenths(interval->low) + "," +
           reports::FormatTenths(interval->high) + "]";
  } else {
    out += "null";
  }
  JsonMember(out, "respostas", c.respostas());
  JsonMember(out, "promotores", c.promotores);
  JsonMember(out, "neutros", c.neutros);
  JsonMember(out, "detratores", c.detratores);
}

}  // namespace

Value ListaView(std::string_view leitor, const std::vector<ProdutoNaLista>& produtos) {
  ValueMap page = Base(leitor, "Seus produtos");
  std::vector<Value> list;
  for (const ProdutoNaLista& p : produtos) {
    ValueMap m = CountsView(p.ultimos30);
    m["Produto"] = p.produto;
    list.emplace_back(std::move(m));
  }
  page["Produtos"] = std::move(list);
  return page;
}

Value ProdutoView(std::string_view leitor, std::string_view produto, const Filtro& filtro,
                  const Resumo& resumo) {
  ValueMap m = Base(leitor, std::string(produto) + " — resultados");
  m["Produto"] = std::string(produto);
  m["Periodo"] = PeriodoView(filtro, resumo.periodo);
  m["Filtro"] = FiltroView(produto, filtro);
  m["Notas"] = Value(CountsView(resumo.notas));
  m["Pedidos"] = FormatInteiro(resumo.pedidos);
  m["Respondidos"] = FormatInteiro(resumo.respondidos);
  m["Taxa"] = FormatPercentual(reports::PercentTenths(resumo.respondidos, resumo.pedidos));
  m["Serie"] = SerieView(resumo.serie, resumo.periodo.mensal);
  m["Mensal"] = resumo.periodo.mensal;
  m["Distribuicao"] = DistribuicaoView(resumo.distribuicao);
  // The sort works on a copy because resumo is const; the totals, the trend and the distribution
  // above do not depend on it.
  std::vector<InquilinoLinha> rows = resumo.inquilinos;
  SortInquilinos(rows, filtro.ordem);
  std::vector<Value> inquilinos;
  // Pages count from 1, so page 1 starts at index 0. A page below 1 would wrap in the cast to
  // size_t and must not reach this line.
  const size_t first = static_cast<size_t>(filtro.pagina - 1) * kInquilinosPorPagina;
  // On a page past the end, first is not below last, so the loop does not run and the list is
  // empty.
  const size_t last = std::min(rows.size(), first + kInquilinosPorPagina);
  for (size_t i = first; i < last; ++i) {
    const InquilinoLinha& r = rows[i];
    ValueMap t = CountsView(r.notas);
    t["Codigo"] = r.codigo;
    t["Nome"] = r.nome;
    t["Pedidos"] = FormatInteiro(r.pedidos);
    // The tenant's link keeps the rest of the filter and narrows it to this code. The cursor is
    // dropped because it marks a position in a list of answers under the old selection.
    Filtro so_este = filtro;
    so_este.inquilino = r.codigo;
    so_este.cursor.reset();
    t["Href"] = Href("/painel/" + std::string(produto), FiltroQuery(so_este));
    inquilinos.emplace_back(std::move(t));
  }
  m["TotalInquilinos"] = FormatInteiro(static_cast<int64_t>(rows.size()));
  // The range is given only when the rows do not fit on one page. Were the page size 50, page 2 of
  // 70 tenants would read "51 a 70"; the min keeps the lower figure within the total.
  if (rows.size() > kInquilinosPorPagina) {
    m["Faixa"] = FormatInteiro(static_cast<int64_t>(std::min(first + 1, rows.size()))) + " a " +
                 FormatInteiro(static_cast<int64_t>(last));
  }
  auto pageHref = [&](int pagina) {
    Filtro outra = filtro;
    outra.pagina = pagina;
    return Href("/painel/" + std::string(produto), FiltroQuery(outra, false, true));
  };
  // The keys are left out at the ends of the list, so their presence is what tells that a
  // neighbouring page exists.
  if (filtro.pagina > 1) m["InquilinosAnteriores"] = pageHref(filtro.pagina - 1);
  if (last < rows.size()) m["InquilinosSeguintes"] = pageHref(filtro.pagina + 1);
  m["Inquilinos"] = std::move(inquilinos);
  std::vector<Value> colunas;
  // These names are the values that SortInquilinos compares with; a new column needs a case there
  // too, or it would sort by number of answers.
  for (auto [valor, rotulo] :
       {std::pair{"inquilino", "Inquilino"}, std::pair{"respostas", "Respostas"},
        std::pair{"nps", "NPS"}, std::pair{"promotores", "Promotores"},
        std::pair{"neutros", "Neutros"}, std::pair{"detratores", "Detratores"}}) {
    Filtro ordenado = filtro;
    ordenado.ordem = valor;
    // A new order moves tenants between pages, so the old page number means nothing and the reader
    // goes back to the start.
    ordenado.pagina = 1;
    ValueMap c;
    c["Rotulo"] = rotulo;
    c["Href"] = Href("/painel/" + std::string(produto), FiltroQuery(ordenado, false, true));
    c["Atual"] = filtro.ordem == valor;
    // Must mirror SortInquilinos, where only the name ascends. The string_view makes this a
    // comparison of text; two plain character pointers would compare addresses.
    c["Sentido"] = std::string_view(valor) == "inquilino" ? "ascending" : "descending";
    colunas.emplace_back(std::move(c));
  }
  m["Colunas"] = std::move(colunas);
  return m;
}

Value RespostasView(std::string_view leitor, std::string_view produto, const Filtro& filtro,
                    const PaginaRespostas& pagina) {
  ValueMap m = Base(leitor, std::string(produto) + " — respostas");
  m["Produto"] = std::string(produto);
  m["Periodo"] = PeriodoView(filtro, pagina.periodo);
  m["Filtro"] = FiltroView(produto, filtro);
  // A cursor in the filter means the reader has already moved beyond the first page.
  m["Paginado"] = filtro.cursor.has_value();
  std::vector<Value> respostas;
  for (const Resposta& r : pagina.respostas) {
    ValueMap a;
    a["InquilinoCodigo"] = r.inquilino_codigo;
    a["InquilinoNome"] = r.inquilino_nome;
    a["Usuario"] = r.usuario_nome;
    a["Nota"] = r.nota ? std::to_string(*r.nota) : "";
    // An answer without a score gets its own category, since CategoriaDe would need a number and
    // has no value for a missing one.
    a["Categoria"] = r.nota ? std::string(CategoriaDe(*r.nota)) : "sem-nota";
    a["Justificativa"] = r.justificativa.value_or("");
    a["Quando"] = FormatMomento(r.respondido_em);
    a["QuandoISO"] = platform::text::UtcMicros(r.respondido_em);
    respostas.emplace_back(std::move(a));
  }
  m["Respostas"] = std::move(respostas);
  if (pagina.proximo) {
    // Only the cursor changes in the copy, so the next page continues under the same filter.
    // Without proximo there is no link, which ends the paging.
    Filtro next = filtro;
    next.cursor = pagina.proximo;
    m["Proxima"] = Href("/painel/" + std::string(produto) + "/respostas", FiltroQuery(next, true));
  }
  return m;
}

Value AvisoView(std::string_view leitor, std::string_view titulo, std::string_view mensagem) {
  ValueMap page = Base(leitor, titulo);
  page["Mensagem"] = std::string(mensagem);
  return page;
}

Value EntrarView(std::string_view erro, std::string_view volta) {
  ValueMap page = Base("", "Entrar no painel de resultados");
  page["Erro"] = std::string(erro);
  page["Volta"] = std::string(volta);
  return page;
}

// Unlike the page, writes the tenants in the order of resumo and without paging: ordem and pagina
// play no part here. Figures stay raw numbers, not texts formatted for display.
std::string ResumoJson(std::string_view produto, const Filtro& filtro, const Resumo& resumo) {
  std::string out = "{";
  JsonMember(out, "produto", produto);
  JsonMember(out, "inquilino", filtro.inquilino);
  JsonMember(out, "periodo");
  // This brace, written right after the key, is what stops the next member from starting with a
  // comma; the closing one makes the member after the object start with one.
  out += "{";
  JsonMember(out, "de", resumo.periodo.de);
  JsonMember(out, "ate", resumo.periodo.ate);
  JsonMember(out, "por", resumo.periodo.mensal ? "month" : "week");
  out += "}";
  JsonCounts(out, resumo.notas);
  JsonMember(out, "pedidos", resumo.pedidos);
  JsonMember(out, "pedidos_respondidos", resumo.respondidos);
  JsonMember(out, "taxa_resposta");
  JsonTenths(out, reports::PercentTenths(resumo.respondidos, resumo.pedidos));
  JsonMember(out, "distribuicao");
  out += "[";
  for (int nota = 1; nota <= 10; ++nota) {
    // Commas between elements are written by hand here and in the loops below, before each element
    // but the first, so an empty list comes out as [].
    if (nota > 1) out += ",";
    out += "{";
    JsonMember(out, "nota", nota);
    JsonMember(out, "respostas", resumo.distribuicao[nota - 1]);
    out += "}";
  }
  out += "]";
  JsonMember(out, "serie");
  out += "[";
  for (size_t i = 0; i < resumo.serie.size(); ++i) {
    if (i > 0) out += ",";
    out += "{";
    JsonMember(out, "inicio", resumo.serie[i].inicio);
    JsonCounts(out, resumo.serie[i].notas);
    out += "}";
  }
  out += "]";
  JsonMember(out, "inquilinos");
  out += "[";
  for (size_t i = 0; i < resumo.inquilinos.size(); ++i) {
    const InquilinoLinha& t = resumo.inquilinos[i];
    if (i > 0) out += ",";
    out += "{";
    JsonMember(out, "inquilino_codigo", t.codigo);
    JsonMember(out, "inquilino_nome", t.nome);
    JsonCounts(out, t.notas);
    JsonMember(out, "pedidos", t.pedidos);
    JsonMember(out, "pedidos_respondidos", t.respondidos);
    out += "}";
  }
  out += "]}\n";
  return out;
}

// Holds one page of answers. The reader gets the following page by means of proximo, the same
// cursor that RespostasView puts in its link.
std::string RespostasJson(std::string_view produto, const PaginaRespostas& pagina) {
  std::string out = "{";
  JsonMember(out, "produto", produto);
  JsonMember(out, "periodo");
  out += "{";
  JsonMember(out, "de", pagina.periodo.de);
  JsonMember(out, "ate", pagina.periodo.ate);
  out += "}";
  JsonMember(out, "respostas");
  out += "[";
  for (size_t i = 0; i < pagina.respostas.size(); ++i) {
    const Resposta& r = pagina.respostas[i];
    if (i > 0) out += ",";
    out += "{";
    JsonMember(out, "id", r.id);
    JsonMember(out, "inquilino_codigo", r.inquilino_codigo);
    JsonMember(out, "inquilino_nome", r.inquilino_nome);
    JsonMember(out, "usuario_nome", r.usuario_nome);
    JsonMember(out, "nota", r.nota);
    JsonMember(out, "justificativa", r.justificativa);
    JsonMember(out, "respondido_em", platform::text::UtcMicros(r.respondido_em));
    out += "}";
  }
  out += "]";
  JsonMember(out, "proximo", pagina.proximo);
  out += "}\n";
  return out;
}

// The column order is repeated by hand in AppendCsvRow; the two must change together.
std::string_view CsvHeader() {
  return "respondido_em,inquilino_codigo,inquilino_nome,usuario_nome,nota,categoria,"
         "justificativa\r\n";
}

// Free text and codes go through CsvCell; the score and its category cannot contain a separator
// and are written directly. The commas are written even when the score is missing, so that such a
// row ends in "usuario,,,texto" and the columns stay aligned.
void AppendCsvRow(std::string& out, const Resposta& r) {
  out += platform::text::UtcMicros(r.respondido_em);
  out += ',';
  out += reports::CsvCell(r.inquilino_codigo);
  out += ',';
  out += reports::CsvCell(r.inquilino_nome);
  out += ',';
  out += reports::CsvCell(r.usuario_nome);
  out += ',';
  if (r.nota) out += std::to_string(*r.nota);
  out += ',';
  if (r.nota) out += CategoriaDe(*r.nota);
  out += ',';
  out += reports::CsvCell(r.justificativa.value_or(""));
  out += "\r\n";
}

}  // namespace painel
