// nps-admin: a customer's data requests (export, erase), invalidation of answers that must not
// count, the list of product tables, the results dashboard's access keys (painel-chave), and the
// webhook outbox (list, queue again).
//
// Exit statuses: 0 done; 1 the database, the product or the output failed; 2 usage error or no
// DATABASE_URL.

#include <span>
#include <string>
#include <vector>

#include "cmd/admin/commands.h"
#include "cmd/admin/options.h"
#include "cmd/admin/painel_chave.h"
#include "cmd/admin/webhooks.h"
#include "internal/reports/tool_main.h"

namespace {

constexpr std::string_view kTool = "nps-admin";

platform::Awaitable<int> Run(const platform::context::Context::Ptr& ctx,
                             platform::pg::Connection& conn, const admin::Options& options) {
  switch (options.command) {
    case admin::Command::kExport:
      return admin::RunExport(ctx, conn, options);
    case admin::Command::kErase:
      return admin::RunErase(ctx, conn, options);
    case admin::Command::kInvalidate:
      return admin::RunInvalidate(ctx, conn, options);
    case admin::Command::kTables:
    case admin::Command::kHelp:
      break;
  }
  return admin::RunTables(ctx, conn);
}

}  // namespace

int main(int argc, char** argv) {
  return reports::ToolMain(
      kTool, admin::kUsage, argc, argv,
      [](std::span<const std::string> args) -> platform::Result<reports::ToolRun> {
        // The dashboard's keys live in a file, not in the database.
        if (!args.empty() && args[0] == "painel-chave") {
          std::vector<std::string> rest(args.begin() + 1, args.end());
          return reports::ToolRun{.local = [rest] { return admin::RunPainelChave(rest); }};
        }
        if (!args.empty() && args[0] == "webhooks") {
          auto webhooks = admin::ParseWebhooksOptions(args.subspan(1));
          if (!webhooks) return std::unexpected(webhooks.error());
          if (webhooks->help) return reports::ToolRun{.help = true};
          return reports::ToolRun{
              .work = [webhooks = *webhooks](const platform::context::Context::Ptr& ctx,
                                             platform::pg::Connection& conn) {
                return admin::RunWebhooks(ctx, conn, webhooks);
              }};
        }
        auto options = admin::ParseOptions(args);
        if (!options) return std::unexpected(options.error());
        if (options->command == admin::Command::kHelp) return reports::ToolRun{.help = true};
        return reports::ToolRun{
            .work = [options = *options](const platform::context::Context::Ptr& ctx,
                                         platform::pg::Connection& conn) {
              return Run(ctx, conn, options);
            }};
      });
}
