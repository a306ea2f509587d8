/*
 * Fills a config from environment variables at start-up and ends the process through exitUsage at
 * the first setting it rejects. mustLoadConfig drives the order and hands the dashboard and
 * webhook groups to loadPainel and loadWebhooks, which skip their remaining settings when the
 * group is not enabled. Values are read through envOr, so an empty variable counts as unset. Since
 * exitUsage never returns, the code after each check can rely on the value being valid.
 */
#include "cmd/server/config.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "cmd/server/exit.h"
#include "platform/http/client/client.h"

namespace server {
namespace {

constexpr std::string_view kDefaultAddr = ":8080";
constexpr std::string_view kAccessLogStdout = "stdout";
constexpr uint64_t kMaxHeaderBudgetMiB = 65536;

// A whole number of MiB from 1 to kMaxHeaderBudgetMiB, in bytes; nullopt otherwise.
std::optional<size_t> parseHeaderBudget(std::string_view text) {
  uint64_t mib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // Both tests are needed: ec catches empty, non-numeric and overflowing text, while the end
  // comparison catches trailing characters, as in "64MB", where parsing stops successfully after
  // 64.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Checked before the shift, so the result stays within 65536 * 2^20 = 2^36 bytes. An input of 64
  // gives 67108864.
  if (mib == 0 || mib > kMaxHeaderBudgetMiB) return std::nullopt;
  return static_cast<size_t>(mib) << 20;
}

constexpr std::string_view kTabelasScript = "script";
constexpr std::string_view kTabelasCatalogo = "catalogo";
constexpr size_t kMinSecretBytes = 32;

// The dashboard exists only when PAINEL_CHAVES names a keys file.
void loadPainel(config& cfg) {
  const std::string path = envOr("PAINEL_CHAVES", "");
  // Leaves PainelChaves null, and the other PAINEL_ settings are then neither read nor checked.
  if (path.empty()) return;
  auto keys = painel::KeyStore::Open(path);
  if (!keys) exitUsage("invalid PAINEL_CHAVES: " + keys.error().message());
  cfg.PainelChaves = std::move(*keys);
  cfg.PainelSegredo = envOr("PAINEL_SEGREDO", "");
  if (cfg.PainelSegredo.empty()) {
    // A secret drawn here lasts only as long as the process: session cookies signed with it stop
    // verifying after a restart, and another instance cannot verify them. Setting PAINEL_SEGREDO
    // avoids both.
    auto random = painel::NewKey();
    if (!random) exitUsage("PAINEL_SEGREDO: " + random.error().message());
    cfg.PainelSegredo = std::move(*random);
  } else if (cfg.PainelSegredo.size() < kMinSecretBytes) {
    exitUsage("invalid PAINEL_SEGREDO: at least 32 bytes");
  }
  if (std::string text = envOr("PAINEL_RECONFERIR_S", ""); !text.empty()) {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The type is signed, so "-5" parses and is turned away by the range test. The upper limit of
    // 86400 seconds is one day.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) {
      exitUsage("invalid PAINEL_RECONFERIR_S \"" + text +
                "\": a whole number of seconds from 1 to 86400");
    }
    cfg.PainelReconferir = std::chrono::seconds(seconds);
  }
}

// NPS_MAX_PRODUTOS: decimal digits only; unset or empty keeps the default.
uint64_t mustParseMaxProdutos(const std::string& text) {
  if (text.empty()) return nps::TableCaps::kDefaultMaxTables;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing into an unsigned type rejects a minus sign, and from_chars also refuses a leading plus
  // or space. Zero is accepted, unlike in parseHeaderBudget.
  if (ec != std::errc() || end != text.data() + text.size()) {
    exitUsage("invalid NPS_MAX_PRODUTOS \"" + text + "\": want a whole number of tables");
  }
  return value;
}

// NPS_VERIFICACAO's file, or exitUsage.
nps::Verificacao mustLoadVerificacao(const std::string& path) {
  auto verificacao = nps::Verificacao::Load(path);
  if (!verificacao) exitUsage("invalid NPS_VERIFICACAO: " + verificacao.error().message());
  // The explicit move is needed because the value sits inside the result object; returning
  // *verificacao alone would copy it.
  return std::move(*verificacao);
}

// NPS_WEBHOOKS and the delivery's settings into `cfg`.
void loadWebhooks(config& cfg) {
  auto endpoints = webhooks::LoadConfig(envOr("NPS_WEBHOOKS", ""));
  if (!endpoints) exitUsage("invalid NPS_WEBHOOKS: " + endpoints.error().message());
  // With no endpoints, Webhooks stays null and the CA file and retry settings are not looked at,
  // so a bad value in them goes unreported.
  if (endpoints->empty()) return;
  cfg.Webhooks = std::make_shared<const webhooks::config>(std::move(*endpoints));
  cfg.WebhookDelivery.client.ca_file = envOr("NPS_WEBHOOKS_CA_FILE", "");
  // This client is built only to test the settings and is destroyed at the end of the if
  // statement. A bad CA file thus stops start-up instead of surfacing at the first delivery.
  if (auto client = platform::http::client::Client::Create(cfg.WebhookDelivery.client); !client) {
    exitUsage("invalid NPS_WEBHOOKS_CA_FILE: " + client.error().message());
  }
  // The default is given as text so that it takes the same parsing path as a configured value. The
  // accepted range runs from one millisecond to one hour.
  std::string base = envOr("NPS_WEBHOOKS_RETRY_BASE_MS", "1000");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), ms);
  if (ec != std::errc() || end != base.data() + base.size() || ms < 1 || ms > 3600000) {
    exitUsage("invalid NPS_WEBHOOKS_RETRY_BASE_MS \"" + base +
              "\": a whole number of milliseconds from 1 to 3600000");
  }
  cfg.WebhookDelivery.schedule.base = std::chrono::milliseconds(ms);
}

}  // namespace

std::string envOr(std::string_view name, std::string_view fallback) {
  // getenv needs a terminated string, which a string_view does not guarantee, hence the temporary
  // copy. The result points into the environment, not into that temporary, and is copied into the
  // returned string.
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
  // Only "" and "stdout" get past the check above, so non-empty is enough to mean enabled.
  cfg.AccessLog = !access_log.empty();
  auto produtos = nps::ProdutoAllowList::Parse(envOr("NPS_PRODUTOS", ""));
  if (!produtos) exitUsage("invalid NPS_PRODUTOS: " + produtos.error().message());
  cfg.Produtos = std::move(*produtos);
  cfg.MaxProdutos = mustParseMaxProdutos(envOr("NPS_MAX_PRODUTOS", ""));
  if (std::string path = envOr("NPS_VERIFICACAO", ""); !path.empty()) {
    cfg.Verificacao = mustLoadVerificacao(path);
  }
  cfg.IPChave = envOr("NPS_IP_CHAVE", "");
  // Empty is allowed and selects the plain digest; only a key that is present but too short, such
  // as 31 bytes, ends the process.
  if (!cfg.IPChave.empty() && cfg.IPChave.size() < kMinIPChaveBytes) {
    exitUsage("invalid NPS_IP_CHAVE: shorter than " + std::to_string(kMinIPChaveBytes) + " bytes");
  }
  std::string tabelas = envOr("NPS_TABELAS", kTabelasScript);
  if (tabelas != kTabelasScript && tabelas != kTabelasCatalogo) {
    exitUsage("invalid NPS_TABELAS \"" + tabelas +
              "\": the values are \"script\" and \"catalogo\"");
  }
  // Any other word has already been refused, so whatever is not "catalogo" here must be "script".
  cfg.Tabelas = tabelas == kTabelasCatalogo ? db::TableCheck::kCatalog : db::TableCheck::kScript;
  loadPainel(cfg);
  loadWebhooks(cfg);
  // When unset, the 64 MiB default from the config struct stays in place.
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
