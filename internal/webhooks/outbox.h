// The outbox: events waiting for delivery, in webhooks.eventos. Rows are written by the
// answer's update itself (statements::kPatchRegistroComEvento); this file holds everything
// else that reads or changes them: creating the table, claiming due events, recording the
// outcome of attempts, and what an operator lists and queues again.
//
// Thread safety: stateless functions over the pool, safe from any coroutine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/pool.h"

namespace webhooks {

// Creates the schema "webhooks" and its table when missing. Safe to run from several
// instances at once.
platform::Awaitable<platform::Status> EnsureOutbox(const platform::context::Context::Ptr& ctx,
                                                   platform::pg::Pool& pool);

// One claimed attempt.
struct Evento {
  std::string ID;
  std::string Endpoint;                // the endpoint's URL
  std::string Corpo;                   // the message body, fixed when the event was written
  int Tentativas = 0;                  // attempts including this one
  std::chrono::milliseconds Idade{0};  // since the retry series began
};

// Claims up to `limit` due events of the endpoints `endpoints` (a TextArray of their URLs) for
// `lease`: nobody else claims them until it runs out.
platform::Awaitable<platform::Result<std::vector<Evento>>> Claim(
    const platform::context::Context::Ptr& ctx, platform::pg::Pool& pool, int limit,
    std::chrono::milliseconds lease, const std::string& endpoints);

enum class Estado { kPendente, kEntregue, kFalhou };
const char* EstadoName(Estado estado);  // "pendente", "entregue", "falhou"

struct Resultado {
  std::string ID;
  int Tentativas = 0;  // as claimed
  Estado Novo = Estado::kPendente;
  std::chrono::milliseconds Atraso{0};  // until the next attempt, for kPendente
  std::string Erro;                     // empty when delivered
};

// Records the outcomes of claimed attempts in one statement. An outcome whose event was claimed
// again in the meantime (its lease ran out) is dropped: the newer attempt decides.
platform::Awaitable<platform::Status> Record(const platform::context::Context::Ptr& ctx,
                                             platform::pg::Pool& pool,
                                             const std::vector<Resultado>& resultados);

struct PendingStats {
  int64_t pending = 0;
  double oldest_age_seconds = 0;
};
platform::Awaitable<platform::Result<PendingStats>> ReadPendingStats(
    const platform::context::Context::Ptr& ctx, platform::pg::Pool& pool);

// For operators.
struct Linha {
  std::string ID, Estado, Tipo, Produto, PedidoID, Endpoint, UltimoErro;
  int64_t Tentativas = 0;
  std::chrono::system_clock::time_point CriadoEm, ProximaEm;
};
struct Filtro {
  std::optional<std::string> Produto;
  std::optional<std::string> Estado;  // "pendente" or "falhou"
  int Limite = 1000;
};
// On the pool or on one connection (nps-admin).
template <class Runner>
platform::Awaitable<platform::Result<std::vector<Linha>>> List(
    const platform::context::Context::Ptr& ctx, Runner& runner, const Filtro& filtro);
// Queue one event again (any state: a receiver may have lost a delivered one) or every failed
// one, due now with a fresh retry series; returns how many were queued, and wakes the workers of
// every instance.
template <class Runner>
platform::Awaitable<platform::Result<int64_t>> Requeue(const platform::context::Context::Ptr& ctx,
                                                       Runner& runner, const std::string& id);
template <class Runner>
platform::Awaitable<platform::Result<int64_t>> RequeueFailed(
    const platform::context::Context::Ptr& ctx, Runner& runner);

// A PostgreSQL text[] literal of `items` ({"a","b"}), every element quoted and escaped.
std::string TextArray(const std::vector<std::string>& items);

}  // namespace webhooks
