// The process configuration, read once from the environment at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/db/schema.h"
#include "internal/nps/produtos.h"
#include "internal/nps/table_caps.h"
#include "internal/nps/verificacao.h"
#include "internal/painel/key_store.h"
#include "internal/painel/summary_refresher.h"
#include "internal/webhooks/config.h"
#include "internal/webhooks/deliverer.h"

namespace server {

struct config {
  std::string Addr;         // listen address, host:port; an empty host means every interface
  std::string DatabaseURL;  // PostgreSQL connection string, handed unchanged to the pool
  // The metrics listener's address, host:port, serving GET /metrics; empty: no listener.
  std::string MetricsAddr;
  bool AccessLog = false;          // one JSON line per request on standard output
  nps::ProdutoAllowList Produtos;  // NPS_PRODUTOS: the products served; unset serves every one
  // NPS_MAX_PRODUTOS: with no NPS_PRODUTOS, the most product tables requests may bring the
  // database to (see nps::TableCaps).
  uint64_t MaxProdutos = nps::TableCaps::kDefaultMaxTables;
  // NPS_VERIFICACAO: the products whose open requests must carry the user's hash; unset: none.
  nps::Verificacao Verificacao;
  // NPS_IP_CHAVE: the key of the address hash (nps::ipHash); empty: the plain digest.
  std::string IPChave;
  // NPS_TABELAS: "script" (the default) runs the table script before every survey request;
  // "catalogo" asks the catalog first and runs the script only when something is missing.
  db::TableCheck Tabelas = db::TableCheck::kScript;
  // PAINEL_CHAVES: the results dashboard's keys, read at start-up; null: no dashboard at all.
  std::shared_ptr<painel::KeyStore> PainelChaves;
  // PAINEL_SEGREDO, or random bytes drawn at start-up: signs the dashboard's session cookies.
  std::string PainelSegredo;
  // PAINEL_RECONFERIR_S: how often every summarised month is read again from its product table.
  std::chrono::seconds PainelReconferir = painel::kReconferirPadrao;
  // NPS_WEBHOOKS: the endpoints of the finished answers' events; null when unset or empty.
  std::shared_ptr<const webhooks::config> Webhooks;
  // NPS_WEBHOOKS_CA_FILE (the trust store for https endpoints; the system's when unset) and
  // NPS_WEBHOOKS_RETRY_BASE_MS (the back-off's unit, 1000 by default; tests shorten it).
  webhooks::DeliveryOptions WebhookDelivery;
  // HEADER_BUDGET_MIB: the most request-header bytes all connections together may buffer.
  size_t HeaderBudgetBytes = size_t{64} << 20;
};

// The shortest NPS_IP_CHAVE accepted, in bytes.
inline constexpr size_t kMinIPChaveBytes = 32;

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

// ADDR (default ":8080"), DATABASE_URL, METRICS_ADDR (default none), ACCESS_LOG ("stdout", or
// unset or empty for none), NPS_PRODUTOS (optional: a comma-separated list of product names),
// NPS_MAX_PRODUTOS (a whole number, default 1000), NPS_TABELAS ("script", the default, or
// "catalogo"), NPS_VERIFICACAO (optional: the path of the verification file, see
// nps::Verificacao) and NPS_IP_CHAVE (optional: a secret of at least
// kMinIPChaveBytes bytes). Without a DATABASE_URL it writes "missing DATABASE_URL" to standard
// error and ends the process with status 2; an ACCESS_LOG of any other value, an NPS_PRODUTOS
// entry that is not a valid product name ("invalid NPS_PRODUTOS: " and the reason), an
// NPS_MAX_PRODUTOS that is not a whole number, an NPS_TABELAS of another value, a verification file
// that cannot be read or has a bad line ("invalid NPS_VERIFICACAO: <path>: line N: ..."), or a
// short NPS_IP_CHAVE end it the same way. No message ever holds a secret. PAINEL_CHAVES (optional)
// names the dashboard's keys file: one that cannot be read or parsed ends it the same way ("invalid
// PAINEL_CHAVES: <path>: line N: ..."), as does a PAINEL_SEGREDO shorter than 32 bytes, a webhook
// file that cannot be read or is not valid ("invalid NPS_WEBHOOKS: " and what is wrong), an
// unreadable NPS_WEBHOOKS_CA_FILE or an NPS_WEBHOOKS_RETRY_BASE_MS that is not a whole number of
// milliseconds from 1 to 3600000; so does a HEADER_BUDGET_MIB that is not a whole number of MiB
// from 1 to 65536 (default 64).
config mustLoadConfig();

}  // namespace server
