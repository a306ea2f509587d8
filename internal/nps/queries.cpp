/*
 * Runs the survey's SQL against the product's own table, whose name db::WithTable puts into each
 * statement. The plain reads and saves take a connection from the pool for one statement, while
 * the grant decision holds one connection for a whole transaction. The two history checks exist
 * alone, as a pair without the lock, and again under the lock just before the insert, which is
 * where a grant is decided. Database errors come back as failed Results, and a missing row has a
 * meaning that differs by method.
 */
#include "internal/nps/queries.h"

#include <array>

#include "internal/db/product_table.h"
#include "internal/db/schema.h"
#include "internal/nps/grant_key.h"
#include "internal/nps/statements.h"
#include "internal/webhooks/outbox.h"
#include "internal/webhooks/statements.h"
#include "platform/crypto/hmac.h"
#include "platform/net/ip.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::Param;

using statements::kCreatePedido;
using statements::kGetRegistro;
using statements::kHasPedidoEmAbertoRecente;
using statements::kHasRespostaValidaRecente;
using statements::kLockGrant;
using statements::kPatchRegistro;
using statements::kProductTableCensus;

// Both history checks: a row means yes, the no-row outcome means no.
template <class Runner>
Awaitable<Result<bool>> hasRow(Runner& runner, const Context::Ptr& ctx, std::string statement,
                               std::string_view inquilino, std::string_view usuario) {
  // Runner is either the pool or a leased connection; only QueryRow is needed of it. The statement
  // was taken by value, so its text lives in this coroutine's frame until the query is over.
  const std::array<Param, 2> params{Param(inquilino), Param(usuario)};
  auto row = co_await runner.QueryRow(ctx, statement, params);
  if (!row) co_return platform::Fail(row.error());
  // Three outcomes are kept apart: a failed query, a query without a row, and a row.
  if (!row->has_value()) co_return false;
  // The column is read only to make sure that it holds an integer; its value is not compared.
  if (auto one = (*row)->Int(0); !one) co_return platform::Fail(one.error());
  co_return true;
}

// Whether a history check's row says yes: a row holding 1; no row is no.
Result<bool> checkSaysYes(const std::optional<platform::pg::Row>& row) {
  // The same rule as hasRow, for rows that a pipeline has already fetched.
  if (!row) return false;
  if (auto one = row->Int(0); !one) return platform::Fail(one.error());
  return true;
}

// DecidePedido's transaction on its leased connection, in two flights (libpq's pipeline mode):
// BEGIN, the user's lock and both checks; then, when neither check holds, the insert and COMMIT.
// A refusal or any failure ends it with ROLLBACK, sent while the context lasts and the
// connection is sound; otherwise the pool rolls it back as it takes the connection back.
Awaitable<Result<PedidoDecision>> decideInTransaction(
    platform::pg::Connection& conn, const Context::Ptr& ctx, const db::ProductTable& table,
    std::string_view user_agent, std::string_view address_hash, const PedidoInput& in) {
  using Outcome = PedidoDecision::Outcome;
  using Pipelined = platform::pg::Connection::Pipelined;
  // The result is dropped on purpose: the caller reports the refusal or the first error, and a
  // failed ROLLBACK must not take its place.
  auto rollback = [&]() -> Awaitable<void> { (void)co_await conn.Exec(ctx, "ROLLBACK"); };

  // The id is derived from the table and the two codes, so requests for the same user of the same
  // product ask for the same lock.
  const std::string lock_id =
      std::to_string(GrantLockId(GrantKey(table, in.InquilinoCodigo, in.UsuarioCodigo)));
  const std::array<Param, 1> lock_params{Param(lock_id)};
  const std::array<Param, 2> user{Param(in.InquilinoCodigo), Param(in.UsuarioCodigo)};
  const std::string answered_sql = db::WithTable(kHasRespostaValidaRecente, table);
  const std::string open_sql = db::WithTable(kHasPedidoEmAbertoRecente, table);
  // The order matters twice. The lock comes before the checks, so that they read the history while
  // it is held, and the positions are used below: 1 is the lock, 2 and 3 are the checks.
  const std::array<Pipelined, 4> checks{Pipelined{"BEGIN", {}}, Pipelined{kLockGrant, lock_params},
                                        Pipelined{answered_sql, user}, Pipelined{open_sql, user}};
  // Starts at -1, which matches no position, so an error not tied to a statement is not taken for
  // a lock failure.
  int failed = -1;
  auto checked = co_await conn.Pipeline(ctx, checks, &failed);
  if (!checked) {
    co_await rollback();
    if (failed == 1) co_return platform::Fail(checked.error().Wrap("grant lock"));
    co_return platform::Fail(checked.error());
  }
  auto answered = checkSaysYes((*checked)[2]);
  auto open = checkSaysYes((*checked)[3]);
  // Both results are tested for errors before either is dereferenced. One ROLLBACK serves all four
  // cases, and the lines after it tell them apart.
  if (!answered || !open || *answered || *open) {
    co_await rollback();
    if (!answered) co_return platform::Fail(answered.error());
    // Comes before the test of `open`, so a recent answer decides even when the second check could
    // not be read. If both checks say yes, the reply is kRespostaRecente.
    if (*answered) co_return PedidoDecision{Outcome::kRespostaRecente, ""};
    if (!open) co_return platform::Fail(open.error());
    co_return PedidoDecision{Outcome::kPedidoEmAberto, ""};
  }

  // The position in this array is the statement's parameter number, so the order must follow
  // kCreatePedido.
  const std::array<Param, 8> fields{Param(in.InquilinoCodigo), Param(in.InquilinoNome),
                                    Param(in.UsuarioCodigo),   Param(in.UsuarioNome),
                                    Param(in.UsuarioEmail),    Param(in.UsuarioTelefone),
                                    Param(user_agent),         Param(address_hash)};
  const std::string insert_sql = db::WithTable(kCreatePedido, table);
  // Sending COMMIT along saves a round trip. In libpq's pipeline mode a failed statement causes
  // those after it to be skipped up to the next sync point, so a failed insert is not followed by
  // a commit.
  const std::array<Pipelined, 2> insert{Pipelined{insert_sql, fields}, Pipelined{"COMMIT", {}}};
  auto inserted = co_await conn.Pipeline(ctx, insert);
  if (!inserted) {
    co_await rollback();
    co_return platform::Fail(inserted.error());
  }
  if (!(*inserted)[0]) {
    // COMMIT went with the insert: a statement that returned no row committed nothing else.
    co_return platform::Fail("insert returned no row");
  }
  // By now the transaction is committed. An id that cannot be read is reported as a failure
  // although the row exists.
  auto id = (*inserted)[0]->Text(0);
  if (!id) co_return platform::Fail(id.error());
  co_return PedidoDecision{Outcome::kGranted, std::move(*id)};
}

// The columns of statements::kGetRegistro, read by name into a Registro.
constexpr auto kRegistroColumns = std::tuple{
    platform::pg::Column{"id", &Registro::ID},
    platform::pg::Column{"status", &Registro::Status},
    platform::pg::Column{"nota", &Registro::Nota},
    platform::pg::Column{"justificativa", &Registro::Justificativa},
    platform::pg::Column{"pedido_criado_em", &Registro::PedidoCriadoEm},
    platform::pg::Column{"respondido_em", &Registro::RespondidoEm},
};

// The record is returned only when the scan succeeds, so a caller does not get one that is half
// filled.
Result<Registro> readRegistro(const platform::pg::Row& row) {
  Registro reg;
  if (auto scanned = row.Scan(reg, kRegistroColumns); !scanned)
    return platform::Fail(scanned.error());
  return reg;
}

}  // namespace

std::shared_ptr<const Store> NewStore(std::shared_ptr<platform::pg::Pool> pool,
                                      db::TableCheck table_check,
                                      std::shared_ptr<const webhooks::config> webhooks,
                                      std::function<void()> on_event) {
  // Turning an empty configuration into null lets PatchRegistro skip the webhook path with a
  // single pointer test.
  if (webhooks && webhooks->empty()) webhooks = nullptr;
  return std::make_shared<const Store>(std::move(pool), table_check, std::move(webhooks),
                                       std::move(on_event));
}

Awaitable<Status> Store::EnsureTable(const Context::Ptr& ctx, const db::ProductTable& table) const {
  co_return co_await db::EnsureNPSTable(ctx, *pool_, table, table_check_);
}

Awaitable<Result<TableCensus>> Store::ProductTableCensus(const Context::Ptr& ctx,
                                                         const db::ProductTable& table) const {
  // The first parameter is this product's table name, the second the prefix that product tables
  // share. One row answers both questions: column 0 whether the table exists, column 1 the count.
  const std::array<Param, 2> params{Param(table.name()), Param(db::ProductTable::kPrefix)};
  auto row = co_await pool_->QueryRow(ctx, kProductTableCensus, params);
  if (!row) co_return platform::Fail(row.error());
  // Unlike in the history checks, a missing row is an error here, since it would leave the count
  // unknown.
  if (!row->has_value()) co_return platform::Fail("table census returned no row");
  auto exists = (*row)->Bool(0);
  if (!exists) co_return platform::Fail(exists.error());
  auto count = (*row)->Int(1);
  if (!count) co_return platform::Fail(count.error());
  co_return TableCensus{*exists, static_cast<uint64_t>(*count)};
}

Awaitable<Result<bool>> Store::HasRespostaValidaRecente(const Context::Ptr& ctx,
                                                        const db::ProductTable& table,
                                                        std::string_view inquilino,
                                                        std::string_view usuario) const {
  // The same statement also runs in GetHistorico and decideInTransaction, so a change to its
  // parameters or result reaches all three.
  co_return co_await hasRow(*pool_, ctx, db::WithTable(kHasRespostaValidaRecente, table), inquilino,
                            usuario);
}

Awaitable<Result<bool>> Store::HasPedidoEmAbertoRecente(const Context::Ptr& ctx,
                                                        const db::ProductTable& table,
                                                        std::string_view inquilino,
                                                        std::string_view usuario) const {
  co_return co_await hasRow(*pool_, ctx, db::WithTable(kHasPedidoEmAbertoRecente, table), inquilino,
                            usuario);
}

// The lease can be used for GetHistorico and then moved into DecidePedido, so that both run on one
// connection.
Awaitable<Result<platform::pg::Pool::Lease>> Store::Lease(const Context::Ptr& ctx) const {
  co_return co_await pool_->Acquire(ctx);
}

// Takes no lock, so the answer may be out of date as soon as it is read. It can spare a
// transaction, but DecidePedido must still repeat both checks before it inserts.
Awaitable<Result<Historico>> Store::GetHistorico(platform::pg::Pool::Lease& lease,
                                                 const Context::Ptr& ctx,
                                                 const db::ProductTable& table,
                                                 std::string_view inquilino,
                                                 std::string_view usuario) const {
  using Pipelined = platform::pg::Connection::Pipelined;
  const std::array<Param, 2> user{Param(inquilino), Param(usuario)};
  const std::string answered_sql = db::WithTable(kHasRespostaValidaRecente, table);
  const std::string open_sql = db::WithTable(kHasPedidoEmAbertoRecente, table);
  const std::array<Pipelined, 2> checks{Pipelined{answered_sql, user}, Pipelined{open_sql, user}};
  int failed = -1;
  auto rows = co_await lease->Pipeline(ctx, checks, &failed);
  // Position 1 is the second check. A failure at position 0 is not retried, as there is then no
  // first answer to recover.
  if (!rows && failed == 1) {
    // The flight's error hides the first check's answer; a yes there decides without the
    // second. Asked again alone, on the same connection.
    auto answered = co_await hasRow(*lease, ctx, answered_sql, inquilino, usuario);
    // The false stands for a check that gave no answer, not for one that said no. When the
    // repeated check says no or fails too, the flight's own error is returned below.
    if (answered && *answered) co_return Historico{true, false};
  }
  if (!rows) co_return platform::Fail(rows.error());
  Historico historico;
  auto answered = checkSaysYes((*rows)[0]);
  if (!answered) co_return platform::Fail(answered.error());
  historico.RespostaValidaRecente = *answered;
  auto open = checkSaysYes((*rows)[1]);
  if (!open) {
    // The same precedence as above: a recent answer is enough, even if the second row cannot be
    // read.
    if (historico.RespostaValidaRecente) co_return historico;
    co_return platform::Fail(open.error());
  }
  historico.PedidoEmAbertoRecente = *open;
  co_return historico;
}

// Takes the lease over by value: the connection goes back to the pool when this call ends,
// whatever the outcome.
Awaitable<Result<PedidoDecision>> Store::DecidePedido(
    const Context::Ptr& ctx, const db::ProductTable& table, std::string_view user_agent,
    std::string_view address_hash, const PedidoInput& in, platform::pg::Pool::Lease lease) const {
  // An empty lease means that the caller holds no connection, so one is taken here. A caller that
  // still holds one should pass it, or the request would occupy two.
  if (!lease) {
    auto taken = co_await pool_->Acquire(ctx);
    if (!taken) co_return platform::Fail(taken.error());
    lease = std::move(*taken);
  }
  // Awaited here rather than handed on, because `lease` lives in this coroutine's frame and the
  // transaction uses its connection to the end.
  co_return co_await decideInTransaction(*lease, ctx, table, user_agent, address_hash, in);
}

Awaitable<Result<std::optional<Registro>>> Store::GetRegistro(const Context::Ptr& ctx,
                                                              const db::ProductTable& table,
                                                              std::string_view id) const {
  const std::array<Param, 1> params{Param(id)};
  auto row = co_await pool_->QueryRow(ctx, db::WithTable(kGetRegistro, table), params);
  if (!row) co_return platform::Fail(row.error());
  // An unknown id is a success holding an empty optional, which callers must tell apart from a
  // failed query.
  if (!row->has_value()) co_return std::optional<Registro>();
  auto reg = readRegistro(**row);
  if (!reg) co_return platform::Fail(reg.error());
  co_return std::optional<Registro>(std::move(*reg));
}

Awaitable<Status> Store::PatchRegistro(const Context::Ptr& ctx, const db::ProductTable& table,
                                       std::string_view id, std::optional<int64_t> nota,
                                       const std::optional<std::string>& justificativa,
                                       bool finalizar) const {
  // Declared outside the condition so that the digits outlive the parameters made from them.
  std::optional<std::string> nota_text;
  if (nota) nota_text = std::to_string(*nota);
  // An absent field is sent as Param(), which keeps it distinct from a value: an empty
  // justificativa still goes out as a text, and a nota of 0 as "0".
  const std::array<Param, 4> params{Param(id), nota_text ? Param(*nota_text) : Param(),
                                    justificativa ? Param(*justificativa) : Param(),
                                    Param(finalizar ? "true" : "false")};
  if (webhooks_) {
    auto finalizada = webhooks_->Destinos(webhooks::kRespostaFinalizada, table.produto());
    auto alterada = webhooks_->Destinos(webhooks::kRespostaAlterada, table.produto());
    // One destination for either event is enough to take this path; the other list may then be
    // empty. With none for this product, the plain statement below does the save.
    if (!finalizada.empty() || !alterada.empty()) {
      std::string finalizada_text = webhooks::TextArray(finalizada);
      std::string alterada_text = webhooks::TextArray(alterada);
      // The first four parameters repeat those of the plain statement in the same order, so the
      // numbering of both statements must change together.
      const std::array<Param, 7> with_event{params[0],    params[1],       params[2],
                                            params[3],    table.produto(), finalizada_text,
                                            alterada_text};
      // A single statement carries the save and the destinations, so no second call can fail after
      // the save has gone through.
      auto row = co_await pool_->QueryRow(
          ctx, db::WithTable(webhooks::statements::kPatchRegistroComEvento, table), with_event);
      if (!row) co_return platform::Fail(row.error());
      // The callback runs only after the statement has succeeded and returned a row. No row is
      // still a success, just without the call.
      if (row->has_value() && on_event_) on_event_();
      co_return Status{};
    }
  }
  co_return co_await pool_->ExecParams(ctx, db::WithTable(kPatchRegistro, table), params);
}

// An absent address gives an empty text, not the hash of one. Otherwise the result is 64 lowercase
// hex digits: plain SHA-256 when no key is set, HMAC-SHA-256 with one. Setting or changing the key
// therefore gives the same address a different hash, and rows written before and after no longer
// match on it.
std::string ipHash(const std::optional<platform::net::IPAddress>& address, std::string_view key) {
  if (!address) return "";
  std::string text = platform::net::FormatIP(*address);
  return platform::crypto::LowerHex(key.empty() ? platform::crypto::Sha256(text)
                                                : platform::crypto::HmacSha256(key, text));
}

}  // namespace nps
