#include "cmd/server/config.h"

#include <unistd.h>

#include <cstdlib>

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr int kExitUsage = 2;
constexpr std::string_view kAccessLogStdout = "stdout";
constexpr std::string_view kTabelasScript = "script";
constexpr std::string_view kTabelasCatalogo = "catalogo";

// Writes `message` and a line break to standard error, without the log prefix, and exits with
// the status of a configuration error.
[[noreturn]] void exitUsage(std::string message) {
  message.push_back('\n');
  [[maybe_unused]] auto n = ::write(2, message.data(), message.size());
  std::_Exit(kExitUsage);
}

}  // namespace

std::string envOr(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

config mustLoadConfig() {
  config cfg;
  cfg.Addr = envOr("ADDR", kDefaultAddr);
  cfg.DatabaseURL = envOr("DATABASE_URL", "");
  if (cfg.DatabaseURL.empty()) exitUsage("missing DATABASE_URL");
  cfg.MetricsAddr = envOr("METRICS_ADDR", "");
  std::string access_log = envOr("ACCESS_LOG", "");
  if (!access_log.empty() && access_log != kAccessLogStdout) {
    exitUsage("invalid ACCESS_LOG \"" + access_log + "\": the only value is \"stdout\"");
  }
  cfg.AccessLog = !access_log.empty();
  auto produtos = nps::ProdutoAllowList::Parse(envOr("NPS_PRODUTOS", ""));
  if (!produtos) exitUsage("invalid NPS_PRODUTOS: " + produtos.error().message());
  cfg.Produtos = std::move(*produtos);
  std::string tabelas = envOr("NPS_TABELAS", kTabelasScript);
  if (tabelas != kTabelasScript && tabelas != kTabelasCatalogo) {
    exitUsage("invalid NPS_TABELAS \"" + tabelas +
              "\": the values are \"script\" and \"catalogo\"");
  }
  cfg.Tabelas = tabelas == kTabelasCatalogo ? db::TableCheck::kCatalog : db::TableCheck::kScript;
  return cfg;
}

}  // namespace server
