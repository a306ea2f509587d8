#include "internal/painel/queries.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <limits>
#include <map>

#include "internal/db/product_table.h"
#include "internal/reports/date.h"
#include "internal/reports/trend.h"

namespace painel {
namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::Param;
using platform::pg::Row;

// $1 tenant or NULL, $2 first day, $3 last day (both YYYY-MM-DD, included).
constexpr std::string_view kAnswersRange = R"sql(t.status = 'respondido' AND t.valida
  AND t.respondido_em >= $2::date::timestamptz AND t.respondido_em < ($3::date + 1)::timestamptz
  AND ($1::text IS NULL OR t.inquilino_codigo = $1::text))sql";

constexpr std::string_view kClockSql = R"sql(
SELECT current_date::text, (SELECT min(t.pedido_criado_em) FROM {table} t WHERE t.valida)::date::text)sql";

// The period's answers by tenant, tenant name and score (NULL: finished without one), with the
// latest request among them (microseconds since the epoch): a few rows per tenant, from which
// the totals, the spread and the tenants' figures are all added up.
constexpr std::string_view kAnswersSql = R"sql(
SELECT t.inquilino_codigo, t.inquilino_nome, t.nota, count(*),
       (extract(epoch FROM max(t.pedido_criado_em)) * 1000000)::bigint
FROM {table} t WHERE {answers}
GROUP BY 1, 2, 3)sql";

// The period's requests by tenant and tenant name, with the latest of them.
constexpr std::string_view kRequestsSql = R"sql(
SELECT t.inquilino_codigo, t.inquilino_nome, count(*),
       (extract(epoch FROM max(t.pedido_criado_em)) * 1000000)::bigint
FROM {table} t
WHERE t.valida AND t.pedido_criado_em >= $2::date::timestamptz
  AND t.pedido_criado_em < ($3::date + 1)::timestamptz
  AND ($1::text IS NULL OR t.inquilino_codigo = $1::text)
GROUP BY 1, 2)sql";

// $4 score or NULL, $5..$6 score range of a category or NULL, $7 ILIKE pattern or NULL,
// $8 cursor instant (microseconds since the epoch) and $9 its id, or NULL; $10 rows.
constexpr std::string_view kRespostasSql = R"sql(
SELECT t.id::text, t.inquilino_codigo, t.inquilino_nome, t.usuario_nome, t.nota, t.justificativa,
       t.respondido_em, (extract(epoch FROM t.respondido_em) * 1000000)::bigint
FROM {table} t
WHERE {answers}
  AND ($4::int IS NULL OR t.nota = $4::int)
  AND ($5::int IS NULL OR t.nota BETWEEN $5::int AND $6::int)
  AND ($7::text IS NULL OR t.justificativa ILIKE $7::text)
  AND ($8::bigint IS NULL
       OR (t.respondido_em, t.id) < ('epoch'::timestamptz + $8::bigint * interval '1 microsecond',
                                     $9::uuid))
ORDER BY t.respondido_em DESC, t.id DESC
LIMIT $10::int)sql";

constexpr std::string_view kUltimos30Sql = R"sql(
SELECT count(*) FILTER (WHERE t.nota >= 9), count(*) FILTER (WHERE t.nota BETWEEN 7 AND 8),
       count(*) FILTER (WHERE t.nota <= 6)
FROM {table} t
WHERE t.status = 'respondido' AND t.valida AND t.nota IS NOT NULL
  AND t.respondido_em >= (current_date - 29)::timestamptz
  AND t.respondido_em < (current_date + 1)::timestamptz)sql";

std::string Sql(std::string_view statement, const db::ProductTable& table) {
  std::string text(statement);
  const std::string_view marker = "{answers}";
  if (size_t at = text.find(marker); at != std::string::npos) {
    text.replace(at, marker.size(), kAnswersRange);
  }
  return db::WithTable(text, table);
}

Param Optional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

template <size_t N>
Result<std::array<int64_t, N>> Ints(const Row& row, int first) {
  std::array<int64_t, N> values{};
  for (size_t i = 0; i < N; ++i) {
    auto value = row.Int(first + static_cast<int>(i));
    if (!value) return std::unexpected(value.error());
    values[i] = *value;
  }
  return values;
}

Awaitable<Result<Row>> OneRow(const Context::Ptr& ctx, platform::pg::Connection& conn,
                              const std::string& sql, std::span<const Param> params) {
  auto row = co_await conn.QueryRow(ctx, sql, params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("statement returned no row");
  co_return std::move(**row);
}

Awaitable<Result<Periodo>> LoadPeriodo(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                       const db::ProductTable& table, const Filtro& filtro) {
  auto row = co_await OneRow(ctx, conn, Sql(kClockSql, table), {});
  if (!row) co_return std::unexpected(row.error());
  auto hoje = row->Text(0);
  auto primeiro = row->OptText(1);
  if (!hoje || !primeiro) co_return platform::Fail("unexpected clock row");
  auto hoje_date = reports::ParseDate(*hoje);
  if (!hoje_date) co_return std::unexpected(hoje_date.error());
  std::optional<std::chrono::year_month_day> primeiro_date;
  if (*primeiro) {
    if (auto parsed = reports::ParseDate(**primeiro)) primeiro_date = *parsed;
  }
  co_return ResolvePeriodo(filtro, *hoje_date, primeiro_date);
}

// A tenant while its rows are added up; its name is the one on its latest request, the
// greatest name among requests of the same instant (as nps-report picks it).
struct TenantSums {
  InquilinoLinha linha;
  int64_t latest = std::numeric_limits<int64_t>::min();
  void Name(std::string nome, int64_t at) {
    if (at > latest || (at == latest && nome > linha.nome)) {
      latest = at;
      linha.nome = std::move(nome);
    }
  }
};

using TenantMap = std::map<std::string, TenantSums>;

TenantSums& TenantOf(TenantMap& tenants, std::string codigo) {
  auto [it, inserted] = tenants.try_emplace(codigo);
  if (inserted) it->second.linha.codigo = std::move(codigo);
  return it->second;
}

// Pass over the period's answers: the spread, the finished count, each tenant's groups.
Awaitable<Status> LoadAnswers(const Context::Ptr& ctx, platform::pg::Connection& conn,
                              const db::ProductTable& table, const Filtro& filtro, Resumo& out,
                              TenantMap& tenants) {
  const std::array<Param, 3> params{Optional(filtro.inquilino), out.periodo.de, out.periodo.ate};
  co_return co_await conn.Query(
      ctx, Sql(kAnswersSql, table), params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        auto nota = row.OptInt(2);
        auto count = row.Int(3);
        auto latest = row.Int(4);
        if (!codigo || !nome || !nota || !count || !latest) {
          return platform::Fail("unexpected answers row");
        }
        TenantSums& t = TenantOf(tenants, std::move(*codigo));
        t.Name(std::move(*nome), *latest);
        t.linha.respondidos += *count;
        out.respondidos += *count;
        if (*nota && **nota >= 1 && **nota <= 10) out.distribuicao[**nota - 1] += *count;
        if (*nota) {
          reports::Counts& c = t.linha.notas;
          (**nota >= 9 ? c.promotores : **nota >= 7 ? c.neutros : c.detratores) += *count;
        }
        return Status();
      });
}

// Pass over the period's requests: each tenant's count and latest name.
Awaitable<Status> LoadRequests(const Context::Ptr& ctx, platform::pg::Connection& conn,
                               const db::ProductTable& table, const Filtro& filtro,
                               const Periodo& periodo, TenantMap& tenants) {
  const std::array<Param, 3> params{Optional(filtro.inquilino), periodo.de, periodo.ate};
  co_return co_await conn.Query(ctx, Sql(kRequestsSql, table), params,
                                [&](const Row& row) -> Status {
                                  auto codigo = row.Text(0);
                                  auto nome = row.Text(1);
                                  auto count = row.Int(2);
                                  auto latest = row.Int(3);
                                  if (!codigo || !nome || !count || !latest)
                                    return platform::Fail("unexpected requests row");
                                  TenantSums& t = TenantOf(tenants, std::move(*codigo));
                                  t.Name(std::move(*nome), *latest);
                                  t.linha.pedidos += *count;
                                  return Status();
                                });
}

// The tenants of both passes as one list: most answers first, then by code in byte order.
void MergeTenants(TenantMap answers, TenantMap requests, Resumo& out) {
  for (auto& [codigo, r] : requests) {
    TenantSums& t = TenantOf(answers, codigo);
    t.Name(std::move(r.linha.nome), r.latest);
    t.linha.pedidos += r.linha.pedidos;
    out.pedidos += r.linha.pedidos;
  }
  out.notas = reports::CountsOfDistribution(out.distribuicao);
  out.inquilinos.reserve(answers.size());
  for (auto& [codigo, t] : answers) out.inquilinos.push_back(std::move(t.linha));
  std::stable_sort(out.inquilinos.begin(), out.inquilinos.end(),
                   [](const InquilinoLinha& a, const InquilinoLinha& b) {
                     return a.notas.respostas() > b.notas.respostas();
                   });
}

Awaitable<Status> LoadSerie(const Context::Ptr& ctx, platform::pg::Connection& conn,
                            const db::ProductTable& table, const Filtro& filtro, Resumo& out) {
  const std::array<Param, 4> params{Optional(filtro.inquilino), out.periodo.de, out.periodo.ate,
                                    out.periodo.mensal ? "month" : "week"};
  co_return co_await conn.Query(
      ctx, db::WithTable(reports::kTrendSql, table), params, [&out](const Row& row) -> Status {
        auto inicio = row.Text(0);
        if (!inicio) return std::unexpected(inicio.error());
        auto n = Ints<3>(row, 1);
        if (!n) return std::unexpected(n.error());
        out.serie.push_back(Ponto{*inicio, reports::Counts{(*n)[0], (*n)[1], (*n)[2]}});
        return Status();
      });
}

struct CursorParts {
  std::string micros;
  std::string id;
};

std::optional<CursorParts> SplitCursor(std::string_view text) {
  size_t sep = text.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep > 20) return std::nullopt;
  std::string_view micros = text.substr(0, sep), id = text.substr(sep + 1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(micros.data(), micros.data() + micros.size(), value);
  if (error != std::errc() || end != micros.data() + micros.size()) return std::nullopt;
  if (id.size() != 36) return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return CursorParts{std::string(micros), std::string(id)};
}

// The text as an ILIKE pattern that matches it anywhere, its own wildcards taken literally.
std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

bool ValidCursor(std::string_view text) { return SplitCursor(text).has_value(); }

Awaitable<Result<Resumo>> LoadResumo(const Context::Ptr& ctx, platform::pg::Pool& pool,
                                     const db::ProductTable& table, const Filtro& filtro) {
  using namespace asio::experimental::awaitable_operators;
  Resumo out;
  {
    auto conn = co_await pool.Acquire(ctx);
    if (!conn) co_return std::unexpected(conn.error());
    auto periodo = co_await LoadPeriodo(ctx, **conn, table, filtro);
    if (!periodo) co_return std::unexpected(periodo.error().Wrap("period"));
    out.periodo = std::move(*periodo);
  }
  // The three passes read different rows and need no common snapshot: each on a connection of
  // its own, at the same time, and each outside a transaction, so that no lock on the product
  // table outlives one statement (the survey's table script waits for them).
  TenantMap answered, requested;
  Resumo serie;
  serie.periodo = out.periodo;
  auto run = [&](auto pass) -> Awaitable<Status> {
    auto conn = co_await pool.Acquire(ctx);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await pass(**conn);
  };
  auto answers = [&](platform::pg::Connection& conn) {
    return LoadAnswers(ctx, conn, table, filtro, out, answered);
  };
  auto requests = [&](platform::pg::Connection& conn) {
    return LoadRequests(ctx, conn, table, filtro, out.periodo, requested);
  };
  auto trend = [&](platform::pg::Connection& conn) {
    return LoadSerie(ctx, conn, table, filtro, serie);
  };
  auto [a, r, t] = co_await (run(answers) && run(requests) && run(trend));
  if (!a) co_return std::unexpected(a.error().Wrap("answers"));
  if (!r) co_return std::unexpected(r.error().Wrap("requests"));
  if (!t) co_return std::unexpected(t.error().Wrap("trend"));
  out.serie = std::move(serie.serie);
  MergeTenants(std::move(answered), std::move(requested), out);
  co_return out;
}

Awaitable<Result<PaginaRespostas>> LoadRespostas(const Context::Ptr& ctx,
                                                 platform::pg::Connection& conn,
                                                 const db::ProductTable& table,
                                                 const Filtro& filtro, int limit) {
  std::optional<CursorParts> cursor;
  if (filtro.cursor) {
    cursor = SplitCursor(*filtro.cursor);
    if (!cursor) co_return platform::Fail("Cursor inválido: volte à primeira página.");
  }
  PaginaRespostas out;
  auto periodo = co_await LoadPeriodo(ctx, conn, table, filtro);
  if (!periodo) co_return std::unexpected(periodo.error().Wrap("period"));
  out.periodo = std::move(*periodo);

  std::optional<std::string> nota, low, high, pattern, micros, id;
  if (filtro.nota) nota = std::to_string(*filtro.nota);
  if (filtro.categoria) {
    switch (*filtro.categoria) {
      case Categoria::kPromotor:
        low = "9", high = "10";
        break;
      case Categoria::kNeutro:
        low = "7", high = "8";
        break;
      case Categoria::kDetrator:
        low = "1", high = "6";
        break;
    }
  }
  if (filtro.texto) pattern = ContainsPattern(*filtro.texto);
  if (cursor) micros = cursor->micros, id = cursor->id;
  const std::string rows = std::to_string(limit + 1);
  const std::array<Param, 10> params{Optional(filtro.inquilino),
                                     out.periodo.de,
                                     out.periodo.ate,
                                     Optional(nota),
                                     Optional(low),
                                     Optional(high),
                                     Optional(pattern),
                                     Optional(micros),
                                     Optional(id),
                                     rows};
  auto read =
      co_await conn.Query(ctx, Sql(kRespostasSql, table), params, [&out](const Row& row) -> Status {
        Resposta r;
        auto id = row.Text(0);
        auto codigo = row.Text(1);
        auto nome = row.Text(2);
        auto usuario = row.Text(3);
        auto nota = row.OptInt(4);
        auto texto = row.OptText(5);
        auto quando = row.Time(6);
        auto micros = row.Int(7);
        if (!id || !codigo || !nome || !usuario || !nota || !texto || !quando || !micros) {
          return platform::Fail("unexpected answer row");
        }
        r.id = std::move(*id);
        r.inquilino_codigo = std::move(*codigo);
        r.inquilino_nome = std::move(*nome);
        r.usuario_nome = std::move(*usuario);
        r.nota = *nota;
        r.justificativa = std::move(*texto);
        r.respondido_em = *quando;
        r.cursor = std::to_string(*micros) + "_" + r.id;
        out.respostas.push_back(std::move(r));
        return Status();
      });
  if (!read) co_return std::unexpected(read.error());
  if (static_cast<int>(out.respostas.size()) > limit) {
    out.respostas.pop_back();
    out.proximo = out.respostas.back().cursor;
  }
  co_return out;
}

Awaitable<Result<reports::Counts>> LoadUltimos30Dias(const Context::Ptr& ctx,
                                                     platform::pg::Connection& conn,
                                                     const db::ProductTable& table) {
  auto row = co_await OneRow(ctx, conn, Sql(kUltimos30Sql, table), {});
  if (!row) co_return std::unexpected(row.error());
  auto n = Ints<3>(*row, 0);
  if (!n) co_return std::unexpected(n.error());
  co_return reports::Counts{(*n)[0], (*n)[1], (*n)[2]};
}

}  // namespace painel
