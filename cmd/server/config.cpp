#include "cmd/server/config.h"

#include <unistd.h>

#include <cstdlib>

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr int kExitUsage = 2;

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
  if (cfg.DatabaseURL.empty()) {
    constexpr std::string_view kMessage = "missing DATABASE_URL\n";
    [[maybe_unused]] auto n = ::write(2, kMessage.data(), kMessage.size());
    std::_Exit(kExitUsage);
  }
  return cfg;
}

}  // namespace server
