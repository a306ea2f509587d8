// The dashboard's reads. Figures follow nps-report's definitions exactly (the tests compare
// them): valid rows only; an answer counts in the period of its respondido_em, a request in that
// of its pedido_criado_em, each day in the session's time zone; the arithmetic is
// internal/reports/score.h. Every value is a $n parameter; the only text formatted into SQL is a
// db::ProductTable's name.
//
// The summaries (summary_schema.h) hold the same figures by month, made by the same
// definitions; a month they hold may lag the product table by the refresher's bound when its
// rows were changed outside the service's and nps-admin's statements (summary_refresher.h).
//
// The statements are written for the indexes that EnsurePainelIndexes adds (a range of
// respondido_em among valid answers, a range of pedido_criado_em among valid requests), and are
// still correct, only slower, without them.
//
// Thread safety: the functions share nothing; each runs on the connection it is given.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/product_table.h"
#include "internal/painel/filters.h"
#include "internal/reports/score.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"

namespace painel {

struct Ponto {
  std::string inicio;  // first day of the week (Monday) or month
  reports::Counts notas;
};

struct InquilinoLinha {
  std::string codigo;
  std::string nome;  // on the tenant's latest request among the period's rows
  int64_t pedidos = 0;
  int64_t respondidos = 0;
  reports::Counts notas;
};

struct Resumo {
  Periodo periodo;
  int64_t pedidos = 0;      // requests created in the period
  int64_t respondidos = 0;  // finished in the period, with a score or not
  reports::Counts notas;    // finished in the period with a score
  std::array<int64_t, 10> distribuicao{};
  std::vector<Ponto> serie;                // every week or month of the period, oldest first
  std::vector<InquilinoLinha> inquilinos;  // most answers first, then by code
};

struct Resposta {
  std::string id;
  std::string inquilino_codigo, inquilino_nome, usuario_nome;
  std::optional<int64_t> nota;
  std::optional<std::string> justificativa;
  std::chrono::system_clock::time_point respondido_em;
  std::string cursor;  // what `depois` takes to start after this answer
};

struct PaginaRespostas {
  Periodo periodo;
  std::vector<Resposta> respostas;     // newest first
  std::optional<std::string> proximo;  // the cursor of the next page, when there is one
};

// The whole summary of one product. With `resumos` (the summary tables exist), the whole
// calendar months of the period whose summary is ready come from them and the other days from
// the product table; without, every day from the product table. The period first, then the
// passes (summaries, answers, requests, trend) at once on pooled connections, each statement in
// its own implicit transaction, so that no lock on the product table outlives one statement
// (the survey's table script waits for them).
platform::Awaitable<platform::Result<Resumo>> LoadResumo(const platform::context::Context::Ptr& ctx,
                                                         platform::pg::Pool& pool,
                                                         const db::ProductTable& table,
                                                         const Filtro& filtro, bool resumos);

// The rows the live passes add up, over days `de`..`ate` (both included) of the whole product:
// the valid answers finished then, by tenant, tenant name and score (nullopt: finished without
// one), and the valid requests created then, by tenant and name; each group with its latest
// request (microseconds since the epoch). The summaries are made of them, one day at a time, so
// that no statement holds the product table's lock for long.
struct GrupoRespostas {
  std::string codigo, nome;
  std::optional<int64_t> nota;
  int64_t respostas = 0;
  int64_t ultimo_pedido = 0;
};
struct GrupoPedidos {
  std::string codigo, nome;
  int64_t pedidos = 0;
  int64_t ultimo_pedido = 0;
};
platform::Awaitable<platform::Result<std::vector<GrupoRespostas>>> LoadGruposRespostas(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, const std::string& de, const std::string& ate);
platform::Awaitable<platform::Result<std::vector<GrupoPedidos>>> LoadGruposPedidos(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, const std::string& de, const std::string& ate);

// One page of answers matching `filtro`, after filtro.cursor. A malformed cursor fails with
// the page's message. `limit` at most 1000.
platform::Awaitable<platform::Result<PaginaRespostas>> LoadRespostas(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, const Filtro& filtro, int limit);

// Answers and NPS of the last 30 days, for the product list.
platform::Awaitable<platform::Result<reports::Counts>> LoadUltimos30Dias(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table);

// Whether `text` is a cursor this code made (it says nothing of whether it still points at a
// row: a cursor keeps working after its row is gone).
bool ValidCursor(std::string_view text);

}  // namespace painel
