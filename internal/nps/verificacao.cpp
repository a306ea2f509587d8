/*
 * Reads the operator's list of products and secrets, and checks the hash of an open request
 * against it. Load reads the file and hands its text to Parse, which fills a map from normalised
 * product name to secrets and stops at the first bad line. Accepts looks a product up there,
 * recomputes usuarioHash under each of its secrets and compares. Lookups use the name as given, so
 * callers must pass it already normalised.
 */
#include "internal/nps/verificacao.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/db/product_table.h"
#include "platform/crypto/hmac.h"
#include "platform/os/read_file.h"
#include "platform/text/ascii.h"

namespace nps {
namespace {

constexpr size_t kHashDigits = 2 * platform::crypto::kSha256Bytes;

// Fields are split on spaces and tabs; a CR before the line feed counts as a blank.
constexpr std::string_view kBlanks = " \t\r";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = platform::text::AsciiToLower(c);
  return out;
}

}  // namespace

std::string usuarioHash(std::string_view secret, std::string_view inquilino,
                        std::string_view usuario) {
  std::string message;
  message.reserve(inquilino.size() + 1 + usuario.size());
  // The NUL keeps the boundary between the codes in the message: without it "ab" with "c" and "a"
  // with "bc" would hash alike.
  message.append(inquilino).push_back('\0');
  message.append(usuario);
  return platform::crypto::LowerHex(platform::crypto::HmacSha256(secret, message));
}

platform::Result<Verificacao> Verificacao::Parse(std::string_view text) {
  Verificacao v;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes all the remaining text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto words = platform::text::SplitFields(line, kBlanks);
    if (words.empty() || words[0].starts_with('#')) continue;
    auto fail = [&](const std::string& reason) {
      return platform::Fail("line " + std::to_string(number) + ": " + reason);
    };
    auto table = db::ProductTable::FromProduto(words[0]);
    if (!table) return fail("\"" + std::string(words[0]) + "\" is not a valid product name");
    // The normalised name is the map's key, so two spellings that normalise alike count as one
    // product listed twice.
    const std::string& produto = table->produto();
    if (words.size() < 2) return fail("product \"" + produto + "\" has no secret");
    // words also holds the product name, so the limit is 3 words for 2 secrets.
    if (words.size() > 1 + kMaxSecretsPerProduct) {
      return fail("product \"" + produto + "\" has more than two secrets");
    }
    std::vector<std::string> secrets;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].size() < kMinSecretBytes) {
        return fail("a secret of product \"" + produto + "\" is shorter than " +
                    std::to_string(kMinSecretBytes) + " bytes");
      }
      secrets.emplace_back(words[i]);
    }
    if (!v.secrets_.emplace(produto, std::move(secrets)).second) {
      return fail("product \"" + produto + "\" is listed twice");
    }
  }
  return v;
}

platform::Result<Verificacao> Verificacao::Load(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; for a missing path it returns false and ReadFile
  // reports the reason.
  if (std::filesystem::is_directory(path, ec)) return platform::Fail(path + ": is a directory");
  auto text = platform::os::ReadFile(path);
  if (!text) return platform::Fail(text.error().Wrap(path));
  auto parsed = Parse(*text);
  if (!parsed) return platform::Fail(parsed.error().Wrap(path));
  return parsed;
}

bool Verificacao::Requires(std::string_view produto) const {
  return secrets_.contains(std::string(produto));
}

bool Verificacao::Accepts(std::string_view produto, std::string_view inquilino,
                          std::string_view usuario, std::string_view hash) const {
  auto it = secrets_.find(std::string(produto));
  if (it == secrets_.end()) return true;
  if (hash.size() != kHashDigits) return false;
  std::string given = lowerAscii(hash);
  bool accepted = false;
  // Every secret is tried, so the time taken does not tell which one matched.
  for (const std::string& secret : it->second) {
    // |= evaluates its right side even when accepted is already true, where || would skip the
    // remaining hash.
    accepted |= platform::crypto::ConstantTimeEqual(usuarioHash(secret, inquilino, usuario), given);
  }
  return accepted;
}

}  // namespace nps
