#include "cmd/server/config.h"

#include <charconv>
#include <cstdlib>

#include "cmd/server/exit.h"

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr std::string_view kAccessLogStdout = "stdout";

// NPS_MAX_PRODUTOS: decimal digits only; unset or empty keeps the default.
uint64_t mustParseMaxProdutos(const std::string& text) {
  if (text.empty()) return nps::TableCaps::kDefaultMaxTables;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    exitUsage("invalid NPS_MAX_PRODUTOS \"" + text + "\": want a whole number of tables");
  }
  return value;
}

// NPS_VERIFICACAO's file, or exitUsage.
nps::Verificacao mustLoadVerificacao(const std::string& path) {
  auto verificacao = nps::Verificacao::Load(path);
  if (!verificacao) exitUsage("invalid NPS_VERIFICACAO: " + verificacao.error().message());
  return std::move(*verificacao);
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
  cfg.MaxProdutos = mustParseMaxProdutos(envOr("NPS_MAX_PRODUTOS", ""));
  if (std::string path = envOr("NPS_VERIFICACAO", ""); !path.empty()) {
    cfg.Verificacao = mustLoadVerificacao(path);
  }
  cfg.IPChave = envOr("NPS_IP_CHAVE", "");
  if (!cfg.IPChave.empty() && cfg.IPChave.size() < kMinIPChaveBytes) {
    exitUsage("invalid NPS_IP_CHAVE: shorter than " + std::to_string(kMinIPChaveBytes) + " bytes");
  }
  return cfg;
}

}  // namespace server
