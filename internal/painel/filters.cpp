/*
 * Turns a query string into a checked Filtro and back again, and works out which days that filter
 * covers. ParseForm splits and decodes the pairs, then ParseFiltro validates the fields it knows
 * and stops at the first bad one with a message for the reader. ResolvePeriodo later fixes the
 * period against a given current day, so a preset in a link keeps moving with the calendar.
 * FiltroQuery is the inverse of ParseFiltro and leaves defaults out; the preset table serves both
 * directions, so a name added there is read and written alike.
 */
#include "internal/painel/filters.h"

#include <charconv>

#include "internal/reports/date.h"
#include "platform/text/url.h"

namespace painel {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Counted in bytes after decoding, so an accented letter in UTF-8 uses two or more of them.
constexpr size_t kMaxFieldBytes = 200;
constexpr int kMonthlyAfterDays = 120;

struct Preset {
  std::string_view name;
  int dias;
};
// The 0 of "tudo" is a marker, not a length: ResolvePeriodo tests for it before subtracting days.
constexpr Preset kPresets[] = {{"7d", 7}, {"30d", 30}, {"90d", 90}, {"365d", 365}, {"tudo", 0}};
constexpr std::string_view kOrdens[] = {"respostas", "nps",        "promotores",
                                        "neutros",   "detratores", "inquilino"};

// An empty value counts as absent, so a form submitted with blank fields ("de=&ate=") means no
// filter instead of an invalid one. The returned view points into `form`, which must outlive it.
std::optional<std::string_view> Get(const std::map<std::string, std::string, std::less<>>& form,
                                    std::string_view name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

platform::Result<std::map<std::string, std::string, std::less<>>> ParseForm(std::string_view text) {
  std::map<std::string, std::string, std::less<>> form;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Without an "&", substr took the whole rest, so all of it is dropped here and the loop ends;
    // otherwise the separator goes too.
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    for (auto* part : {&name, &value}) {
      for (char& c : *part) {
        // Must come before the percent-decoding: "a+b%2Bc" becomes "a b+c", while the other order
        // would turn the escaped plus into a space as well.
        if (c == '+') c = ' ';
      }
      std::string decoded;
      if (auto ok = platform::text::PercentDecode(*part, decoded); !ok) {
        return platform::Fail("escape inválido no endereço");
      }
      *part = std::move(decoded);
    }
    form.try_emplace(std::move(name), std::move(value));
  }
  return form;
}

platform::Result<Filtro> ParseFiltro(std::string_view raw_query) {
  auto form = ParseForm(raw_query);
  if (!form) return std::unexpected(form.error());
  Filtro filtro;
  if (auto periodo = Get(*form, "periodo")) {
    const Preset* found = nullptr;
    for (const Preset& preset : kPresets) {
      if (preset.name == *periodo) found = &preset;
    }
    if (found == nullptr)
      return platform::Fail("Período inválido: use 7d, 30d, 90d, 365d ou tudo.");
    filtro.dias = found->dias;
  }
  // Chosen dates are read after the preset and win over it, since ResolvePeriodo and FiltroQuery
  // look at `de` first.
  auto de = Get(*form, "de"), ate = Get(*form, "ate");
  if (de || ate) {
    if (!de || !ate) return platform::Fail("Informe as duas datas do período, “de” e “até”.");
    auto first = reports::ParseDate(*de), last = reports::ParseDate(*ate);
    if (!first || !last) return platform::Fail("Data inválida: use o formato AAAA-MM-DD.");
    if (sys_days(*first) > sys_days(*last)) {
      return platform::Fail("A data inicial vem depois da data final.");
    }
    // Stored in FormatDate's form. Setting both together is what lets ResolvePeriodo and
    // FiltroQuery dereference `ate` after testing `de` alone.
    filtro.de = reports::FormatDate(*first);
    filtro.ate = reports::FormatDate(*last);
  }
  for (std::string_view name : {"inquilino", "q"}) {
    if (auto value = Get(*form, name); value && value->size() > kMaxFieldBytes) {
      return platform::Fail("Texto longo demais no filtro (até 200 bytes).");
    }
  }
  if (auto inquilino = Get(*form, "inquilino")) filtro.inquilino = std::string(*inquilino);
  if (auto texto = Get(*form, "q")) filtro.texto = std::string(*texto);
  if (auto categoria = Get(*form, "categoria")) {
    if (*categoria == "promotor") {
      filtro.categoria = Categoria::kPromotor;
    } else if (*categoria == "neutro") {
      filtro.categoria = Categoria::kNeutro;
    } else if (*categoria == "detrator") {
      filtro.categoria = Categoria::kDetrator;
    } else {
      return platform::Fail("Categoria inválida: use promotor, neutro ou detrator.");
    }
  }
  if (auto nota = Get(*form, "nota")) {
    int value = 0;
    auto [end, error] = std::from_chars(nota->data(), nota->data() + nota->size(), value);
    // Requiring `end` to reach the end of the text rejects "7x" and "7.5", which from_chars would
    // accept as 7.
    if (error != std::errc() || end != nota->data() + nota->size() || value < 1 || value > 10) {
      return platform::Fail("Nota inválida: use um número de 1 a 10.");
    }
    filtro.nota = value;
  }
  if (auto cursor = Get(*form, "depois")) filtro.cursor = std::string(*cursor);
  if (auto pagina = Get(*form, "pagina")) {
    int value = 0;
    auto [end, error] = std::from_chars(pagina->data(), pagina->data() + pagina->size(), value);
    if (error != std::errc() || end != pagina->data() + pagina->size() || value < 1) {
      return platform::Fail("Página inválida na tabela de inquilinos.");
    }
    filtro.pagina = value;
  }
  if (auto ordem = Get(*form, "ordem")) {
    bool known = false;
    for (std::string_view name : kOrdens) known = known || name == *ordem;
    if (!known) return platform::Fail("Ordem inválida para a tabela de inquilinos.");
    // Beyond this check `ordem` holds a name from kOrdens, or the default when the query gave
    // none.
    filtro.ordem = std::string(*ordem);
  }
  return filtro;
}

Periodo ResolvePeriodo(const Filtro& filtro, year_month_day hoje,
                       std::optional<year_month_day> primeiro) {
  Periodo periodo;
  sys_days first, last;
  if (filtro.de) {
    first = sys_days(*reports::ParseDate(*filtro.de));
    last = sys_days(*reports::ParseDate(*filtro.ate));
  } else {
    last = sys_days(hoje);
    if (filtro.dias > 0) {
      // Both ends are included, hence the -1: "30d" on 2024-03-30 starts on 2024-03-01.
      first = last - std::chrono::days(filtro.dias - 1);
    } else {
      // A first request dated today or later, or none at all, gives a period of one day, so
      // `first` is not after `last`.
      first = primeiro && sys_days(*primeiro) < last ? sys_days(*primeiro) : last;
    }
  }
  periodo.de = reports::FormatDate(year_month_day(first));
  periodo.ate = reports::FormatDate(year_month_day(last));
  // The +1 counts both ends: 120 days still go by week and 121 by month, so "90d" is weekly and
  // "365d" monthly.
  periodo.mensal = (last - first).count() + 1 > kMonthlyAfterDays;
  return periodo;
}

std::string_view CategoriaName(Categoria categoria) {
  switch (categoria) {
    case Categoria::kPromotor:
      return "promotor";
    case Categoria::kNeutro:
      return "neutro";
    case Categoria::kDetrator:
      return "detrator";
  }
  return "";
}

std::string EscapeQuery(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes of 0x80 and above. The UTF-8 "é" (C3
  // A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FiltroQuery(const Filtro& filtro, bool with_cursor, bool with_ordem) {
  std::string query;
  auto add = [&query](std::string_view name, std::string_view value) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += EscapeQuery(value);
  };
  if (filtro.de) {
    add("de", *filtro.de);
    // Written as a pair because ParseFiltro refuses one date without the other.
    add("ate", *filtro.ate);
  } else if (filtro.dias != 30) {
    for (const Preset& preset : kPresets) {
      if (preset.dias == filtro.dias) add("periodo", preset.name);
    }
  }
  if (filtro.inquilino) add("inquilino", *filtro.inquilino);
  if (filtro.categoria) add("categoria", CategoriaName(*filtro.categoria));
  if (filtro.nota) add("nota", std::to_string(*filtro.nota));
  if (filtro.texto) add("q", *filtro.texto);
  if (with_cursor && filtro.cursor) add("depois", *filtro.cursor);
  if (with_ordem && filtro.ordem != "respostas") add("ordem", filtro.ordem);
  if (with_ordem && filtro.pagina != 1) add("pagina", std::to_string(filtro.pagina));
  return query;
}

}  // namespace painel
