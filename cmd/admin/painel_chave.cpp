/*
 * Creates or revokes access keys by changing the keys file. RunPainelChave parses the arguments
 * and settles which file to use, then either revokes a name or generates a secret, has KeyFor
 * build its record, adds that to the file and prints the secret. The record holds a digest, never
 * the secret itself. Bad arguments, including a bad product name found as late as KeyFor, return
 * 2; failures of the file, the key generation or the output return 1.
 */
#include "cmd/admin/painel_chave.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/db/product_table.h"
#include "internal/painel/keys.h"
#include "internal/painel/keys_file.h"
#include "internal/reports/output.h"
#include "platform/base/error.h"

namespace admin {

const char kPainelChaveUsage[] =
    "usage: nps-admin painel-chave --nome NAME (--produto NAME [--produto NAME ...] | --todos)\n"
    "                              [--arquivo FILE]\n"
    "       nps-admin painel-chave --revogar NAME [--arquivo FILE]\n"
    "\n"
    "  Creates an access key for the results dashboard, prints it once on stdout and adds its\n"
    "  SHA-256 to the keys file (created with mode 0600); --revogar removes a key by name. The\n"
    "  file is --arquivo, or else PAINEL_CHAVES. A running server sees the change within 5 s.\n";

namespace {

constexpr std::string_view kTool = "nps-admin";

// The optionals stay empty until their option is seen, which is how Parse notices one given twice.
// Entries of produtos are kept as typed and may still hold commas; KeyFor splits them.
struct PainelChaveOptions {
  std::optional<std::string> nome;
  std::optional<std::string> revogar;
  std::optional<std::string> arquivo;
  std::vector<std::string> produtos;
  bool todos = false;
};

// "--name VALUE" and "--name=VALUE"; --produto may repeat and may hold a comma-separated list.
platform::Result<PainelChaveOptions> Parse(std::span<const std::string> args) {
  PainelChaveOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--todos") {
      options.todos = true;
      continue;
    }
    std::string name(arg), value;
    bool has_value = false;
    // Splits at the first equals sign only, so "--arquivo=/tmp/a=b" yields the value "/tmp/a=b".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      has_value = true;
    }
    if (name != "--nome" && name != "--produto" && name != "--arquivo" && name != "--revogar") {
      return platform::Fail("painel-chave: unknown argument " + std::string(arg));
    }
    if (!has_value) {
      // The bounds test must come before the increment, which also consumes the value so that the
      // loop does not read it as an option.
      if (i + 1 == args.size()) return platform::Fail("painel-chave: " + name + " needs a value");
      value = args[++i];
    }
    if (value.empty()) return platform::Fail("painel-chave: " + name + " needs a value");
    if (name == "--produto") {
      options.produtos.push_back(value);
      continue;
    }
    // The last branch can only be --revogar, because other names were refused above and --produto
    // has already continued. A new option added to that name test needs its own branch here, or
    // its value would land in revogar.
    auto& slot = name == "--nome"      ? options.nome
                 : name == "--arquivo" ? options.arquivo
                                       : options.revogar;
    if (slot) return platform::Fail("painel-chave: " + name + " given twice");
    slot = value;
  }
  // Handled before the checks for creation, so a revocation needs no --nome and its name does not
  // go through ValidKeyName.
  if (options.revogar) {
    if (options.nome || options.todos || !options.produtos.empty()) {
      return platform::Fail("painel-chave: --revogar takes no --nome, --produto or --todos");
    }
    return options;
  }
  if (!options.nome) return platform::Fail("painel-chave: needs --nome (or --revogar)");
  if (!painel::ValidKeyName(*options.nome)) {
    return platform::Fail("painel-chave: invalid name \"" + *options.nome +
                          "\" (1 to 64 of A-Z a-z 0-9 . _ @ -)");
  }
  if (options.todos == !options.produtos.empty()) {
    return platform::Fail("painel-chave: needs --produto or --todos (one of them)");
  }
  return options;
}

// Requires nome to be set, which Parse guarantees whenever revogar is absent.
platform::Result<painel::AccessKey> KeyFor(const PainelChaveOptions& options,
                                           const std::string& secret) {
  painel::AccessKey key;
  key.Hash = painel::Sha256(secret);
  key.Nome = *options.nome;
  key.Todos = options.todos;
  for (const std::string& given : options.produtos) {
    std::string_view list = given;
    while (true) {
      // For "a,b" the first pass finds the comma at 1, takes "a" and drops two characters; the
      // second finds none, takes all of "b" and stops. A trailing comma leaves an empty last item,
      // which is passed to FromProduto like the others.
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      auto table = db::ProductTable::FromProduto(item);
      if (!table) return platform::Fail("invalid product \"" + std::string(item) + "\"");
      key.Produtos.push_back(table->produto());
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return key;
}

// The option wins over the environment, and an empty PAINEL_CHAVES counts as unset.
std::optional<std::string> KeysFilePath(const PainelChaveOptions& options) {
  if (options.arquivo) return options.arquivo;
  const char* env = std::getenv("PAINEL_CHAVES");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

}  // namespace

int RunPainelChave(std::span<const std::string> args) {
  auto options = Parse(args);
  if (!options) {
    reports::PrintError(kTool, "usage error: " + options.error().message());
    std::fputs(kPainelChaveUsage, stderr);
    return 2;
  }
  auto path = KeysFilePath(*options);
  if (!path) {
    reports::PrintError(kTool,
                        "usage error: painel-chave: no keys file (--arquivo or PAINEL_CHAVES)");
    return 2;
  }
  if (options->revogar) {
    if (auto revoked = painel::RevokeKeyInFile(*path, *options->revogar); !revoked) {
      reports::PrintError(kTool, revoked.error().message());
      return 1;
    }
    // PrintError also carries the success messages, which leaves stdout with nothing but a new
    // key.
    reports::PrintError(kTool, "key " + *options->revogar + " revoked in " + *path);
    return 0;
  }
  auto secret = painel::NewKey();
  if (!secret) {
    reports::PrintError(kTool, secret.error().message());
    return 1;
  }
  // Product names are checked before AddKeyToFile, so an invalid one leaves the file unchanged.
  auto key = KeyFor(*options, *secret);
  if (!key) {
    reports::PrintError(kTool, "usage error: painel-chave: " + key.error().message());
    return 2;
  }
  if (auto added = painel::AddKeyToFile(*path, *key); !added) {
    reports::PrintError(kTool, added.error().message());
    return 1;
  }
  // The key goes to stdout only once the file holds its digest: a failed run prints none.
  if (!reports::WriteStdout(*secret + "\n")) return 1;
  reports::PrintError(kTool,
                      "key " + key->Nome + " added to " + *path + "; it is shown only this once");
  return 0;
}

}  // namespace admin
