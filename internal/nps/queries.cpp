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
#include "platform/pg/transaction.h"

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

// The statements below run either through the pool (a connection each) or on one connection held
// for a transaction: both offer QueryRow with the same contract.

// Both history checks: a row means yes, the no-row outcome means no.
template <class Runner>
Awaitable<Result<bool>> hasRow(Runner& runner, const Context::Ptr& ctx, std::string statement,
                               std::string_view inquilino, std::string_view usuario) {
  const std::array<Param, 2> params{Param(inquilino), Param(usuario)};
  auto row = co_await runner.QueryRow(ctx, statement, params);
  if (!row) co_return platform::Fail(row.error());
  if (!row->has_value()) co_return false;
  if (auto one = (*row)->Int(0); !one) co_return platform::Fail(one.error());
  co_return true;
}

template <class Runner>
Awaitable<Result<std::string>> insertPedido(Runner& runner, const Context::Ptr& ctx,
                                            const db::ProductTable& table,
                                            std::string_view user_agent,
                                            std::string_view address_hash, const PedidoInput& in) {
  const std::array<Param, 8> params{Param(in.InquilinoCodigo), Param(in.InquilinoNome),
                                    Param(in.UsuarioCodigo),   Param(in.UsuarioNome),
                                    Param(in.UsuarioEmail),    Param(in.UsuarioTelefone),
                                    Param(user_agent),         Param(address_hash)};
  auto row = co_await runner.QueryRow(ctx, db::WithTable(kCreatePedido, table), params);
  if (!row) co_return platform::Fail(row.error());
  if (!row->has_value()) co_return platform::Fail("insert returned no row");
  co_return (*row)->Text(0);
}

// The checks and the insert of DecidePedido on the connection that holds its transaction.
Awaitable<Result<PedidoDecision>> decideLocked(
    platform::pg::Connection& conn, const Context::Ptr& ctx, const db::ProductTable& table,
    std::string_view user_agent, std::string_view address_hash, const PedidoInput& in) {
  using Outcome = PedidoDecision::Outcome;
  const std::string lock_id =
      std::to_string(GrantLockId(GrantKey(table, in.InquilinoCodigo, in.UsuarioCodigo)));
  const std::array<Param, 1> lock_params{Param(lock_id)};
  if (auto locked = co_await conn.ExecParams(ctx, kLockGrant, lock_params); !locked)
    co_return platform::Fail(locked.error().Wrap("grant lock"));
  auto answered = co_await hasRow(conn, ctx, db::WithTable(kHasRespostaValidaRecente, table),
                                  in.InquilinoCodigo, in.UsuarioCodigo);
  if (!answered) co_return platform::Fail(answered.error());
  if (*answered) co_return PedidoDecision{Outcome::kRespostaRecente, ""};
  auto open = co_await hasRow(conn, ctx, db::WithTable(kHasPedidoEmAbertoRecente, table),
                              in.InquilinoCodigo, in.UsuarioCodigo);
  if (!open) co_return platform::Fail(open.error());
  if (*open) co_return PedidoDecision{Outcome::kPedidoEmAberto, ""};
  auto id = co_await insertPedido(conn, ctx, table, user_agent, address_hash, in);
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
  if (webhooks && webhooks->empty()) webhooks = nullptr;
  return std::make_shared<const Store>(std::move(pool), table_check, std::move(webhooks),
                                       std::move(on_event));
}

Awaitable<Status> Store::EnsureTable(const Context::Ptr& ctx, const db::ProductTable& table) const {
  co_return co_await db::EnsureNPSTable(ctx, *pool_, table, table_check_);
}

Awaitable<Result<TableCensus>> Store::ProductTableCensus(const Context::Ptr& ctx,
                                                         const db::ProductTable& table) const {
  const std::array<Param, 2> params{Param(table.name()), Param(db::ProductTable::kPrefix)};
  auto row = co_await pool_->QueryRow(ctx, kProductTableCensus, params);
  if (!row) co_return platform::Fail(row.error());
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

Awaitable<Result<PedidoDecision>> Store::DecidePedido(const Context::Ptr& ctx,
                                                      const db::ProductTable& table,
                                                      std::string_view user_agent,
                                                      std::string_view address_hash,
                                                      const PedidoInput& in) const {
  Result<PedidoDecision> decision = platform::Fail("no decision");
  auto done = co_await platform::pg::InTransaction(
      *pool_, ctx, [&](platform::pg::Connection& conn) -> Awaitable<Status> {
        decision = co_await decideLocked(conn, ctx, table, user_agent, address_hash, in);
        if (!decision) co_return std::unexpected(decision.error());
        co_return Status();
      });
  if (!done) co_return platform::Fail(done.error());
  co_return decision;
}

Awaitable<Result<std::optional<Registro>>> Store::GetRegistro(const Context::Ptr& ctx,
                                                              const db::ProductTable& table,
                                                              std::string_view id) const {
  const std::array<Param, 1> params{Param(id)};
  auto row = co_await pool_->QueryRow(ctx, db::WithTable(kGetRegistro, table), params);
  if (!row) co_return platform::Fail(row.error());
  if (!row->has_value()) co_return std::optional<Registro>();
  auto reg = readRegistro(**row);
  if (!reg) co_return platform::Fail(reg.error());
  co_return std::optional<Registro>(std::move(*reg));
}

Awaitable<Status> Store::PatchRegistro(const Context::Ptr& ctx, const db::ProductTable& table,
                                       std::string_view id, std::optional<int64_t> nota,
                                       const std::optional<std::string>& justificativa,
                                       bool finalizar) const {
  std::optional<std::string> nota_text;
  if (nota) nota_text = std::to_string(*nota);
  const std::array<Param, 4> params{Param(id), nota_text ? Param(*nota_text) : Param(),
                                    justificativa ? Param(*justificativa) : Param(),
                                    Param(finalizar ? "true" : "false")};
  if (webhooks_) {
    auto finalizada = webhooks_->Destinos(webhooks::kRespostaFinalizada, table.produto());
    auto alterada = webhooks_->Destinos(webhooks::kRespostaAlterada, table.produto());
    if (!finalizada.empty() || !alterada.empty()) {
      std::string finalizada_text = webhooks::TextArray(finalizada);
      std::string alterada_text = webhooks::TextArray(alterada);
      const std::array<Param, 7> with_event{params[0],    params[1],       params[2],
                                            params[3],    table.produto(), finalizada_text,
                                            alterada_text};
      auto row = co_await pool_->QueryRow(
          ctx, db::WithTable(webhooks::statements::kPatchRegistroComEvento, table), with_event);
      if (!row) co_return platform::Fail(row.error());
      if (row->has_value() && on_event_) on_event_();
      co_return Status{};
    }
  }
  co_return co_await pool_->ExecParams(ctx, db::WithTable(kPatchRegistro, table), params);
}

std::string ipHash(const std::optional<platform::net::IPAddress>& address, std::string_view key) {
  if (!address) return "";
  std::string text = platform::net::FormatIP(*address);
  return platform::crypto::LowerHex(key.empty() ? platform::crypto::Sha256(text)
                                                : platform::crypto::HmacSha256(key, text));
}

}  // namespace nps
