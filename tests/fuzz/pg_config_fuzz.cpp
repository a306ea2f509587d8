// Connection-string parsing on arbitrary strings that carry a known password: parsing never
// crashes, and neither the masked form of the string nor any error text shows the password, in
// the URI form (user information or a query parameter, its key possibly percent-encoded) or in
// the keyword/value form (quoted or not, after any well-formed pairs). When nothing else in the
// string can name a password, a successful parse also yields exactly that password, which shows
// that the generated strings really put it where a password goes.
//
// Input: byte 0 picks the form and the spelling, byte 1 the password; the rest is up to three
// pieces separated by 0xFF bytes, which fill the other parts of the string. Inputs are arbitrary
// otherwise: a piece may hold anything, including text that breaks the string.
//
// fuzz-link: platform_pg
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/config.h"
#include "platform/text/ascii.h"

namespace {

using platform::pg::ParseConfig;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Passwords with the characters that every form has to quote or escape.
constexpr std::string_view kPasswords[] = {
    "Hunter2Pw", "p@ss:w/rd?&#x", "it's \\ a secret", "pa ss=word '' \\\\ end", "100%25dbname=",
};

bool Contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// Occurrences of `part` in `text`, overlapping ones included.
size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string PercentEncodeAll(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(platform::text::kUpperHexDigits[c >> 4]);
      out.push_back(platform::text::kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

std::string Without(std::string_view text, std::string_view banned) {
  std::string out;
  for (char c : text) {
    if (banned.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

bool IsKvSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string QuotedValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string BareValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '\'' || IsKvSpace(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out.empty() ? "''" : out;
}

// Well-formed keyword/value pairs from `piece`: items separated by 0x01, each giving its letters
// and underscores as the key (at least "k") and its bytes, quoted, as the value.
std::string WellFormedPairs(std::string_view piece) {
  std::string out;
  size_t start = 0;
  while (start <= piece.size() && !piece.empty()) {
    size_t end = piece.find('\x01', start);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view item = piece.substr(start, end - start);
    std::string key;
    for (char c : item) {
      if ((c >= 'a' && c <= 'z') || c == '_') key.push_back(c);
    }
    if (key.empty()) key = "k";
    out += key + "=" + QuotedValue(item) + " ";
    start = end + 1;
  }
  return out;
}

struct Generated {
  std::string text;
  std::string written;  // the password as it stands in the text
  // Whether the text can name no other password than this one (then a parse must yield it).
  bool only_password = false;
};

Generated Generate(uint8_t form, std::string_view password,
                   const std::vector<std::string_view>& p) {
  static constexpr std::string_view kQueryKeys[] = {"password", "sslpassword", "pass%77ord",
                                                    "%70assword"};
  static constexpr std::string_view kKvKeys[] = {
      "password=", "sslpassword=", "password =", "password = "};
  std::string_view a = p.size() > 0 ? p[0] : "", b = p.size() > 1 ? p[1] : "",
                   c = p.size() > 2 ? p[2] : "";
  bool plain_rest = !Contains(a, "password") && !Contains(b, "password") &&
                    !Contains(c, "password") && !Contains(a, "%") && !Contains(b, "%") &&
                    !Contains(c, "%") && !Contains(a, "@") && !Contains(b, "@");
  Generated g;
  uint8_t spelling = (form >> 2) & 3;
  switch (form & 3) {
    case 0: {  // postgres://user:PASSWORD@rest
      g.written = PercentEncodeAll(password);
      std::string scheme = (form & 16) ? "postgresql://" : "postgres://";
      g.text = scheme + Without(a, "@/?:") + ":" + g.written + "@" + std::string(b);
      g.only_password = plain_rest;
      break;
    }
    case 1: {  // postgres://rest?pairs&KEY=PASSWORD&pairs
      g.written = PercentEncodeAll(password);
      g.text = "postgres://" + Without(a, "?") + "?" + std::string(b) + "&" +
               std::string(kQueryKeys[spelling]) + "=" + g.written + "&" + std::string(c);
      g.only_password = plain_rest && spelling != 1;
      break;
    }
    default: {  // pairs KEY=PASSWORD rest
      std::string_view key = kKvKeys[spelling];
      g.written = (form & 16) ? BareValue(password) : QuotedValue(password);
      g.text = ((form & 3) == 2 ? WellFormedPairs(a) : std::string()) + std::string(key) +
               g.written + " " + std::string(c);
      g.only_password = plain_rest && spelling != 1;
      break;
    }
  }
  return g;
}

std::vector<std::string_view> Pieces(std::string_view rest) {
  std::vector<std::string_view> pieces;
  while (pieces.size() < 2) {
    size_t sep = rest.find('\xFF');
    if (sep == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, sep));
    rest.remove_prefix(sep + 1);
  }
  pieces.push_back(rest);
  return pieces;
}

std::optional<std::string> LibpqValue(const platform::pg::Config& config, std::string_view key) {
  for (const auto& [k, v] : config.libpq_params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment must not supply settings the strings then appear to have.
  for (const char* name : {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE",
                           "PGSERVICE", "PGSERVICEFILE", "PGSSLMODE", "PGSSLROOTCERT",
                           "PGTARGETSESSIONATTRS", "PGCONNECT_TIMEOUT", "PGOPTIONS"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view password = kPasswords[data[1] % std::size(kPasswords)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Service files are read from disk: keep the fuzzer off device files that never end.
  if (Contains(rest, "/dev/") || Contains(rest, "/proc/")) return 0;
  std::vector<std::string_view> pieces = Pieces(rest);
  Generated g = Generate(data[0], password, pieces);
  // A password that the rest of the input spells out may rightly appear in the texts.
  if (Count(g.text, g.written) != 1 || (g.written != password && Count(g.text, password) != 0)) {
    return 0;
  }

  std::string masked = platform::pg::MaskPassword(g.text);
  Check(!Contains(masked, password) && !Contains(masked, g.written));

  auto config = ParseConfig(g.text);
  if (!config) {
    const std::string& message = config.error().message();
    Check(!Contains(message, password) && !Contains(message, g.written));
    return 0;
  }
  if (g.only_password) Check(LibpqValue(*config, "password") == std::string(password));
  return 0;
}
