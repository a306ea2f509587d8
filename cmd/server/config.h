// The process configuration, read once from the environment at start-up.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/schema.h"
#include "internal/nps/produtos.h"

namespace server {

struct config {
  std::string Addr;         // listen address, host:port; an empty host means every interface
  std::string DatabaseURL;  // PostgreSQL connection string, handed unchanged to the pool
  // The metrics listener's address, host:port, serving GET /metrics; empty: no listener.
  std::string MetricsAddr;
  bool AccessLog = false;          // one JSON line per request on standard output
  nps::ProdutoAllowList Produtos;  // NPS_PRODUTOS: the products served; unset serves every one
  // NPS_TABELAS: "script" (the default) runs the table script before every survey request;
  // "catalogo" asks the catalog first and runs the script only when something is missing.
  db::TableCheck Tabelas = db::TableCheck::kScript;
};

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

// ADDR (default ":8080"), DATABASE_URL, METRICS_ADDR (default none), ACCESS_LOG ("stdout", or
// unset or empty for none), NPS_PRODUTOS (optional: a comma-separated list of product names) and
// NPS_TABELAS ("script", the default, or "catalogo").
// Without a DATABASE_URL it writes "missing DATABASE_URL" to standard error and ends the process
// with status 2; an ACCESS_LOG of any other value, or an NPS_PRODUTOS entry that is not a valid
// product name ("invalid NPS_PRODUTOS: " and the reason), or an NPS_TABELAS of another value,
// ends it the same way.
config mustLoadConfig();

}  // namespace server
