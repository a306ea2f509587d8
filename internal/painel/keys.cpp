/*
 * Parses the keys file into AccessKey entries, looks them up by secret, session ID or name, and
 * makes and formats new keys. Parse hands each line that is neither blank nor a comment to
 * ParseLine, and one bad line rejects the whole text, so no partial set comes out. Find hashes
 * what the reader presents and compares digests. FormatKeyLine writes the form that ParseLine
 * reads, so the two must change together.
 */
#include "internal/painel/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>

#include "internal/db/product_table.h"
#include "platform/text/ascii.h"

namespace painel {
namespace {

constexpr std::string_view kKeyPrefix = "npsk_";
constexpr size_t kKeyRandomBytes = 32;
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kSessionIDBytes = 16;

// Upper-case digits are refused, which leaves one spelling for each digest. The first digit of a
// pair is the high half: "a3" gives 10 * 16 + 3 = 163.
std::optional<Digest> ParseHexDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest digest{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

platform::Result<AccessKey> ParseLine(std::string_view line) {
  auto fields = platform::text::SplitFields(line);
  if (fields.size() != 3) {
    return platform::Fail("want \"<sha256> <name> <produtos|*>\", got " +
                          std::to_string(fields.size()) + " fields");
  }
  AccessKey key;
  auto digest = ParseHexDigest(fields[0]);
  if (!digest) return platform::Fail("the digest is not 64 lower-case hex digits");
  key.Hash = *digest;
  if (!ValidKeyName(fields[1]))
    return platform::Fail("invalid name \"" + std::string(fields[1]) + "\"");
  key.Nome = std::string(fields[1]);
  if (fields[2] == "*") {
    key.Todos = true;
    return key;
  }
  std::string_view list = fields[2];
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    auto table = db::ProductTable::FromProduto(item);
    if (!table) return platform::Fail("invalid product \"" + std::string(item) + "\"");
    // Compared after normalising, so "Meu-App,meu_app" leaves one entry.
    if (std::find(key.Produtos.begin(), key.Produtos.end(), table->produto()) ==
        key.Produtos.end()) {
      key.Produtos.push_back(table->produto());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return key;
}

// Three bytes become four characters of 6 bits each; one byte left over gives two characters, two
// give three. For NewKey's 32 bytes that is ten full groups and two bytes over: 40 + 3 = 43
// characters, which follow the 5 of the prefix.
std::string Base64Url(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

bool AccessKey::Allows(std::string_view produto) const {
  return Todos || std::find(Produtos.begin(), Produtos.end(), produto) != Produtos.end();
}

std::string AccessKey::SessionID() const {
  return HexOf(std::span<const uint8_t>(Hash.data(), kSessionIDBytes));
}

platform::Result<KeySet> KeySet::Parse(std::string_view text) {
  KeySet set;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number in an error is the one an editor
    // shows.
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no line feed. npos + 1 wraps to 0, so without this case nothing would
    // be removed and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto key = ParseLine(line);
    auto where = "line " + std::to_string(number);
    if (!key) return platform::Fail(key.error().Wrap(where));
    if (set.FindByName(key->Nome) != nullptr) {
      return platform::Fail(where + ": the name \"" + key->Nome + "\" is used twice");
    }
    set.keys_.push_back(std::move(*key));
  }
  return set;
}

// The pointer returned leads into keys_, so the caller must keep the KeySet alive while using it.
// The same holds for the other two lookups.
const AccessKey* KeySet::Find(std::string_view presented) const {
  const Digest digest = Sha256(presented);
  const AccessKey* found = nullptr;
  for (const AccessKey& key : keys_) {
    if (CRYPTO_memcmp(key.Hash.data(), digest.data(), digest.size()) == 0) found = &key;
  }
  return found;
}

const AccessKey* KeySet::FindBySessionID(std::string_view id) const {
  for (const AccessKey& key : keys_) {
    if (key.SessionID() == id) return &key;
  }
  return nullptr;
}

const AccessKey* KeySet::FindByName(std::string_view nome) const {
  for (const AccessKey& key : keys_) {
    if (key.Nome == nome) return &key;
  }
  return nullptr;
}

platform::Result<std::string> NewKey() {
  std::array<uint8_t, kKeyRandomBytes> bytes{};
  size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // goes on from `filled` until the buffer is full.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Fail("getrandom failed");
    filled += static_cast<size_t>(n);
  }
  return std::string(kKeyPrefix) + Base64Url(bytes);
}

Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string FormatKeyLine(const AccessKey& key) {
  std::string line = HexOf(key.Hash) + " " + key.Nome + " ";
  if (key.Todos) {
    line += "*";
  } else {
    for (size_t i = 0; i < key.Produtos.size(); ++i) {
      if (i > 0) line += ",";
      line += key.Produtos[i];
    }
  }
  line += "\n";
  return line;
}

// The allowed characters leave out spaces, tabs and line feeds, so a name stays one field of one
// line and FormatKeyLine can write it without quoting.
bool ValidKeyName(std::string_view nome) {
  if (nome.empty() || nome.size() > kMaxNameBytes) return false;
  return std::all_of(nome.begin(), nome.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
  });
}

}  // namespace painel
