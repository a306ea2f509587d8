/*
 * Reads the dashboard's figures and answers from PostgreSQL. LoadResumo settles the period,
 * divides it between months already summed in the painel tables and day ranges read live from the
 * product table, and runs up to four passes at once; each fills its own Parcial, and Finish turns
 * their total into a Resumo. LoadRespostas pages through single answers with a cursor, and the
 * remaining loaders return grouped rows or recent counts. Row callbacks read columns by position,
 * so a SELECT list and its callback must change together.
 */
#include "internal/painel/queries.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "internal/db/product_table.h"
#include "internal/painel/coverage.h"
#include "internal/reports/date.h"
#include "internal/reports/trend.h"

namespace painel {
namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::OptionalParam;
using platform::pg::Param;
using platform::pg::QueryOneRow;
using platform::pg::Row;

// $1 tenant or NULL, $2 first day, $3 last day (both YYYY-MM-DD, included).
constexpr std::string_view kAnswersRange = R"sql(t.status = 'respondido' AND t.valida
  AND t.respondido_em >= $2::date::timestamptz AND t.respondido_em < ($3::date + 1)::timestamptz
  AND ($1::text IS NULL OR t.inquilino_codigo = $1::text))sql";

// The database's date decides what today is, so the period goes by the same session time zone as
// the date casts in the other statements. With no valid request, min() gives NULL and the table
// has no first day.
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

// The summarised months of a product table in this session's time zone, between $2 and $3
// (first days of months), whose summary is ready and was made for the table that now bears the
// name (a table dropped and made again starts without summaries).
constexpr std::string_view kCoverageSql = R"sql(
SELECT coalesce(string_agg(m.mes::text, ','), '')
FROM painel.meses m
WHERE m.tabela = $1::text AND m.fuso = current_setting('TimeZone') AND m.pronto
  AND m.tabela_oid = to_regclass($1::text)::oid AND m.mes >= $2::date AND m.mes <= $3::date)sql";

// The summarised months $2 (an array of first days) by tenant and tenant name, optionally of
// one tenant ($3): the scores 1..10, the answers without one, the requests, the latest request
// (microseconds since the epoch), as the live passes count them.
constexpr std::string_view kSummaryTenantsSql = R"sql(
SELECT s.inquilino_codigo, s.inquilino_nome,
       sum(s.nota_1)::bigint, sum(s.nota_2)::bigint, sum(s.nota_3)::bigint, sum(s.nota_4)::bigint,
       sum(s.nota_5)::bigint, sum(s.nota_6)::bigint, sum(s.nota_7)::bigint, sum(s.nota_8)::bigint,
       sum(s.nota_9)::bigint, sum(s.nota_10)::bigint, sum(s.sem_nota)::bigint,
       sum(s.pedidos)::bigint, (extract(epoch FROM max(s.ultimo_pedido)) * 1000000)::bigint
FROM painel.inquilinos_mes s
WHERE s.tabela = $1::text AND s.fuso = current_setting('TimeZone') AND s.mes = ANY($2::date[])
  AND ($3::text IS NULL OR s.inquilino_codigo = $3::text)
GROUP BY 1, 2)sql";

// The trend's counts of the summarised months $2: by day for the whole product ...
constexpr std::string_view kSummaryDaysSql = R"sql(
SELECT d.dia::text, d.promotores, d.neutros, d.detratores
FROM painel.dias d
WHERE d.tabela = $1::text AND d.fuso = current_setting('TimeZone')
  AND date_trunc('month', d.dia)::date = ANY($2::date[]))sql";

// ... and by month for one tenant ($3).
constexpr std::string_view kSummaryTenantMonthsSql = R"sql(
SELECT s.mes::text, sum(s.nota_9 + s.nota_10)::bigint, sum(s.nota_7 + s.nota_8)::bigint,
       sum(s.nota_1 + s.nota_2 + s.nota_3 + s.nota_4 + s.nota_5 + s.nota_6)::bigint
FROM painel.inquilinos_mes s
WHERE s.tabela = $1::text AND s.fuso = current_setting('TimeZone') AND s.mes = ANY($2::date[])
  AND s.inquilino_codigo = $3::text
GROUP BY 1)sql";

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

// Today and the 29 days before it: on 30 January the range starts on 1 January and ends before the
// 31st. Answers without a score are left out, so the three counts add up to the scored answers.
constexpr std::string_view kUltimos30Sql = R"sql(
SELECT count(*) FILTER (WHERE t.nota >= 9), count(*) FILTER (WHERE t.nota BETWEEN 7 AND 8),
       count(*) FILTER (WHERE t.nota <= 6)
FROM {table} t
WHERE t.status = 'respondido' AND t.valida AND t.nota IS NOT NULL
  AND t.respondido_em >= (current_date - 29)::timestamptz
  AND t.respondido_em < (current_date + 1)::timestamptz)sql";

// The marker is replaced once at most, and WithTable then puts in the table's name. kAnswersRange
// uses the alias t and the parameters $1 to $3, so a statement with {answers} must call its table
// t and bind the tenant, the first day and the last day in those places.
std::string Sql(std::string_view statement, const db::ProductTable& table) {
  std::string text(statement);
  const std::string_view marker = "{answers}";
  if (size_t at = text.find(marker); at != std::string::npos) {
    text.replace(at, marker.size(), kAnswersRange);
  }
  return db::WithTable(text, table);
}

// The resolved period with the date it was resolved against, which LoadResumo passes on to Cobrir
// so that both steps share one idea of today.
struct Relogio {
  Periodo periodo;
  std::chrono::year_month_day hoje;
};

Awaitable<Result<Relogio>> LoadRelogio(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                       const db::ProductTable& table, const Filtro& filtro) {
  auto row = co_await QueryOneRow(ctx, conn, Sql(kClockSql, table), {});
  if (!row) co_return std::unexpected(row.error());
  auto hoje = row->Text(0);
  // Two levels: the outer one fails when the column cannot be read, the inner one is empty when
  // the value is NULL. A first day that does not parse is treated like a missing one, while a bad
  // current date is an error.
  auto primeiro = row->OptText(1);
  if (!hoje || !primeiro) co_return platform::Fail("unexpected clock row");
  auto hoje_date = reports::ParseDate(*hoje);
  if (!hoje_date) co_return std::unexpected(hoje_date.error());
  std::optional<std::chrono::year_month_day> primeiro_date;
  if (*primeiro) {
    if (auto parsed = reports::ParseDate(**primeiro)) primeiro_date = *parsed;
  }
  co_return Relogio{ResolvePeriodo(filtro, *hoje_date, primeiro_date), *hoje_date};
}

Awaitable<Result<Periodo>> LoadPeriodo(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                       const db::ProductTable& table, const Filtro& filtro) {
  auto relogio = co_await LoadRelogio(ctx, conn, table, filtro);
  if (!relogio) co_return std::unexpected(relogio.error());
  co_return std::move(relogio->periodo);
}

// A tenant while its rows are added up; its name is the one on its latest request, the
// greatest name among requests of the same instant (as nps-report picks it).
struct TenantSums {
  InquilinoLinha linha;
  // The lowest possible instant, so the first name offered replaces the empty one whatever its
  // time.
  int64_t latest = std::numeric_limits<int64_t>::min();
  void Name(std::string nome, int64_t at) {
    // "Loja" at 100 and "Loja Nova" at 250 leave "Loja Nova", in whichever order they come. That
    // independence from order is needed, because rows arrive unsorted and the passes are merged
    // afterwards.
    if (at > latest || (at == latest && nome > linha.nome)) {
      latest = at;
      linha.nome = std::move(nome);
    }
  }
};

using TenantMap = std::map<std::string, TenantSums>;

// try_emplace copies the code into the map's key, so `codigo` is still whole when it is moved into
// the new line. The reference stays valid while other tenants are added, as std::map does not move
// its nodes.
TenantSums& TenantOf(TenantMap& tenants, std::string codigo) {
  auto [it, inserted] = tenants.try_emplace(codigo);
  if (inserted) it->second.linha.codigo = std::move(codigo);
  return it->second;
}

// What one pass adds up, from the product table or from the summaries; the passes run at once,
// each into its own, and are added together at the end.
struct Parcial {
  TenantMap respondidos;  // tenants of the answers: their scores
  TenantMap pedidos;      // tenants of the requests: their counts
  int64_t total_respondidos = 0;
  std::array<int64_t, 10> distribuicao{};
  std::map<std::string, reports::Counts> serie;  // by the point's first day

  // `count` answers of one tenant and name with score `nota` (nullopt: finished without one).
  void AddAnswers(std::string codigo, std::string nome, std::optional<int64_t> nota, int64_t count,
                  int64_t latest) {
    TenantSums& t = TenantOf(respondidos, std::move(codigo));
    t.Name(std::move(nome), latest);
    t.linha.respondidos += count;
    total_respondidos += count;
    // The range test guards the array index. An answer without a score counts in respondidos and
    // the total but in no category: 3 answers with score 8 add 3 to distribuicao[7] and to
    // neutros, while 3 with none add 3 to the totals alone.
    if (nota && *nota >= 1 && *nota <= 10) distribuicao[*nota - 1] += count;
    if (nota) {
      reports::Counts& c = t.linha.notas;
      (*nota >= 9 ? c.promotores : *nota >= 7 ? c.neutros : c.detratores) += count;
    }
  }
  void AddRequests(std::string codigo, std::string nome, int64_t count, int64_t latest) {
    TenantSums& t = TenantOf(pedidos, std::move(codigo));
    t.Name(std::move(nome), latest);
    t.linha.pedidos += count;
  }
  // Adds instead of setting, since one point can be fed from two sources. The week that starts on
  // Monday 29 January 2024 has days in two months: with January summarised and February read live,
  // both counts belong under that same first day.
  void AddPoint(const std::string& inicio, const reports::Counts& counts) {
    reports::Counts& c = serie[inicio];
    c.promotores += counts.promotores;
    c.neutros += counts.neutros;
    c.detratores += counts.detratores;
  }
  // Adds `other` to this one.
  void Absorb(Parcial other) {
    for (auto& [codigo, t] : other.respondidos) {
      // Merged field by field, because AddAnswers wants single scores, which a category count no
      // longer has. Going through it would also add to the distribution and the total, which are
      // added once below.
      TenantSums& mine = TenantOf(respondidos, codigo);
      mine.Name(std::move(t.linha.nome), t.latest);
      mine.linha.respondidos += t.linha.respondidos;
      mine.linha.notas.promotores += t.linha.notas.promotores;
      mine.linha.notas.neutros += t.linha.notas.neutros;
      mine.linha.notas.detratores += t.linha.notas.detratores;
    }
    for (auto& [codigo, t] : other.pedidos) {
      AddRequests(codigo, std::move(t.linha.nome), t.linha.pedidos, t.latest);
    }
    total_respondidos += other.total_respondidos;
    for (size_t i = 0; i < distribuicao.size(); ++i) distribuicao[i] += other.distribuicao[i];
    for (const auto& [inicio, counts] : other.serie) AddPoint(inicio, counts);
  }
};

// The live passes over the product table, for the days of `trecho`.
Awaitable<Status> LoadAnswers(const Context::Ptr& ctx, platform::pg::Connection& conn,
                              const db::ProductTable& table, const Filtro& filtro,
                              const Trecho& trecho, Parcial& out) {
  const std::array<Param, 3> params{OptionalParam(filtro.inquilino), trecho.de, trecho.ate};
  // Each row is one group of tenant, name and score, so a tenant usually spans several rows and
  // AddAnswers adds them up. The rows read follow the number of groups, not the number of answers.
  co_return co_await conn.Query(
      ctx, Sql(kAnswersSql, table), params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        // NULL is a proper value here, an answer finished without a score, and goes on to
        // AddAnswers as nullopt. The test below rejects only a column that could not be read.
        auto nota = row.OptInt(2);
        auto count = row.Int(3);
        auto latest = row.Int(4);
        if (!codigo || !nome || !nota || !count || !latest) {
          return platform::Fail("unexpected answers row");
        }
        out.AddAnswers(std::move(*codigo), std::move(*nome), *nota, *count, *latest);
        return Status();
      });
}

// Goes by the day of the request, whereas LoadAnswers goes by the day of the answer. A request
// made on 31 January and answered on 1 February counts among January's requests and February's
// answers, so a short period can show more answers than requests.
Awaitable<Status> LoadRequests(const Context::Ptr& ctx, platform::pg::Connection& conn,
                               const db::ProductTable& table, const Filtro& filtro,
                               const Trecho& trecho, Parcial& out) {
  const std::array<Param, 3> params{OptionalParam(filtro.inquilino), trecho.de, trecho.ate};
  co_return co_await conn.Query(
      ctx, Sql(kRequestsSql, table), params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        auto count = row.Int(2);
        auto latest = row.Int(3);
        if (!codigo || !nome || !count || !latest) return platform::Fail("unexpected requests row");
        out.AddRequests(std::move(*codigo), std::move(*nome), *count, *latest);
        return Status();
      });
}

Awaitable<Status> LoadSerie(const Context::Ptr& ctx, platform::pg::Connection& conn,
                            const db::ProductTable& table, const Filtro& filtro,
                            const Trecho& trecho, bool mensal, Parcial& out) {
  // The last parameter sets the size of a point. It must agree with the `mensal` of the period,
  // from which Finish lists the points it looks up.
  const std::array<Param, 4> params{OptionalParam(filtro.inquilino), trecho.de, trecho.ate,
                                    mensal ? "month" : "week"};
  co_return co_await conn.Query(ctx, db::WithTable(reports::kTrendSql, table), params,
                                [&out](const Row& row) -> Status {
                                  auto inicio = row.Text(0);
                                  if (!inicio) return std::unexpected(inicio.error());
                                  auto n = row.Ints<3>(1);
                                  if (!n) return std::unexpected(n.error());
                                  out.AddPoint(*inicio, reports::Counts{(*n)[0], (*n)[1], (*n)[2]});
                                  return Status();
                                });
}

// The summarised months `meses`: the tenants' figures, and the trend's unless `serie` is false.
Awaitable<Status> LoadSummaries(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                const db::ProductTable& table, const Filtro& filtro,
                                const std::string& meses, bool mensal, bool serie, Parcial& out) {
  // kSummaryTenantsSql and kSummaryTenantMonthsSql number their parameters alike, so one array
  // serves both. kSummaryDaysSql has no $3 and gets its own array below, since PostgreSQL refuses
  // a statement bound with more parameters than it has.
  const std::array<Param, 3> params{table.name(), meses, OptionalParam(filtro.inquilino)};
  auto tenants =
      co_await conn.Query(ctx, kSummaryTenantsSql, params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        auto n = row.Ints<13>(2);
        if (!codigo || !nome || !n) return platform::Fail("unexpected summary row");
        // The 13 numbers follow the SELECT list: 0 to 9 are the scores 1 to 10, 10 the answers
        // without a score, 11 the requests and 12 the latest request.
        const int64_t latest = (*n)[12];
        for (int nota = 1; nota <= 10; ++nota) {
          // A zero is skipped, so a tenant that only had requests gets no entry among the answers.
          // The code and the name are copied here because later rounds need them again; the last
          // use, for the requests, moves them.
          if ((*n)[nota - 1] > 0) out.AddAnswers(*codigo, *nome, nota, (*n)[nota - 1], latest);
        }
        if ((*n)[10] > 0) out.AddAnswers(*codigo, *nome, std::nullopt, (*n)[10], latest);
        if ((*n)[11] > 0) out.AddRequests(std::move(*codigo), std::move(*nome), (*n)[11], latest);
        return Status();
      });
  // Without `serie` the trend is read live for the whole period, and adding the summaries' points
  // as well would count these months twice.
  if (!tenants || !serie) co_return tenants;
  auto add_point = [&out, mensal](const Row& row) -> Status {
    auto inicio = row.Text(0);
    if (!inicio) return std::unexpected(inicio.error());
    auto n = row.Ints<3>(1);
    if (!n) return std::unexpected(n.error());
    // The row carries a day or the first day of a month. It has to be stored under the first day
    // of its point, so that the days of one week, or of one month, add up in one entry.
    out.AddPoint(InicioDoPonto(*inicio, mensal), reports::Counts{(*n)[0], (*n)[1], (*n)[2]});
    return Status();
  };
  // Months are fine enough here: LoadResumo asks for one tenant's trend from the summaries only
  // when the trend is monthly.
  if (filtro.inquilino) {
    co_return co_await conn.Query(ctx, kSummaryTenantMonthsSql, params, add_point);
  }
  const std::array<Param, 2> day_params{table.name(), meses};
  co_return co_await conn.Query(ctx, kSummaryDaysSql, day_params, add_point);
}

// Every pass's sums as the summary: the tenants of both kinds as one list (most answers first,
// then by code in byte order) and every point of the trend, empty ones included.
void Finish(Parcial sums, Resumo& out) {
  out.respondidos = sums.total_respondidos;
  out.distribuicao = sums.distribuicao;
  // Derived from the distribution and not summed apart, so the categories cannot disagree with the
  // spread shown beside them.
  out.notas = reports::CountsOfDistribution(out.distribuicao);
  // The requests are folded into the answers' map, so a tenant with requests and no answers still
  // gets a line, with zero scores. Its name is settled over both kinds: a later request that is
  // still unanswered can bring a newer name than the answers do.
  for (auto& [codigo, r] : sums.pedidos) {
    TenantSums& t = TenantOf(sums.respondidos, codigo);
    t.Name(std::move(r.linha.nome), r.latest);
    t.linha.pedidos += r.linha.pedidos;
    out.pedidos += r.linha.pedidos;
  }
  out.inquilinos.reserve(sums.respondidos.size());
  for (auto& [codigo, t] : sums.respondidos) out.inquilinos.push_back(std::move(t.linha));
  // The map already yields the codes in byte order, and a stable sort keeps that order among
  // tenants with equal counts. std::sort would not promise it.
  std::stable_sort(out.inquilinos.begin(), out.inquilinos.end(),
                   [](const InquilinoLinha& a, const InquilinoLinha& b) {
                     return a.notas.respostas() > b.notas.respostas();
                   });
  for (std::string& inicio : InicioDosPontos(out.periodo)) {
    // Found by the text of the first day, so the passes must spell it exactly as InicioDosPontos
    // does; a sum stored under another spelling would not be shown.
    auto it = sums.serie.find(inicio);
    out.serie.push_back(
        Ponto{std::move(inicio), it == sums.serie.end() ? reports::Counts{} : it->second});
  }
}

// The first days of the summarised months among `listed` ("2024-01-01,2024-02-01").
std::set<std::string> SplitMonths(std::string_view listed) {
  // The coverage query answers with an empty text when no month is ready, which leaves the set
  // empty. After the last item there is no comma, and the whole rest is removed to end the loop.
  std::set<std::string> months;
  while (!listed.empty()) {
    size_t comma = listed.find(',');
    months.emplace(listed.substr(0, comma));
    listed.remove_prefix(comma == std::string_view::npos ? listed.size() : comma + 1);
  }
  return months;
}

// `months` as a PostgreSQL array of dates ("{2024-01-01,2024-02-01}"); dates need no quoting.
std::string DateArray(const std::vector<std::string>& months) {
  std::string out = "{";
  for (const std::string& month : months) {
    // More than the opening brace means that a month came before. With no months the result is
    // "{}", a valid empty array.
    if (out.size() > 1) out += ',';
    out += month;
  }
  return out + "}";
}

// Both parts stay text, as they are bound to $8 and $9, where the statement casts them.
struct CursorParts {
  std::string micros;
  std::string id;
};

// Takes "<microseconds>_<uuid>", for example 1704067200000000 (the start of 2024 in UTC), an
// underscore and a 36-character id in lower-case hex. Checking the form here turns a bad cursor
// into a clear refusal instead of a failed cast in the database.
std::optional<CursorParts> SplitCursor(std::string_view text) {
  size_t sep = text.find('_');
  // An int64 needs at most 20 characters, 19 digits and a minus sign. A longer first part cannot
  // be valid, and from_chars refuses a shorter one that overflows.
  if (sep == std::string_view::npos || sep == 0 || sep > 20) return std::nullopt;
  std::string_view micros = text.substr(0, sep), id = text.substr(sep + 1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(micros.data(), micros.data() + micros.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 without the
  // test of `end`.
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
    // The backslash is ILIKE's default escape character, so it must be escaped as well. The text
    // 50%_a becomes %50\%\_a% and matches just those five characters, in either case of the
    // letter.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

// The same rule that LoadRespostas applies, so a caller can refuse a cursor before it takes a
// connection.
bool ValidCursor(std::string_view text) { return SplitCursor(text).has_value(); }

// Works in two stages: one connection settles the period and the summarised months, then the
// passes take connections of their own. If a pass fails, the whole load is an error, and no
// partial sums are returned.
Awaitable<Result<Resumo>> LoadResumo(const Context::Ptr& ctx, platform::pg::Pool& pool,
                                     const db::ProductTable& table, const Filtro& filtro,
                                     bool resumos) {
  using namespace asio::experimental::awaitable_operators;
  Resumo out;
  Cobertura cobertura;
  {
    // The enclosing scope gives this connection back before the passes ask for theirs. Held any
    // longer, it would be one more taken from the pool, and on a full pool the load could end up
    // waiting for itself.
    auto conn = co_await pool.Acquire(ctx);
    if (!conn) co_return std::unexpected(conn.error());
    auto relogio = co_await LoadRelogio(ctx, **conn, table, filtro);
    if (!relogio) co_return std::unexpected(relogio.error().Wrap("period"));
    out.periodo = std::move(relogio->periodo);
    std::set<std::string> prontos;
    // Without the summary tables the coverage query would fail, so it is not sent and no month
    // counts as summarised.
    if (resumos) {
      // The query tests only the first day of a month, so for a period that ends on 15 March it
      // can list March as well. Which months are used is settled by Cobrir, which gets the period
      // and today's date.
      const std::array<Param, 3> params{table.name(), out.periodo.de, out.periodo.ate};
      const std::string sql(kCoverageSql);
      auto row = co_await QueryOneRow(ctx, **conn, sql, params);
      if (!row) co_return std::unexpected(row.error().Wrap("summaries"));
      auto listed = row->Text(0);
      if (!listed) co_return std::unexpected(listed.error().Wrap("summaries"));
      prontos = SplitMonths(*listed);
    }
    cobertura = Cobrir(out.periodo, prontos, relogio->hoje);
  }
  // The passes read different rows and need no common snapshot: each on a connection of its
  // own, at the same time, and each statement outside a transaction, so that no lock on the
  // product table outlives one statement (the survey's table script waits for them). The
  // summaries give the whole months they hold; the product table the rest of the period. A
  // tenant's trend by week has no summary (the tables keep one tenant by month only): it is
  // read live for the whole period, which the tenant's own index keeps short.
  const bool mensal = out.periodo.mensal;
  const bool live_trend_only = filtro.inquilino && !mensal;
  const std::vector<Trecho> whole{{out.periodo.de, out.periodo.ate}};
  // Refers to one of two local lists, and the passes made by `each` keep references to them as
  // well. Both lists must stay in place and unchanged until the passes have finished.
  const std::vector<Trecho>& trend_trechos = live_trend_only ? whole : cobertura.trechos;
  const std::string meses = DateArray(cobertura.meses);
  // One for each pass: 0 the summaries, 1 the answers, 2 the requests, 3 the trend. As no two
  // passes write to the same one, they need no lock.
  std::array<Parcial, 4> parts;
  // Holds one connection for the length of a pass. This lambda and those below are coroutines,
  // whose captures live in the lambda object and not in the coroutine, so the objects must outlive
  // the co_await; that is why they are named locals or parameters taken by value.
  auto run = [&](auto pass) -> Awaitable<Status> {
    auto conn = co_await pool.Acquire(ctx);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await pass(**conn);
  };
  auto summaries = [&](platform::pg::Connection& conn) -> Awaitable<Status> {
    if (cobertura.meses.empty()) co_return Status();
    co_return co_await LoadSummaries(ctx, conn, table, filtro, meses, mensal, !live_trend_only,
                                     parts[0]);
  };
  // A live pass: `load` for each day range in turn, on one connection.
  auto each = [](const std::vector<Trecho>& trechos, auto load) {
    // For 15 January to 10 April with February and March summarised, the ranges are 15 to 31
    // January and then 1 to 10 April. They add into the same Parcial one after the other, and the
    // first failure ends the pass.
    return [&trechos, load](platform::pg::Connection& conn) -> Awaitable<Status> {
      for (const Trecho& trecho : trechos) {
        if (auto read = co_await load(conn, trecho); !read) co_return read;
      }
      co_return Status();
    };
  };
  auto answers = each(cobertura.trechos, [&](platform::pg::Connection& conn, const Trecho& t) {
    return LoadAnswers(ctx, conn, table, filtro, t, parts[1]);
  });
  auto requests = each(cobertura.trechos, [&](platform::pg::Connection& conn, const Trecho& t) {
    return LoadRequests(ctx, conn, table, filtro, t, parts[2]);
  });
  auto trend = each(trend_trechos, [&](platform::pg::Connection& conn, const Trecho& t) {
    return LoadSerie(ctx, conn, table, filtro, t, mensal, parts[3]);
  });
  // A pass with nothing to read ends here without taking a connection.
  auto maybe = [&](bool needed, auto pass) -> Awaitable<Status> {
    if (!needed) co_return Status();
    co_return co_await run(pass);
  };
  const bool live = !cobertura.trechos.empty();
  // && starts all four and waits for all, giving one tuple. A failed Status is an ordinary value
  // and cancels nothing, so the other passes still run to their end, and the first error in the
  // order below is the one reported.
  auto [s, a, r, t] =
      co_await (maybe(!cobertura.meses.empty(), summaries) && maybe(live, answers) &&
                maybe(live, requests) && maybe(!trend_trechos.empty(), trend));
  if (!s) co_return std::unexpected(s.error().Wrap("summaries"));
  if (!a) co_return std::unexpected(a.error().Wrap("answers"));
  if (!r) co_return std::unexpected(r.error().Wrap("requests"));
  if (!t) co_return std::unexpected(t.error().Wrap("trend"));
  // The order of merging does not matter: counts are added, and names go by their instant.
  for (size_t i = 1; i < parts.size(); ++i) parts[0].Absorb(std::move(parts[i]));
  Finish(std::move(parts[0]), out);
  co_return out;
}

// Pages by position in the order (respondido_em, id), newest first: the cursor names the last row
// shown, and the next page takes the rows strictly below it. Answers that arrive in between do not
// shift the later pages, as they would with an offset, and the id decides between answers of the
// same instant.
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

  // Each stays empty unless its filter is set, and is then bound as NULL, which switches its
  // condition off. The conditions are joined by AND, so score 9 together with kDetrator finds
  // nothing.
  std::optional<std::string> nota, low, high, pattern, micros, id;
  if (filtro.nota) nota = std::to_string(*filtro.nota);
  if (filtro.categoria) {
    // The same bounds as in AddAnswers and the summary statements. They must change together, or
    // the list would not match the counts above it.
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
  // One row more than the page holds shows whether another page follows, without a separate count.
  const std::string rows = std::to_string(limit + 1);
  const std::array<Param, 10> params{OptionalParam(filtro.inquilino),
                                     out.periodo.de,
                                     out.periodo.ate,
                                     OptionalParam(nota),
                                     OptionalParam(low),
                                     OptionalParam(high),
                                     OptionalParam(pattern),
                                     OptionalParam(micros),
                                     OptionalParam(id),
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
        // Microseconds are the resolution of timestamptz, so the instant returns exactly as
        // stored. A coarser one could repeat or skip rows where two pages meet.
        r.cursor = std::to_string(*micros) + "_" + r.id;
        out.respostas.push_back(std::move(r));
        return Status();
      });
  if (!read) co_return std::unexpected(read.error());
  // With a limit of 50 and 51 rows read, row 51 is dropped and `proximo` names row 50, so the next
  // page begins with row 51. With 50 rows or fewer it stays unset. The limit must be at least 1,
  // since back() needs a row left.
  if (static_cast<int>(out.respostas.size()) > limit) {
    out.respostas.pop_back();
    out.proximo = out.respostas.back().cursor;
  }
  co_return out;
}

// Runs the statement of LoadAnswers with the tenant bound as NULL, so every tenant is included.
// The groups are returned as they come: a tenant appears once for each name and score, in no fixed
// order.
Awaitable<Result<std::vector<GrupoRespostas>>> LoadGruposRespostas(const Context::Ptr& ctx,
                                                                   platform::pg::Connection& conn,
                                                                   const db::ProductTable& table,
                                                                   const std::string& de,
                                                                   const std::string& ate) {
  std::vector<GrupoRespostas> out;
  const std::array<Param, 3> params{std::nullopt, de, ate};
  auto read =
      co_await conn.Query(ctx, Sql(kAnswersSql, table), params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        auto nota = row.OptInt(2);
        auto count = row.Int(3);
        auto latest = row.Int(4);
        if (!codigo || !nome || !nota || !count || !latest) {
          return platform::Fail("unexpected answers row");
        }
        out.push_back({std::move(*codigo), std::move(*nome), *nota, *count, *latest});
        return Status();
      });
  if (!read) co_return std::unexpected(read.error());
  co_return out;
}

// Counts by the day of the request, with one group for each tenant and name. A tenant that changed
// its name comes back more than once, and `latest` lets the caller choose between the names.
Awaitable<Result<std::vector<GrupoPedidos>>> LoadGruposPedidos(const Context::Ptr& ctx,
                                                               platform::pg::Connection& conn,
                                                               const db::ProductTable& table,
                                                               const std::string& de,
                                                               const std::string& ate) {
  std::vector<GrupoPedidos> out;
  const std::array<Param, 3> params{std::nullopt, de, ate};
  auto read =
      co_await conn.Query(ctx, Sql(kRequestsSql, table), params, [&](const Row& row) -> Status {
        auto codigo = row.Text(0);
        auto nome = row.Text(1);
        auto count = row.Int(2);
        auto latest = row.Int(3);
        if (!codigo || !nome || !count || !latest) return platform::Fail("unexpected requests row");
        out.push_back({std::move(*codigo), std::move(*nome), *count, *latest});
        return Status();
      });
  if (!read) co_return std::unexpected(read.error());
  co_return out;
}

// Takes no filter: the figures are those of the whole product up to the database's current date.
// An aggregate without GROUP BY returns one row even when nothing matches, so a product without
// answers gives three zeros and not an error.
Awaitable<Result<reports::Counts>> LoadUltimos30Dias(const Context::Ptr& ctx,
                                                     platform::pg::Connection& conn,
                                                     const db::ProductTable& table) {
  auto row = co_await QueryOneRow(ctx, conn, Sql(kUltimos30Sql, table), {});
  if (!row) co_return std::unexpected(row.error());
  auto n = row->Ints<3>(0);
  if (!n) co_return std::unexpected(n.error());
  co_return reports::Counts{(*n)[0], (*n)[1], (*n)[2]};
}

}  // namespace painel
