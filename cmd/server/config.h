// The process configuration, read once from the environment at start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/nps/produtos.h"
#include "internal/painel/key_store.h"

namespace server {

struct config {
  std::string Addr;         // listen address, host:port; an empty host means every interface
  std::string DatabaseURL;  // PostgreSQL connection string, handed unchanged to the pool
  // The metrics listener's address, host:port, serving GET /metrics; empty: no listener.
  std::string MetricsAddr;
  bool AccessLog = false;          // one JSON line per request on standard output
  nps::ProdutoAllowList Produtos;  // NPS_PRODUTOS: the products served; unset serves every one
  // PAINEL_CHAVES: the results dashboard's keys, read at start-up; null: no dashboard at all.
  std::shared_ptr<painel::KeyStore> PainelChaves;
  // PAINEL_SEGREDO, or random bytes drawn at start-up: signs the dashboard's session cookies.
  std::string PainelSegredo;
};

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

// ADDR (default ":8080"), DATABASE_URL, METRICS_ADDR (default none), ACCESS_LOG ("stdout", or
// unset or empty for none) and NPS_PRODUTOS (optional: a comma-separated list of product names).
// Without a DATABASE_URL it writes "missing DATABASE_URL" to standard error and ends the process
// with status 2; an ACCESS_LOG of any other value, or an NPS_PRODUTOS entry that is not a valid
// product name ("invalid NPS_PRODUTOS: " and the reason), ends it the same way.
// PAINEL_CHAVES (optional) names the dashboard's keys file: one that cannot be read or parsed
// ends it the same way ("invalid PAINEL_CHAVES: <path>: line N: ..."), as does a PAINEL_SEGREDO
// shorter than 32 bytes.
config mustLoadConfig();

}  // namespace server
