// The dashboard's summary tables, in a schema of their own ("painel"), so that a summary of a
// long period reads a few thousand summary rows instead of every answer of a big product table.
// Kept by the dashboard's server (summary_refresher.h) and marked stale by nps-admin when it
// changes rows; the product tables themselves carry nothing for them.
//
//   painel.meses           one row per product table, session time zone and calendar month in
//                          that zone: the month's bounds as instants, whether its summary is
//                          ready (`pronto`), when it was last read again from the product table
//                          (`conferido_em`), a version that every outside change bumps, and the
//                          lease of the instance filling it;
//   painel.inquilinos_mes  per month, tenant code and tenant name: the valid answers finished in
//                          the month by score (1-10, and without one), the valid requests
//                          created in the month, and the latest request time among those rows
//                          (which picks the tenant's name, as the live reads do);
//   painel.dias            per day: the promoters, passives and detractors finished that day
//                          (the trend by week without a tenant filter).
//
// Header only: nps-admin includes it without linking the dashboard.
#pragma once

#include <string>
#include <string_view>

namespace painel {

// Creates the schema and its tables when missing; one simple-query text (one transaction),
// serialised between instances that start at once by an advisory lock.
inline constexpr std::string_view kSummarySchemaSql = R"sql(
SELECT pg_advisory_xact_lock(hashtext('painel.resumos'));
CREATE SCHEMA IF NOT EXISTS painel;
CREATE TABLE IF NOT EXISTS painel.meses (
  tabela text NOT NULL,
  fuso text NOT NULL,
  mes date NOT NULL,
  inicio timestamptz NOT NULL,
  fim timestamptz NOT NULL,
  tabela_oid oid,
  versao bigint NOT NULL DEFAULT 0,
  pronto bool NOT NULL DEFAULT false,
  conferido_em timestamptz,
  reservado_ate timestamptz,
  PRIMARY KEY (tabela, fuso, mes));
CREATE TABLE IF NOT EXISTS painel.inquilinos_mes (
  tabela text NOT NULL,
  fuso text NOT NULL,
  mes date NOT NULL,
  inquilino_codigo text NOT NULL,
  inquilino_nome text NOT NULL,
  nota_1 bigint NOT NULL, nota_2 bigint NOT NULL, nota_3 bigint NOT NULL, nota_4 bigint NOT NULL,
  nota_5 bigint NOT NULL, nota_6 bigint NOT NULL, nota_7 bigint NOT NULL, nota_8 bigint NOT NULL,
  nota_9 bigint NOT NULL, nota_10 bigint NOT NULL,
  sem_nota bigint NOT NULL,
  pedidos bigint NOT NULL,
  ultimo_pedido timestamptz NOT NULL,
  PRIMARY KEY (tabela, fuso, mes, inquilino_codigo, inquilino_nome));
CREATE TABLE IF NOT EXISTS painel.dias (
  tabela text NOT NULL,
  fuso text NOT NULL,
  dia date NOT NULL,
  promotores bigint NOT NULL,
  neutros bigint NOT NULL,
  detratores bigint NOT NULL,
  PRIMARY KEY (tabela, fuso, dia));
)sql";

// Whether the summary tables exist (a database where the dashboard never ran has none).
inline constexpr std::string_view kSummariesExistSql =
    "SELECT to_regclass('painel.meses') IS NOT NULL";

// For a statement that changes product rows in a data-modifying WITH query named `alterado`
// returning their pedido_criado_em and respondido_em: one more WITH item that marks every
// summarised month holding one of those instants as not ready, in every time zone, and bumps its
// version so that a fill already under way does not store what it read before the change. The
// product table's name is the statement's parameter `$N` where N is `table_param`.
// Append after the WITH item: "WITH alterado AS (...)" + StaleMonthsCte("$3") + " SELECT ...".
inline std::string StaleMonthsCte(std::string_view table_param) {
  std::string cte = R"sql(,
painel_obsoletos AS (
  UPDATE painel.meses m SET versao = m.versao + 1, pronto = false
  WHERE m.tabela = )sql";
  cte += table_param;
  cte += R"sql(::text AND EXISTS (
    SELECT 1 FROM alterado a
    WHERE (a.pedido_criado_em >= m.inicio AND a.pedido_criado_em < m.fim)
       OR (a.respondido_em >= m.inicio AND a.respondido_em < m.fim)))
)sql";
  return cte;
}

}  // namespace painel
