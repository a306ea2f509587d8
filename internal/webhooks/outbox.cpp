/*
 * Runs the outbox statements against webhooks.eventos and converts between its rows and the
 * header's structs. An event passes through Claim, which moves its due time to the end of the
 * lease and counts the attempt, and then Record, which settles or reschedules it. The attempt
 * count carried from one to the other shows whether the claim still stands. EnsureOutbox has to
 * run before the rest, which all use its table. No state is kept between calls except in that
 * table.
 */
#include "internal/webhooks/outbox.h"

#include "internal/webhooks/statements.h"

namespace webhooks {
namespace {

using platform::Awaitable;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::Param;

// Lets a row callback read its columns in a row and check once at the end. A failed column yields
// T{} and sets `error` only if it is still empty, so the first failure is the one reported; the
// half-filled struct must then be discarded.
template <class T>
T Or(Result<T> value, std::optional<platform::Error>& error) {
  if (!value) {
    if (!error) error = value.error();
    return T{};
  }
  return std::move(*value);
}

// For statements whose column 0 is the number of rows changed. The requeue statements also return
// a count of notifications in column 1, which is not read here.
template <class Runner>
Awaitable<Result<int64_t>> CountingUpdate(const Context::Ptr& ctx, Runner& runner,
                                          std::string_view sql, std::span<const Param> params) {
  auto row = co_await runner.QueryRow(ctx, sql, params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return 0;
  co_return (*row)->Int(0);
}

}  // namespace

// These strings are stored as they are: the table's CHECK constraint and the statements'
// comparisons use the same spellings, so a change here must be made there too.
const char* EstadoName(Estado estado) {
  switch (estado) {
    case Estado::kPendente:
      return "pendente";
    case Estado::kEntregue:
      return "entregue";
    case Estado::kFalhou:
      return "falhou";
  }
  // Reached only by a value outside the enumerators.
  return "pendente";
}

std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    // Anything longer than the opening brace means an element was written, since even an empty one
    // adds two quotes. No items give {}, and the items a"b and an empty string give {"a\"b",""}.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Awaitable<Status> EnsureOutbox(const Context::Ptr& ctx, platform::pg::Pool& pool) {
  // The text holds several statements, which PostgreSQL refuses in a parameterised query, hence
  // Exec and not ExecParams as in Record.
  auto done = co_await pool.Exec(ctx, statements::kEnsureOutbox);
  if (!done) co_return Fail(done.error().Wrap("create the webhook outbox"));
  co_return Status{};
}

Awaitable<Result<std::vector<Evento>>> Claim(const Context::Ptr& ctx, platform::pg::Pool& pool,
                                             int limit, std::chrono::milliseconds lease,
                                             const std::string& endpoints) {
  std::string limit_text = std::to_string(limit);
  std::string lease_text = std::to_string(lease.count());
  const Param params[] = {limit_text, lease_text, endpoints};
  std::vector<Evento> out;
  // The column numbers follow the RETURNING list of kClaim and must change with it. The events may
  // arrive in any order: the ORDER BY there picks which ones are claimed, but UPDATE ... RETURNING
  // promises no order.
  auto done = co_await pool.Query(ctx, statements::kClaim, params,
                                  [&](const platform::pg::Row& row) -> Status {
                                    std::optional<platform::Error> error;
                                    Evento e;
                                    e.ID = Or(row.Text(0), error);
                                    e.Endpoint = Or(row.Text(1), error);
                                    e.Corpo = Or(row.Text(2), error);
                                    e.Tentativas = static_cast<int>(Or(row.Int(3), error));
                                    // Counted from `desde`, which a requeue resets, and not from
                                    // the event's creation; an old event queued again therefore
                                    // starts with an age near zero.
                                    e.Idade = std::chrono::milliseconds(Or(row.Int(4), error));
                                    if (error) return std::unexpected(*error);
                                    out.push_back(std::move(e));
                                    return {};
                                  });
  if (!done) co_return std::unexpected(done.error().Wrap("claim webhook events"));
  co_return out;
}

// The update matches on id, attempt count and the pending state. If an event was claimed with
// Tentativas 3 and claimed again after its lease, the row says 4, so the late outcome changes
// nothing. Record still returns success then, as it does not look at how many rows matched.
Awaitable<Status> Record(const Context::Ptr& ctx, platform::pg::Pool& pool,
                         const std::vector<Resultado>& resultados) {
  if (resultados.empty()) co_return Status{};
  std::vector<std::string> ids, tentativas, estados, atrasos, erros;
  // unnest pairs the arrays by position, so every result must add exactly one element to each of
  // them, even where a field has no meaning for its state.
  for (const auto& r : resultados) {
    ids.push_back(r.ID);
    tentativas.push_back(std::to_string(r.Tentativas));
    estados.push_back(EstadoName(r.Novo));
    atrasos.push_back(std::to_string(r.Atraso.count()));
    // An empty text is stored as NULL, which also clears the error of an earlier attempt.
    erros.push_back(r.Erro);
  }
  std::string a1 = TextArray(ids), a2 = TextArray(tentativas), a3 = TextArray(estados),
              a4 = TextArray(atrasos), a5 = TextArray(erros);
  const Param params[] = {a1, a2, a3, a4, a5};
  auto done = co_await pool.ExecParams(ctx, statements::kRecord, params);
  if (!done) co_return Fail(done.error().Wrap("record webhook attempts"));
  co_return Status{};
}

// The age runs from the event's creation, unlike Evento::Idade, so an old event that is queued
// again raises it at once.
Awaitable<Result<PendingStats>> ReadPendingStats(const Context::Ptr& ctx,
                                                 platform::pg::Pool& pool) {
  auto row = co_await pool.QueryRow(ctx, statements::kPendingStats, {});
  if (!row) co_return std::unexpected(row.error());
  PendingStats out;
  if (!*row) co_return out;
  auto count = (*row)->Int(0);
  // Read as text because kPendingStats casts the number to text.
  auto age = (*row)->Text(1);
  if (!count || !age) co_return Fail("read pending webhook events: unexpected columns");
  out.pending = *count;
  out.oldest_age_seconds = std::strtod(age->c_str(), nullptr);
  co_return out;
}

template <class Runner>
Awaitable<Result<std::vector<Linha>>> List(const Context::Ptr& ctx, Runner& runner,
                                           const Filtro& filtro) {
  std::string limit = std::to_string(filtro.Limite);
  // An absent filter travels as NULL, which switches its condition off in kList. An empty string
  // is not the same: it would match only rows whose column is empty.
  Param produto = filtro.Produto ? Param(*filtro.Produto) : std::nullopt;
  // Asking for "entregue" gives an empty list, because kList leaves delivered events out whatever
  // the filter says.
  Param estado = filtro.Estado ? Param(*filtro.Estado) : std::nullopt;
  const Param params[] = {produto, estado, limit};
  std::vector<Linha> out;
  auto done = co_await runner.Query(ctx, statements::kList, params,
                                    [&](const platform::pg::Row& row) -> Status {
                                      std::optional<platform::Error> error;
                                      Linha l;
                                      // Same order as the SELECT list of kList.
                                      l.ID = Or(row.Text(0), error);
                                      l.Estado = Or(row.Text(1), error);
                                      l.Tipo = Or(row.Text(2), error);
                                      l.Produto = Or(row.Text(3), error);
                                      l.PedidoID = Or(row.Text(4), error);
                                      l.Endpoint = Or(row.Text(5), error);
                                      l.Tentativas = Or(row.Int(6), error);
                                      l.CriadoEm = Or(row.Time(7), error);
                                      l.ProximaEm = Or(row.Time(8), error);
                                      l.UltimoErro = Or(row.Text(9), error);
                                      if (error) return std::unexpected(*error);
                                      out.push_back(std::move(l));
                                      return {};
                                    });
  if (!done) co_return std::unexpected(done.error().Wrap("list webhook events"));
  co_return out;
}

// An id that matches no event gives 0 and not an error, so the caller must look at the count. Text
// that is not a uuid fails in the statement's cast.
template <class Runner>
Awaitable<Result<int64_t>> Requeue(const Context::Ptr& ctx, Runner& runner, const std::string& id) {
  const Param params[] = {id};
  auto n = co_await CountingUpdate(ctx, runner, statements::kRequeue, params);
  if (!n) co_return std::unexpected(n.error().Wrap("queue webhook event again"));
  co_return n;
}

// One notification is sent however many events were queued, and none when there were none.
template <class Runner>
Awaitable<Result<int64_t>> RequeueFailed(const Context::Ptr& ctx, Runner& runner) {
  auto n = co_await CountingUpdate(ctx, runner, statements::kRequeueFailed, {});
  if (!n) co_return std::unexpected(n.error().Wrap("queue failed webhook events again"));
  co_return n;
}

// The header only declares these templates, so their code exists just for the runner types
// instantiated here. Another runner type compiles at the call but fails to link until it gets its
// own line below.
#define NPS_WEBHOOKS_OPERATIONS_FOR(Runner)                                                      \
  template Awaitable<Result<std::vector<Linha>>> List(const Context::Ptr&, Runner&,              \
                                                      const Filtro&);                            \
  template Awaitable<Result<int64_t>> Requeue(const Context::Ptr&, Runner&, const std::string&); \
  template Awaitable<Result<int64_t>> RequeueFailed(const Context::Ptr&, Runner&);
NPS_WEBHOOKS_OPERATIONS_FOR(platform::pg::Pool)
NPS_WEBHOOKS_OPERATIONS_FOR(platform::pg::Connection)
#undef NPS_WEBHOOKS_OPERATIONS_FOR

}  // namespace webhooks
