// The survey service's process entry: configuration, start-up in a fixed order, the route
// table, serving until SIGINT or SIGTERM, graceful shutdown, release and exit.
//
// Exit statuses (exit.h): 0 after a signal-initiated shutdown (finished in time or not); 1 when
// the database cannot be reached or prepared, or a listener fails; 2 when DATABASE_URL is
// missing, ACCESS_LOG has another value than "stdout", NPS_PRODUTOS, NPS_MAX_PRODUTOS,
// NPS_VERIFICACAO or NPS_IP_CHAVE is invalid (mustLoadConfig, config.h), or the templates cannot
// be loaded.
//
// The one argument understood is --version, alone: it prints "nps-server VERSION" and exits 0
// before anything is read or started. Any other argument is ignored, as it always was: the
// configuration comes from the environment only.

#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/config.h"
#include "cmd/server/exit.h"
#include "cmd/server/observability.h"
#include "cmd/server/routes.h"
#include "cmd/server/templates.h"
#include "internal/db/pool.h"
#include "internal/nps/form_assets.h"
#include "internal/nps/handlers.h"
#include "internal/nps/previa.h"
#include "internal/nps/queries.h"
#include "internal/nps/render.h"
#include "internal/nps/templates.h"
#include "internal/painel/handlers.h"
#include "internal/painel/indexes.h"
#include "internal/painel/summary_refresher.h"
#include "internal/webhooks/deliverer.h"
#include "internal/webhooks/outbox.h"
#include "nps_version.h"
#include "platform/context/context.h"
#include "platform/http/event_loops.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/sync/wait_done.h"
#include "platform/text/dotenv.h"

namespace server {
namespace {

using platform::context::Context;
using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 10s;
constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kWebhookStopTimeout = 3s;

// SIGINT and SIGTERM: the first cancels the signal context; later ones are absorbed until the
// registration is released, so a second signal never cuts a shutdown short.
//
// The wait is re-armed before the context is cancelled, and its handler holds the state it
// touches: cancelling lets the main task run the whole shutdown on another thread, up to the
// release and the end of this object, while the handler has not yet returned.
class SignalContext {
 public:
  explicit SignalContext(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {
    Wait(state_);
  }
  Context::Ptr ctx() const { return state_->ctx; }
  // Ends the registration. The process exits right after; a signal arriving in that last moment
  // is ignored rather than left to its default action, which would turn the clean exit (status 0)
  // into death by signal.
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
    state_->signals.clear(ignored);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io)
        : signals(io, SIGINT, SIGTERM), ctx(Context::WithCancel(Context::Background())) {}
    std::mutex mu;          // orders re-arming the wait against Release
    bool released = false;  // guarded by mu
    boost::asio::signal_set signals;
    std::shared_ptr<Context> ctx;
  };

  static void Wait(const std::shared_ptr<State>& state) {
    state->signals.async_wait([state](const boost::system::error_code& ec, int) {
      if (ec) return;  // released
      {
        std::lock_guard lock(state->mu);
        if (!state->released) Wait(state);
      }
      state->ctx->Cancel();
    });
  }
  std::shared_ptr<State> state_;
};

// `name` prefixes the log lines: "" for the public address, "metrics " for METRICS_ADDR.
platform::Awaitable<void> listenTask(platform::http::Server& server, std::string addr,
                                     std::string name = "") {
  platform::log::Print(name + "listening on " + addr);
  auto served = co_await server.ListenAndServe();
  if (!served) exitFailure(name + "listen: " + served.error().message());
}

// A list of products bounds the tables by itself; without one, the caps do.
nps::HandlersOptions handlersOptions(const config& cfg, const observability& obs) {
  nps::HandlersOptions options{.produtos = cfg.Produtos,
                               .metrics = obs.survey.get(),
                               .verificacao = cfg.Verificacao,
                               .caps = nullptr,
                               .ip_chave = cfg.IPChave};
  if (!cfg.Produtos.restricted()) {
    options.caps = std::make_shared<nps::TableCaps>(
        nps::TableCaps::Options{.max_tables = cfg.MaxProdutos, .now = {}});
  }
  return options;
}

// The outbox and the delivery workers; a database failure ends the process as at start-up.
platform::Awaitable<std::unique_ptr<webhooks::Deliverer>> mustStartWebhooks(
    const Context::Ptr& ctx, platform::pg::Pool& pool, const config& cfg, observability& obs) {
  if (auto ensured = co_await webhooks::EnsureOutbox(ctx, pool); !ensured) {
    platform::log::Print(ensured.error().message());
    exitNow(1);
  }
  if (obs.registry) obs.webhooks = std::make_unique<webhooks::DeliveryMetrics>(*obs.registry);
  auto deliverer = std::make_unique<webhooks::Deliverer>(pool.config(), cfg.Webhooks,
                                                         obs.webhooks.get(), cfg.WebhookDelivery);
  if (auto started = deliverer->Start(); !started) {
    platform::log::Print(started.error().message());
    exitNow(1);
  }
  co_return deliverer;
}

// The results dashboard, when PAINEL_CHAVES is set: its templates (a failure ends the start as
// the form's templates do), the keys file's watcher, and its indexes built in the background so
// the listener does not wait for them.
platform::Awaitable<std::unique_ptr<painel::Painel>> mustStartPainel(
    const config& cfg, std::shared_ptr<platform::pg::Pool> pool, SignalContext& signals) {
  auto templates = painel::ParsePainelTemplates(painel::kTemplateDir);
  if (!templates) {
    co_await pool->Close();
    signals.Release();
    exitUsage(templates.error().message());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, cfg.PainelChaves->Watch(signals.ctx()), boost::asio::detached);
  // Without its summary tables (no right to create the schema, say) the dashboard still works,
  // reading every period from the product tables.
  auto summaries = co_await painel::EnsureSummaryTables(signals.ctx(), *pool);
  if (summaries) {
    boost::asio::co_spawn(
        executor,
        painel::RunSummaryRefresher(signals.ctx(), pool, {.reconferir = cfg.PainelReconferir}),
        boost::asio::detached);
  } else {
    platform::log::Print("painel: " + summaries.error().message() +
                         " (long periods are read from the product tables)");
    boost::asio::co_spawn(executor, painel::EnsureAllPainelIndexes(signals.ctx(), pool),
                          boost::asio::detached);
  }
  co_return std::make_unique<painel::Painel>(painel::PainelOptions{
      .keys = cfg.PainelChaves,
      .secret = cfg.PainelSegredo,
      .pool = std::move(pool),
      .templates = std::move(*templates),
      .resumos = summaries.has_value(),
  });
}

// Runs on the first event loop; the pool, the signals and the listener live there, while the
// server spreads its connections over all the loops.
platform::Awaitable<int> run(platform::http::EventLoops& loops, config cfg) {
  boost::asio::io_context& io = loops.Loop(0);
  observability obs = newObservability(cfg);
  SignalContext signals(io);

  auto pool_or = co_await db::NewPool(signals.ctx(), cfg.DatabaseURL);
  if (!pool_or) exitFailure("db connect: " + pool_or.error().message());
  std::shared_ptr<platform::pg::Pool> pool = std::move(*pool_or);

  if (auto ensured = co_await db::EnsurePgcrypto(signals.ctx(), *pool); !ensured) {
    exitFailure("ensure pgcrypto: " + ensured.error().message());
  }

  std::unique_ptr<webhooks::Deliverer> deliverer;
  if (cfg.Webhooks) deliverer = co_await mustStartWebhooks(signals.ctx(), *pool, cfg, obs);

  platform::http::Router router = newRouterWithChain(observerStages(obs));
  addPlatformRoutes(router);

  auto store = nps::NewStore(pool, cfg.Tabelas, cfg.Webhooks, [d = deliverer.get()] {
    if (d != nullptr) d->Wake();
  });
  auto templates = co_await mustParseTemplates([&]() -> platform::Awaitable<void> {
    co_await pool->Close();
    signals.Release();
  });
  auto idiomas = co_await mustLoadIdiomas([&]() -> platform::Awaitable<void> {
    co_await pool->Close();
    signals.Release();
  });
  auto renderer =
      nps::NewTemplateRenderer(templates, nps::LoadFormAssets(kStaticRoot), std::move(idiomas));
  auto handlers = nps::NewHandlers(store, renderer, handlersOptions(cfg, obs));
  mountSurveyRoutes(router, handlers, std::make_shared<const nps::Previa>(renderer, cfg.Produtos));
  std::unique_ptr<painel::Painel> dashboard;
  if (cfg.PainelChaves) {
    dashboard = co_await mustStartPainel(cfg, pool, signals);
    mountPainelRoutes(router, *dashboard);
  }

  platform::http::ServerOptions options;
  options.addr = cfg.Addr;
  options.handler = router.Build();
  options.read_header_timeout = kReadHeaderTimeout;
  options.header_budget_bytes = cfg.HeaderBudgetBytes;
  platform::http::Server server(loops, std::move(options));
  registerRuntimeMetrics(obs, pool, server);
  // The metrics listener has a thread of its own: a scrape (the exposition, its compression)
  // never takes a turn of a loop that serves survey requests.
  std::unique_ptr<platform::http::EventLoops> metrics_loops;
  std::unique_ptr<platform::http::Server> metrics_server;
  if (obs.registry) {
    metrics_loops = std::make_unique<platform::http::EventLoops>(1);
    metrics_loops->Run();
    metrics_server = newMetricsServer(*metrics_loops, cfg, obs);
  }

  boost::asio::co_spawn(io, listenTask(server, cfg.Addr), boost::asio::detached);
  if (metrics_server) {
    boost::asio::co_spawn(io, listenTask(*metrics_server, cfg.MetricsAddr, "metrics "),
                          boost::asio::detached);
  }

  co_await platform::sync::WaitDone(signals.ctx());
  // Attempts in flight are abandoned: their events come back to whichever instance polls once
  // their lease ends.
  if (deliverer) deliverer->Stop(kWebhookStopTimeout);

  auto shutdown_ctx =
      Context::WithTimeout(Context::Background(), kShutdownTimeout, io.get_executor());
  if (auto down = co_await server.Shutdown(shutdown_ctx); !down) {
    platform::log::Print("shutdown: " + down.error().message());
  }
  // Scrapes are short: the metrics listener goes once the public one has, within the same
  // deadline; the access log then writes out what it holds.
  if (metrics_server) {
    if (auto down = co_await metrics_server->Shutdown(shutdown_ctx); !down) {
      platform::log::Print("metrics shutdown: " + down.error().message());
    }
  }
  if (obs.access_log) obs.access_log->Close();
  platform::log::Print("bye");

  shutdown_ctx->Cancel();
  co_await pool->Close();
  signals.Release();
  co_return 0;
}

// One loop per processor the process may run on: a CPU set (taskset, a container's cpuset)
// that leaves the service fewer processors gets fewer loops, instead of more loops than it
// can run at once.
unsigned threadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace
}  // namespace server

int main(int argc, char** argv) {
  if (AsksForVersion(argc, argv)) return PrintVersion("nps-server");
  platform::text::LoadDotenv(".env");
  server::config cfg = server::mustLoadConfig();

  // One single-threaded event loop per processor: a connection stays on one thread, so a
  // request's completions do not wake other threads.
  platform::http::EventLoops loops(server::threadCount());
  int exit_status = 0;
  boost::asio::co_spawn(loops.Loop(0), server::run(loops, std::move(cfg)),
                        [&](std::exception_ptr failure, int status) {
                          exit_status = failure ? 1 : status;
                          loops.Stop();  // requests still running are cut off with the process
                        });
  loops.Run();
  loops.Join();
  // Coroutines of requests cut off by the stop still hold state; the process ends without
  // unwinding them.
  server::exitNow(exit_status);
}
