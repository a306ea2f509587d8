// nps-admin: a customer's data requests (export, erase), invalidation of answers that must not
// count, the list of product tables, and the results dashboard's access keys (painel-chave).
//
// Exit statuses: 0 done; 1 the database, the product or the output failed; 2 usage error or no
// DATABASE_URL.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cmd/admin/commands.h"
#include "cmd/admin/options.h"
#include "cmd/admin/painel_chave.h"
#include "internal/reports/output.h"
#include "internal/reports/session.h"
#include "nps_version.h"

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
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    return reports::WriteStdout(std::string(kTool) + " " + std::string(kNpsVersion) + "\n") ? 0 : 1;
  }
  // The dashboard's keys live in a file, not in the database.
  if (!args.empty() && args[0] == "painel-chave") {
    return admin::RunPainelChave(std::span<const std::string>(args).subspan(1));
  }
  auto options = admin::ParseOptions(args);
  if (!options) {
    reports::PrintError(kTool, "usage error: " + options.error().message());
    std::fputs(admin::kUsage, stderr);
    return 2;
  }
  if (options->command == admin::Command::kHelp) {
    return reports::WriteStdout(admin::kUsage) ? 0 : 1;
  }
  auto url = reports::DatabaseUrlFromEnvironment();
  if (!url) {
    reports::PrintError(kTool, "DATABASE_URL is not set (environment or ./.env)");
    return 2;
  }
  return reports::RunWithConnection(
      kTool, *url,
      [&options](const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn) {
        return Run(ctx, conn, *options);
      });
}
