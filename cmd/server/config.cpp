#include "cmd/server/config.h"

#include <unistd.h>

#include <cstdlib>

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr int kExitUsage = 2;
constexpr std::string_view kAccessLogStdout = "stdout";

// Configuration errors are written without the log prefix, like "missing DATABASE_URL".
[[noreturn]] void exitUsage(std::string_view message) {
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
  if (cfg.DatabaseURL.empty()) exitUsage("missing DATABASE_URL\n");
  cfg.MetricsAddr = envOr("METRICS_ADDR", "");
  std::string access_log = envOr("ACCESS_LOG", "");
  if (!access_log.empty() && access_log != kAccessLogStdout) {
    exitUsage("invalid ACCESS_LOG \"" + access_log + "\": the only value is \"stdout\"\n");
  }
  cfg.AccessLog = !access_log.empty();
  return cfg;
}

}  // namespace server
