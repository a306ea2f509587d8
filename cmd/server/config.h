// The process configuration, read once from the environment at start-up.
#pragma once

#include <string>
#include <string_view>

#include "internal/nps/produtos.h"

namespace server {

struct config {
  std::string Addr;                // listen address, host:port; an empty host means every interface
  std::string DatabaseURL;         // PostgreSQL connection string, handed unchanged to the pool
  nps::ProdutoAllowList Produtos;  // NPS_PRODUTOS: the products served; unset serves every one
};

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

// ADDR (default ":8080") and DATABASE_URL. Without a DATABASE_URL it writes
// "missing DATABASE_URL" to standard error and ends the process with status 2.
// NPS_PRODUTOS (optional): a comma-separated list of product names; when one of them is not a
// valid product name it writes "invalid NPS_PRODUTOS: " and the reason to standard error and
// ends the process with status 2.
config mustLoadConfig();

}  // namespace server
