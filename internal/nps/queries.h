// The survey store: every SQL statement on survey rows, and the hashed client address stored
// with each request.
//
// Table names are written into the statement texts (db::WithTable); that is safe because a
// db::ProductTable holds only letters a-z, digits and underscores. Every value travels as a
// numbered parameter.
//
// Thread safety: a Store has no mutable state; one Store serves every request task at once.
// Each method but GetHistorico and DecidePedido runs exactly one statement (EnsureTable runs the
// table script) on a connection of its own from the pool, under the caller's context: a context
// that ends while the statement waits or runs fails it (see platform/pg). GetHistorico sends its
// two statements in one flight on the caller's leased connection (Lease); DecidePedido runs its
// statements in one transaction on one connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/product_table.h"
#include "internal/db/schema.h"
#include "internal/nps/records.h"
#include "internal/nps/table_caps.h"
#include "internal/webhooks/config.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/net/ip.h"
#include "platform/pg/pool.h"

namespace nps {

// What a user's history says, as both history checks read it.
struct Historico {
  bool RespostaValidaRecente = false;  // HasRespostaValidaRecente's answer
  bool PedidoEmAbertoRecente = false;  // HasPedidoEmAbertoRecente's answer
};

// What the open-request checks decided for one user.
struct PedidoDecision {
  enum class Outcome { kRespostaRecente, kPedidoEmAberto, kGranted };
  Outcome outcome = Outcome::kGranted;
  std::string id;  // the new request's id; set only when granted
};

class Store {
 public:
  // `webhooks`, when it has endpoints, makes PatchRegistro write their events (see there);
  // `on_event` then runs after each statement that wrote one (it wakes the delivery).
  explicit Store(std::shared_ptr<platform::pg::Pool> pool,
                 db::TableCheck table_check = db::TableCheck::kScript,
                 std::shared_ptr<const webhooks::config> webhooks = nullptr,
                 std::function<void()> on_event = nullptr)
      : pool_(std::move(pool)),
        table_check_(table_check),
        webhooks_(std::move(webhooks)),
        on_event_(std::move(on_event)) {}

  // Makes sure `table` and its indexes exist (db::EnsureNPSTable on the store's pool, with the
  // store's table check); the script's error unchanged.
  platform::Awaitable<platform::Status> EnsureTable(const platform::context::Context::Ptr& ctx,
                                                    const db::ProductTable& table) const;

  // Whether `table` exists and how many product tables the database holds (for TableCaps).
  platform::Awaitable<platform::Result<TableCensus>> ProductTableCensus(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table) const;

  // Whether the tenant's user gave a valid, finished answer within the last 45 days, by the
  // database's clock. Only a failure of the statement is an error.
  platform::Awaitable<platform::Result<bool>> HasRespostaValidaRecente(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      std::string_view inquilino, std::string_view usuario) const;

  // Whether the tenant's user has a request still open that was created within the last 10 days.
  platform::Awaitable<platform::Result<bool>> HasPedidoEmAbertoRecente(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      std::string_view inquilino, std::string_view usuario) const;

  // Both history checks at once, HasRespostaValidaRecente's statement then
  // HasPedidoEmAbertoRecente's, in one flight on `lease`'s connection (libpq's pipeline mode: one
  // round trip), which the caller keeps for the DecidePedido that may follow (one connection
  // taken from the pool instead of two). Reads like the two calls in that order: when the first
  // check answers yes and only the second fails, the first's answer stands
  // (RespostaValidaRecente, the second left false); otherwise a failure of either is the error.
  // REQUIRES: `lease` holds a connection outside any transaction.
  platform::Awaitable<platform::Result<Historico>> GetHistorico(
      platform::pg::Pool::Lease& lease, const platform::context::Context::Ptr& ctx,
      const db::ProductTable& table, std::string_view inquilino, std::string_view usuario) const;
  // A connection of the store's pool for the caller alone (see platform::pg::Pool::Acquire).
  platform::Awaitable<platform::Result<platform::pg::Pool::Lease>> Lease(
      const platform::context::Context::Ptr& ctx) const;

  // The whole decision of an open request, serialised per user across every process on the
  // database: in one transaction on one connection, takes the advisory lock of
  // GrantLockId(GrantKey(table, tenant, user)), then runs HasRespostaValidaRecente, then
  // HasPedidoEmAbertoRecente and, when neither holds, inserts the open request (statements::
  // kCreatePedido: the validated, normalised `in`, the User-Agent of the request that asked and
  // the hashed client address, ipHash, each stored as given, the empty text never as NULL), with
  // their own statements and in that order, and commits. The statements go in two flights
  // (libpq's pipeline mode): BEGIN, the lock and both checks; then the insert and COMMIT; a
  // refusal ends the transaction with ROLLBACK. So of simultaneous calls for one user,
  // whichever processes make them, at most one is granted: each sees the rows the ones before it
  // committed.
  //
  // Any failure (taking the connection or the lock, a check, the insert, the commit) is an error,
  // and then nothing of the transaction remains, except after a context that ended while the
  // COMMIT was at the server. A context that ends while the call waits for the lock leaves no
  // lock and no transaction behind (see platform/pg/transaction.h).
  // `lease`, when it holds a connection (outside any transaction), is used and emptied; otherwise
  // the call takes a connection of its own.
  platform::Awaitable<platform::Result<PedidoDecision>> DecidePedido(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      std::string_view user_agent, std::string_view address_hash, const PedidoInput& in,
      platform::pg::Pool::Lease lease = {}) const;

  // The request with identifier `id`; nullopt when no row has it. An id that is not a uuid is
  // rejected by the server with an error (not the no-row outcome).
  platform::Awaitable<platform::Result<std::optional<Registro>>> GetRegistro(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      std::string_view id) const;

  // Saves a (partial) answer: the score and justification when given; finishing sets the status
  // to 'respondido' and the answered-at time once (the first finish wins). An id that matches no
  // row is no error.
  //
  // When webhook endpoints receive resposta.finalizada or resposta.alterada for the table's
  // product, the same statement also writes the event into the outbox
  // (webhooks::statements::kPatchRegistroComEvento): an update that succeeds has its event
  // stored, one that fails has none. Otherwise the statement is statements::kPatchRegistro.
  platform::Awaitable<platform::Status> PatchRegistro(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      std::string_view id, std::optional<int64_t> nota,
      const std::optional<std::string>& justificativa, bool finalizar) const;

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
  db::TableCheck table_check_;
  std::shared_ptr<const webhooks::config> webhooks_;
  std::function<void()> on_event_;
};

std::shared_ptr<const Store> NewStore(std::shared_ptr<platform::pg::Pool> pool,
                                      db::TableCheck table_check = db::TableCheck::kScript,
                                      std::shared_ptr<const webhooks::config> webhooks = nullptr,
                                      std::function<void()> on_event = nullptr);

// 64 lower-case hex digits from the canonical text of the client's address (an IPv4 address,
// and an IPv4-mapped IPv6 one, in dotted decimal; other IPv6 addresses in RFC 5952 form): its
// SHA-256 when `key` is empty, else its HMAC-SHA256 under `key` (NPS_IP_CHAVE). The plain digest
// only hides an address from a casual reader: anyone can hash all of IPv4 in minutes and look
// the digest up. Under a secret key the same address still gives the same hash (requests of one
// client can be told apart from another's), but without the key no address can be found from
// it. The empty text when the address is unknown.
std::string ipHash(const std::optional<platform::net::IPAddress>& address,
                   std::string_view key = {});

}  // namespace nps
