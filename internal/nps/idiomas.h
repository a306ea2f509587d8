// The survey's languages: one message file per language, web/i18n/<tag>.json (pt-BR, en, es,
// ar), read once at start-up with the templates.
//
// A file holds four sections:
//   "_idioma"     how the language is written: "direcao" ("ltr" or "rtl"), "numeros" (the locale
//                 tag the form's script formats numbers with), "milhar" (the thousands
//                 separator) and "agrupar_desde" (the fewest digits that get one);
//   "pagina"      the words of the form's templates; "{limite}" and "{nota}" stand for the
//                 text limit and the score;
//   "formulario"  the words the form's script shows and announces; a counted message is an
//                 object of plural forms ("=1", "zero", "one", "two", "few", "many", "other");
//   "kit"         the words of the integration kit that the user sees (the window's name, the
//                 close button), which the form hands to the kit once it is shown.
// Portuguese (pt-BR) is the default and the reference: it must hold every message. A message
// missing from another language is taken from Portuguese, and Load reports which.
//
// Thread safety: Idiomas is immutable once loaded and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace nps {

inline constexpr std::string_view kIdiomaPadrao = "pt-BR";
inline constexpr std::string_view kIdiomasDir = "web/i18n";

// One language, ready to render.
struct Idioma {
  std::string Tag;      // the file's name without ".json": the page's lang attribute
  bool RTL = false;     // written right to left
  std::string Numeros;  // the locale tag the script formats numbers with
  // The templates' words, "{limite}" already replaced by the limit written the language's way;
  // "nota_de_10" is split around "{nota}" into {"Antes", "Depois"}, so that the score can be
  // marked up between them.
  platform::tmpl::Value Pagina;
  // The script's and the kit's words as one JSON object {"formulario": {...}, "kit": {...},
  // "numeros": "..."}, Portuguese filling what is missing.
  std::string TextosJSON;
  std::string Consulta;  // "?idioma=<tag>"
};

class Idiomas {
 public:
  // Reads every "*.json" of `dir`. `limite` is the text limit the pages announce. Fails when
  // the directory holds no Portuguese file, when a file is not valid JSON or breaks the shape
  // above (the text names the file and what is wrong), or when the Portuguese file lacks a
  // message. `avisos` receives one line per other language that lacks messages, naming them.
  static platform::Result<Idiomas> Load(const std::string& dir, int64_t limite,
                                        std::vector<std::string>* avisos);

  // Portuguese.
  const Idioma& Padrao() const { return idiomas_.at(std::string(kIdiomaPadrao)); }

  // The language a host asked for: its tag compared without regard to case, then its primary
  // subtag ("en-US" finds en, "pt" and "pt-PT" find pt-BR). nullptr when there is none.
  const Idioma* Find(std::string_view pedido) const;

  std::vector<std::string> Tags() const;

 private:
  std::map<std::string, Idioma> idiomas_;
};

// `n` written with `milhar` between groups of three digits once it has at least
// `agrupar_desde` digits: (2000, ".", 4) is "2.000", (2000, ".", 5) is "2000".
std::string FormatNumber(int64_t n, std::string_view milhar, int agrupar_desde);

}  // namespace nps
