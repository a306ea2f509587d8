#include "cmd/server/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr int kExitUsage = 2;
constexpr std::string_view kAccessLogStdout = "stdout";
constexpr uint64_t kMaxHeaderBudgetMiB = 65536;

// A whole number of MiB from 1 to kMaxHeaderBudgetMiB, in bytes; nullopt otherwise.
std::optional<size_t> parseHeaderBudget(std::string_view text) {
  uint64_t mib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (mib == 0 || mib > kMaxHeaderBudgetMiB) return std::nullopt;
  return static_cast<size_t>(mib) << 20;
}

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
  if (std::string budget = envOr("HEADER_BUDGET_MIB", ""); !budget.empty()) {
    auto bytes = parseHeaderBudget(budget);
    if (!bytes) {
      exitUsage("invalid HEADER_BUDGET_MIB \"" + budget + "\": a whole number of MiB from 1 to " +
                std::to_string(kMaxHeaderBudgetMiB));
    }
    cfg.HeaderBudgetBytes = *bytes;
  }
  return cfg;
}

}  // namespace server
