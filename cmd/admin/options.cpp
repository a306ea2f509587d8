/*
 * Turns the arguments of nps-admin into Options or a usage error. ParseOptions lets
 * reports::ParseArgs split the arguments by kOptionDefs, looks the subcommand up in kCommands, and
 * checks the given options against that row. A result is returned only when every check passes,
 * which is why the code that runs export and erase can use the user without testing for it.
 */
#include "cmd/admin/options.h"

#include <array>
#include <string_view>

#include "internal/reports/command_line.h"

namespace admin {

// Also describes painel-chave and webhooks, which main dispatches before ParseOptions is called;
// that is why kCommands has no rows for them.
const char kUsage[] =
    "usage: nps-admin export     [--produto NAME] --tenant CODE --user CODE\n"
    "       nps-admin erase      [--produto NAME] --tenant CODE --user CODE [--dry-run]\n"
    "       nps-admin invalidate --produto NAME --tenant CODE [--user CODE]\n"
    "       nps-admin tables\n"
    "       nps-admin painel-chave --nome NAME (--produto NAME ... | --todos) [--arquivo FILE]\n"
    "       nps-admin painel-chave --revogar NAME [--arquivo FILE]\n"
    "       nps-admin webhooks [--produto NAME] [--estado pendente|falhou]\n"
    "       nps-admin webhooks (--reenviar ID | --todos-falhos)\n"
    "\n"
    "  export      every row of one user of one tenant, as JSON lines on stdout; without\n"
    "              --produto, from every product table\n"
    "  erase       deletes those rows in one transaction and prints how many; --dry-run prints\n"
    "              the rows that would go and changes nothing\n"
    "  invalidate  marks a tenant's (or one user's) answers as not valid, so that they no longer\n"
    "              hold back new surveys nor count in reports; prints how many rows changed\n"
    "  tables      the product tables and their row counts\n"
    "  painel-chave  creates a results-dashboard access key (printed once) or revokes one; it\n"
    "              changes the file PAINEL_CHAVES names and needs no database\n"
    "  webhooks    the webhook events not delivered (pending and failed), oldest first, as\n"
    "              tab-separated lines; --reenviar queues one event again (any state),\n"
    "              --todos-falhos every failed one\n"
    "\n"
    "Reads DATABASE_URL from the environment or ./.env.\n"
    "Exit status: 0 done, 1 failure (database, unknown product), 2 usage.\n";

namespace {

// The flag is true for the options read below with Value and false for those only tested with Has.
// The array size is written out, so a new option needs a larger number too.
constexpr std::array<reports::OptionDef, 5> kOptionDefs{{
    {"help", false},
    {"produto", true},
    {"tenant", true},
    {"user", true},
    {"dry-run", false},
}};

// A needs_ flag makes an option mandatory, a takes_ flag merely allows it, so needs_user makes
// sense only together with takes_user. The tenant has a single flag, because a subcommand that
// takes it also requires it.
struct CommandDef {
  std::string_view name;
  Command command;
  bool needs_produto;
  bool needs_user;
  bool takes_user;
  bool takes_dry_run;
  bool takes_tenant;
};

// Read by column, erase has an optional product, a required user, an accepted --dry-run and a
// required tenant, while invalidate requires the product and leaves the user optional.
constexpr std::array<CommandDef, 4> kCommands{{
    {"export", Command::kExport, false, true, true, false, true},
    {"erase", Command::kErase, false, true, true, true, true},
    {"invalidate", Command::kInvalidate, true, false, true, false, true},
    {"tables", Command::kTables, false, false, false, false, false},
}};

}  // namespace

platform::Result<Options> ParseOptions(std::span<const std::string> args) {
  auto parsed = reports::ParseArgs(args, kOptionDefs);
  if (!parsed) return std::unexpected(parsed.error());
  Options options;
  // The default command is kHelp, so returning the untouched Options asks for the usage text. This
  // comes before the subcommand is examined, so help also works with none or with an unknown one.
  if (parsed->Has("help")) return options;
  const auto& words = parsed->positional();
  if (words.empty()) return platform::Fail("missing subcommand");
  if (words.size() > 1) return platform::Fail("unexpected argument " + words[1]);
  const CommandDef* chosen = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == words.front()) chosen = &candidate;
  }
  if (chosen == nullptr) return platform::Fail("unknown subcommand " + words.front());
  const std::string name(chosen->name);

  options.command = chosen->command;
  options.produto = parsed->Value("produto");
  options.usuario = parsed->Value("user");
  options.dry_run = parsed->Has("dry-run");
  // Kept as an optional until the checks are done, because inquilino is a plain string and could
  // not tell a missing tenant from an empty one.
  auto tenant = parsed->Value("tenant");

  // Tested by command because CommandDef has no flag that forbids the product.
  if (chosen->command == Command::kTables && options.produto) {
    return platform::Fail("tables takes no --produto");
  }
  // The first failed check decides the message: invalidate with no options at all complains about
  // --produto, not about --tenant.
  if (chosen->needs_produto && !options.produto) return platform::Fail(name + " needs --produto");
  if (chosen->takes_tenant && !tenant) return platform::Fail(name + " needs --tenant");
  if (!chosen->takes_tenant && tenant) return platform::Fail(name + " takes no --tenant");
  if (chosen->needs_user && !options.usuario) return platform::Fail(name + " needs --user");
  if (!chosen->takes_user && options.usuario) return platform::Fail(name + " takes no --user");
  if (!chosen->takes_dry_run && options.dry_run)
    return platform::Fail(name + " takes no --dry-run");
  // The fallback is reached only by tables, the one subcommand without a tenant.
  options.inquilino = tenant.value_or("");
  return options;
}

}  // namespace admin
