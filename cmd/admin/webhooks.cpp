#include "cmd/admin/webhooks.h"

#include <array>
#include <chrono>
#include <ctime>

#include "internal/db/product_table.h"
#include "internal/reports/command_line.h"
#include "internal/reports/output.h"
#include "internal/webhooks/outbox.h"

namespace admin {
namespace {

constexpr std::string_view kTool = "nps-admin";

// The flag tells whether the option takes a value: those marked true are read below with Value,
// the others with Has.
constexpr std::array<reports::OptionDef, 5> kOptionDefs{{
    {"help", false},
    {"produto", true},
    {"estado", true},
    {"reenviar", true},
    {"todos-falhos", false},
}};

int Failed(std::string_view message) {
  reports::PrintError(kTool, message);
  return 1;
}

// Renders whole seconds in UTC whatever the machine's time zone. gmtime_r fills the caller's own
// struct, so no static buffer is shared between calls.
std::string Utc(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A field of a tab-separated line: tabs and line breaks of an error text become spaces.
std::string Field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

platform::Awaitable<platform::Result<bool>> HasOutbox(const platform::context::Context::Ptr& ctx,
                                                      platform::pg::Connection& conn) {
  // to_regclass gives NULL for a relation that does not exist, where naming it in a FROM clause
  // would raise an error, so a missing outbox is an ordinary false.
  auto row = co_await conn.QueryRow(ctx, "SELECT to_regclass('webhooks.eventos') IS NOT NULL", {});
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return false;
  co_return (*row)->Bool(0);
}

// The listing; a database without an outbox has nothing to list.
platform::Awaitable<int> List(const platform::context::Context::Ptr& ctx,
                              platform::pg::Connection& conn, const WebhooksOptions& options,
                              bool has_outbox) {
  webhooks::Filtro filtro;
  filtro.Produto = options.produto;
  filtro.Estado = options.estado;
  filtro.Limite = 100000;
  // Starts as a success holding an empty vector, so without an outbox the check below passes and
  // only the header line is printed, with status 0.
  platform::Result<std::vector<webhooks::Linha>> rows;
  if (has_outbox) rows = co_await webhooks::List(ctx, conn, filtro);
  if (!rows) co_return Failed(rows.error().message());
  std::string out =
      "id\testado\ttipo\tproduto\tpedido_id\ttentativas\tcriado_em\tproxima_em\tendpoint\t"
      "ultimo_erro\n";
  for (const auto& l : *rows) {
    // The cells must stay in the order of the header above. Only the endpoint and the error text
    // go through Field, which keeps each event on one line.
    out += l.ID + "\t" + l.Estado + "\t" + l.Tipo + "\t" + l.Produto + "\t" + l.PedidoID + "\t" +
           std::to_string(l.Tentativas) + "\t" + Utc(l.CriadoEm) + "\t" + Utc(l.ProximaEm) + "\t" +
           Field(l.Endpoint) + "\t" + Field(l.UltimoErro) + "\n";
  }
  if (auto written = reports::WriteStdout(out); !written) {
    co_return Failed(written.error().message());
  }
  co_return 0;
}

}  // namespace

platform::Result<WebhooksOptions> ParseWebhooksOptions(std::span<const std::string> args) {
  auto parsed = reports::ParseArgs(args, kOptionDefs);
  if (!parsed) return std::unexpected(parsed.error());
  WebhooksOptions options;
  // Answered before the other checks, so --help beside a bad state or a stray argument still gives
  // the help.
  if (parsed->Has("help")) {
    options.help = true;
    return options;
  }
  if (!parsed->positional().empty()) {
    return platform::Fail("webhooks: unexpected argument " + parsed->positional().front());
  }
  options.reenviar = parsed->Value("reenviar");
  options.todos_falhos = parsed->Has("todos-falhos");
  options.estado = parsed->Value("estado");
  if (auto produto = parsed->Value("produto")) {
    // The filter keeps the normalised name that FromProduto yields, not the text as typed; a name
    // it refuses ends the parse here.
    auto table = db::ProductTable::FromProduto(*produto);
    if (!table)
      return platform::Fail("webhooks: --produto: " + std::string(table.error().message()));
    options.produto = table->produto();
  }
  if (options.estado && *options.estado != "pendente" && *options.estado != "falhou") {
    return platform::Fail("webhooks: --estado is pendente or falhou");
  }
  bool requeue = options.reenviar || options.todos_falhos;
  if (options.reenviar && options.todos_falhos) {
    return platform::Fail("webhooks: --reenviar and --todos-falhos exclude each other");
  }
  if (requeue && (options.produto || options.estado)) {
    return platform::Fail("webhooks: --produto and --estado filter the list only");
  }
  return options;
}

platform::Awaitable<int> RunWebhooks(const platform::context::Context::Ptr& ctx,
                                     platform::pg::Connection& conn,
                                     const WebhooksOptions& options) {
  auto has = co_await HasOutbox(ctx, conn);
  if (!has) co_return Failed(has.error().message());
  if (!options.reenviar && !options.todos_falhos) co_return co_await List(ctx, conn, options, *has);
  if (!*has) {
    co_return Failed("webhooks: this database has no webhook outbox (NPS_WEBHOOKS never set)");
  }
  // (g++ 12 mishandles co_await inside a conditional expression: two statements.)
  platform::Result<int64_t> queued;
  if (options.reenviar) {
    queued = co_await webhooks::Requeue(ctx, conn, *options.reenviar);
  } else {
    queued = co_await webhooks::RequeueFailed(ctx, conn);
  }
  if (!queued) co_return Failed(queued.error().message());
  if (options.reenviar && *queued == 0) co_return Failed("webhooks: no event " + *options.reenviar);
  std::string line = std::to_string(*queued) + (*queued == 1 ? " event" : " events") + " queued\n";
  if (auto written = reports::WriteStdout(line); !written)
    co_return Failed(written.error().message());
  co_return 0;
}

}  // namespace admin
