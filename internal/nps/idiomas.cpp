/*
 * Turns a directory of JSON message files into languages ready to render, and finds one by its
 * tag. Load parses each file into an arquivo, fills its missing messages from the pt-BR one, and
 * only then calls build, which makes the template values and the script's JSON. The checks all
 * happen while reading, so the later steps use a message's text or plural forms without testing
 * them again. Errors travel up as Results, gaining the section and then the path on the way, and
 * one bad file makes the whole load fail.
 */
#include "internal/nps/idiomas.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/os/read_file.h"
#include "platform/text/ascii.h"

namespace nps {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
using JsonValue = platform::json::Value;
using Kind = JsonValue::Kind;

// A section's messages: a text, or an object of plural forms whose values are texts.
using Mensagens = std::map<std::string, JsonValue>;

// What one file says, before Portuguese fills its gaps.
struct arquivo {
  std::string tag;
  bool rtl = false;
  std::string numeros;
  std::string milhar;
  int agruparDesde = 4;
  Mensagens pagina, formulario, kit;
};

// An object message with a key outside this set makes its file fail to load. A form new to the
// message files has to be added here first.
const std::set<std::string, std::less<>> kFormasPlurais = {"=0",  "=1",  "=2",   "zero", "one",
                                                           "two", "few", "many", "other"};

// Scans in the order the members are held and returns the first match, or nullptr. The pointer
// leads into `object` and is good only as long as that value lives and is not changed.
const JsonValue* member(const JsonValue& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// An empty Status means the message is well formed. `plurals` is true only for "formulario", so an
// object under "pagina" or "kit" is refused.
Status checkMessage(const std::string& key, const JsonValue& v, bool plurals) {
  if (v.kind == Kind::kString) return {};
  if (!plurals || v.kind != Kind::kObject) {
    return Fail("\"" + key + "\" must be a text" +
                (plurals ? " or an object of plural forms" : ""));
  }
  // Tested before the loop, so an empty object fails here too.
  if (!member(v, "other")) return Fail("\"" + key + "\" has no \"other\" form");
  for (const auto& [form, text] : v.members) {
    if (!kFormasPlurais.contains(form)) {
      return Fail("\"" + key + "\" has an unknown plural form \"" + form + "\"");
    }
    if (text.kind != Kind::kString) return Fail("\"" + key + "." + form + "\" must be a text");
  }
  return {};
}

// An absent section is no error: it gives an empty map, which fillFrom later fills from the
// reference. A section that is there but is not an object fails.
Result<Mensagens> readSection(const JsonValue& root, std::string_view name, bool plurals) {
  Mensagens out;
  const JsonValue* section = member(root, name);
  if (!section) return out;
  if (section->kind != Kind::kObject)
    return Fail("\"" + std::string(name) + "\" must be an object");
  for (const auto& [key, value] : section->members) {
    if (auto st = checkMessage(key, value, plurals); !st) {
      return Fail(st.error().Wrap(std::string(name)));
    }
    out[key] = value;
  }
  return out;
}

// Requires each setting to be there: unlike the messages, these are not filled from Portuguese. On
// failure `a` may be partly written, and readFile then drops it.
Status readFormat(const JsonValue& root, arquivo& a) {
  const JsonValue* f = member(root, "_idioma");
  if (!f || f->kind != Kind::kObject) return Fail("\"_idioma\" must be an object");
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const JsonValue* v = member(*f, key);
    if (!v || v->kind != Kind::kString) {
      return Fail("\"_idioma\": \"" + std::string(key) + "\" must be a text");
    }
    out = v->string;
    return {};
  };
  // These two do not go into `a` as texts: `direcao` becomes the rtl flag below, and `nome` is
  // only required to be there.
  std::string direcao, nome;
  for (auto [key, out] : {std::pair{"nome", &nome},
                          {"direcao", &direcao},
                          {"numeros", &a.numeros},
                          {"milhar", &a.milhar}}) {
    if (auto st = text(key, *out); !st) return st;
  }
  if (direcao != "ltr" && direcao != "rtl") {
    return Fail("\"_idioma\": \"direcao\" must be \"ltr\" or \"rtl\"");
  }
  a.rtl = direcao == "rtl";
  const JsonValue* desde = member(*f, "agrupar_desde");
  // The range is tested before the cast, which is undefined for a double that does not fit an int.
  // The last test refuses fractions: 4.5 casts to 4, and 4 differs from 4.5. The upper bound, 19,
  // is also the most digits an int64_t can have.
  if (!desde || desde->kind != Kind::kNumber || desde->number < 1 || desde->number > 19 ||
      desde->number != static_cast<int>(desde->number)) {
    return Fail("\"_idioma\": \"agrupar_desde\" must be a whole number from 1 to 19");
  }
  a.agruparDesde = static_cast<int>(desde->number);
  return {};
}

Result<arquivo> readFile(const std::filesystem::path& path) {
  auto content = platform::os::ReadFile(path.string());
  if (!content) return Fail(content.error().Wrap("read"));
  auto root = platform::json::ParseValue(*content);
  if (!root) return Fail(root.error());
  if (root->kind != Kind::kObject) return Fail("the file must hold one object");
  // A misspelt section name would otherwise look like an absent section, and its messages would
  // quietly be replaced by the Portuguese ones.
  for (const auto& [key, value] : root->members) {
    if (key != "_idioma" && key != "pagina" && key != "formulario" && key != "kit") {
      return Fail("unknown section \"" + key + "\"");
    }
  }
  arquivo a;
  // The tag comes from the file's name and not from its content: "pt-BR.json" gives "pt-BR", with
  // the case kept.
  a.tag = path.stem().string();
  if (auto st = readFormat(*root, a); !st) return Fail(st.error());
  auto pagina = readSection(*root, "pagina", /*plurals=*/false);
  if (!pagina) return Fail(pagina.error());
  auto formulario = readSection(*root, "formulario", /*plurals=*/true);
  if (!formulario) return Fail(formulario.error());
  auto kit = readSection(*root, "kit", /*plurals=*/false);
  if (!kit) return Fail(kit.error());
  a.pagina = std::move(*pagina);
  a.formulario = std::move(*formulario);
  a.kit = std::move(*kit);
  return a;
}

// Fills `into` with the reference's messages it lacks, naming each in `faltam`.
void fillFrom(const Mensagens& reference, Mensagens& into, std::string_view section,
              std::vector<std::string>& faltam) {
  // emplace leaves an existing key alone, so a translation is not overwritten, and an empty text
  // counts as present. `reference` and `into` may be the same map, as they are for pt-BR in Load:
  // each key is then found, and nothing is inserted during the walk.
  for (const auto& [key, value] : reference) {
    if (into.emplace(key, value).second) faltam.push_back(std::string(section) + "." + key);
  }
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keys come out in the map's sorted order, plural forms in the order the value holds them. The
// forms' texts are read without a kind test, which relies on checkMessage having passed each
// message.
void appendMessages(std::string& out, const Mensagens& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    platform::json::AppendJson(out, key);
    out.push_back(':');
    if (value.kind == Kind::kString) {
      platform::json::AppendJson(out, value.string);
      continue;
    }
    out.push_back('{');
    for (size_t i = 0; i < value.members.size(); ++i) {
      if (i > 0) out.push_back(',');
      platform::json::AppendJson(out, value.members[i].first);
      out.push_back(':');
      platform::json::AppendJson(out, value.members[i].second.string);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

// Expects `a` with its gaps already filled, since it adds no messages of its own. Only "pagina"
// has "{limite}" replaced; the "formulario" and "kit" texts go into the JSON as they were read.
Result<Idioma> build(const arquivo& a, int64_t limite) {
  Idioma out;
  out.Tag = a.tag;
  out.RTL = a.rtl;
  out.Numeros = a.numeros;
  out.Consulta = "?idioma=" + a.tag;
  const std::string limiteTexto = FormatNumber(limite, a.milhar, a.agruparDesde);
  platform::tmpl::ValueMap pagina;
  for (const auto& [key, value] : a.pagina) {
    std::string text = replaceAll(value.string, "{limite}", limiteTexto);
    if (key != "nota_de_10") {
      pagina[key] = platform::tmpl::Value(std::move(text));
      continue;
    }
    size_t at = text.find("{nota}");
    // The second search starts one past the first hit, so it finds only a further "{nota}". None
    // or two of them leave no single place to split at.
    if (at == std::string::npos || text.find("{nota}", at + 1) != std::string::npos) {
      return Fail("pagina: \"nota_de_10\" must hold \"{nota}\" once");
    }
    // The 6 is the length of "{nota}". For "Nota {nota} de 10", `at` is 5, so Antes is "Nota " and
    // Depois starts at 11 with " de 10".
    pagina[key] = platform::tmpl::Value(platform::tmpl::ValueMap{
        {"Antes", platform::tmpl::Value(text.substr(0, at))},
        {"Depois", platform::tmpl::Value(text.substr(at + 6))},
    });
  }
  out.Pagina = platform::tmpl::Value(std::move(pagina));
  out.TextosJSON = "{\"numeros\":";
  platform::json::AppendJson(out.TextosJSON, a.numeros);
  out.TextosJSON += ",\"formulario\":";
  appendMessages(out.TextosJSON, a.formulario);
  out.TextosJSON += ",\"kit\":";
  appendMessages(out.TextosJSON, a.kit);
  out.TextosJSON.push_back('}');
  return out;
}

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = platform::text::AsciiToLower(c);
  return out;
}

// Without a hyphen, find gives npos and the whole tag is returned: "pt-BR" gives "pt", "en" gives
// "en". The view points into the caller's text.
std::string_view primarySubtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

std::string FormatNumber(int64_t n, std::string_view milhar, int agrupar_desde) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  // The sign is not among the digits, so -2000 counts as four.
  if (static_cast<int>(digits.size()) >= agrupar_desde) {
    for (size_t i = 0; i < digits.size(); ++i) {
      // A separator goes before a digit when the digits left, that one included, are a multiple of
      // three. 1234567 gets one at i = 1 (6 left) and i = 4 (3 left): "1.234.567". The i > 0 test
      // keeps 123456 from starting with one.
      if (i > 0 && (digits.size() - i) % 3 == 0) out += milhar;
      out.push_back(digits[i]);
    }
  } else {
    out = digits;
  }
  return n < 0 ? "-" + out : out;
}

Result<Idiomas> Idiomas::Load(const std::string& dir, int64_t limite,
                              std::vector<std::string>* avisos) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  // A directory that cannot be opened gives no entries here, and so ends in the error about the
  // missing default language.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the same bad file be reported first on each run.
  std::sort(paths.begin(), paths.end());
  std::map<std::string, arquivo> arquivos;
  for (const auto& path : paths) {
    auto a = readFile(path);
    if (!a) return Fail(a.error().Wrap(path.string()));
    arquivos[a->tag] = std::move(*a);
  }
  auto reference = arquivos.find(std::string(kIdiomaPadrao));
  if (reference == arquivos.end()) {
    return Fail(dir + ": no " + std::string(kIdiomaPadrao) + ".json, the default language");
  }
  Idiomas out;
  // The reference passes through this loop as well and gains nothing. No entry is added to or
  // removed from `arquivos` here, so the `reference` iterator stays valid.
  for (auto& [tag, a] : arquivos) {
    std::vector<std::string> faltam;
    fillFrom(reference->second.pagina, a.pagina, "pagina", faltam);
    fillFrom(reference->second.formulario, a.formulario, "formulario", faltam);
    fillFrom(reference->second.kit, a.kit, "kit", faltam);
    // A null `avisos` drops only the report; the gaps have been filled already.
    if (!faltam.empty() && avisos) {
      std::string line =
          "idioma " + tag + ": messages taken from " + std::string(kIdiomaPadrao) + ":";
      for (const auto& f : faltam) line += " " + f;
      avisos->push_back(std::move(line));
    }
    auto idioma = build(a, limite);
    if (!idioma) return Fail(idioma.error().Wrap(dir + "/" + tag + ".json"));
    out.idiomas_[tag] = std::move(*idioma);
  }
  return out;
}

// Two passes, so that a full match anywhere wins over a primary subtag match that sorts earlier.
// The pointer leads into this object's map and must not outlive it.
const Idioma* Idiomas::Find(std::string_view pedido) const {
  if (pedido.empty()) return nullptr;
  const std::string wanted = lower(pedido);
  for (const auto& [tag, idioma] : idiomas_) {
    if (lower(tag) == wanted) return &idioma;
  }
  // When several tags share the primary subtag, the first in the map's order wins: with "en-GB"
  // and "en-US" loaded, "en" finds "en-GB".
  for (const auto& [tag, idioma] : idiomas_) {
    if (lower(primarySubtag(tag)) == primarySubtag(wanted)) return &idioma;
  }
  return nullptr;
}

std::vector<std::string> Idiomas::Tags() const {
  std::vector<std::string> tags;
  for (const auto& [tag, idioma] : idiomas_) tags.push_back(tag);
  return tags;
}

}  // namespace nps
