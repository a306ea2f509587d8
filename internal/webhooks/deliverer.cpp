/*
 * Sends outbox events to their endpoints from one background thread that runs an event loop. Start
 * spawns coroutines on that loop: the workers claim a batch, send it, record the outcomes and
 * claim again, sleeping when nothing is due; one more listens for notifications and another
 * refreshes gauges. They share State, whose loop fields need no lock because only that thread
 * touches them. Wake and Stop come from other threads, so they post to the loop rather than touch
 * those fields. Cancelling `life` is what ends every coroutine's loop, and the last to finish
 * signals Stop.
 */
#include "internal/webhooks/deliverer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/webhooks/outbox.h"
#include "internal/webhooks/signing.h"
#include "internal/webhooks/statements.h"
#include "platform/context/context.h"
#include "platform/log/log.h"
#include "platform/pg/listener.h"
#include "platform/pg/pool.h"

namespace webhooks {
namespace {

using platform::Awaitable;
using platform::context::Context;
using namespace std::chrono_literals;
namespace client = platform::http::client;

// Delivers the error code as a value instead of throwing: a cancelled timer is the ordinary way to
// be woken here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Groups statuses so that the failure reasons stay few: 404 gives http_4xx, 503 gives http_5xx and
// 302 gives http_other.
std::string StatusReason(int status) {
  if (status >= 400 && status < 500) return "http_4xx";
  if (status >= 500 && status < 600) return "http_5xx";
  return "http_other";
}

}  // namespace

struct Deliverer::State : std::enable_shared_from_this<State> {
  platform::pg::Config database;
  std::shared_ptr<const config> endpoints;
  DeliveryMetrics* metrics;
  DeliveryOptions options;

  asio::io_context io;
  // Keeps io.run() from returning when no coroutine has anything pending; Stop releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<Context> life = Context::WithCancel(Context::Background());
  std::shared_ptr<client::Client> http;
  std::shared_ptr<platform::pg::Pool> pool;
  std::mt19937_64 random{std::random_device{}()};
  std::string urls;  // TextArray of the endpoints' URLs

  // Loop state, touched on `io` only.
  std::vector<asio::steady_timer*> sleepers;
  // Remembers a wake that comes while a worker is busy and has no timer to cancel.
  bool woken = false;
  // Set from any thread while a wake-up is posted and not yet run.
  std::atomic<bool> wake_posted{false};
  // Between Start and Stop: Wake may post (it is called from request threads while Stop runs).
  std::atomic<bool> accepting{false};
  // The retries this instance scheduled (a little after the database's due time, whose clock
  // started a moment later): an idle worker wakes for the earliest rather than waiting for the
  // next poll. Bounded: beyond it, retries wait for the poll.
  std::multiset<std::chrono::steady_clock::time_point> retries;
  static constexpr size_t kMaxTrackedRetries = 100000;
  static constexpr auto kRetryMargin = std::chrono::milliseconds(20);
  // Coroutines that have not finished yet; the one that brings it to zero fulfils all_stopped.
  int running = 0;
  std::promise<void> all_stopped;
  bool stopping = false;

  void WakeAll() {
    woken = true;
    // Cancelling only queues the sleepers' resumption, so none of them erases itself from the list
    // during this loop.
    for (auto* timer : sleepers) timer->cancel();
  }

  // Sleeps `period` or until woken; a worker (`kSkipIfWoken`) returns at once when a wake came
  // since its last claim.
  enum class Wake { kSkipIfWoken, kAlwaysSleep };
  Awaitable<void> Sleep(std::chrono::milliseconds period, Wake mode = Wake::kSkipIfWoken) {
    // Once stopping is set no mode sleeps, so a coroutine that gets here late cannot hold up the
    // shutdown.
    if ((mode == Wake::kSkipIfWoken && woken) || stopping) co_return;
    asio::steady_timer timer(io, period);
    sleepers.push_back(&timer);
    co_await timer.async_wait(kTuple);
    // The timer lives in this coroutine's frame, so its pointer must leave the list before the
    // frame ends, whether the timer ran out or was cancelled.
    std::erase(sleepers, &timer);
  }

  double Jitter() { return std::uniform_real_distribution<double>(0, 1)(random); }

  // One attempt; the outcome to record.
  Awaitable<Resultado> Attempt(const Evento& evento) {
    Resultado out;
    out.ID = evento.ID;
    out.Tentativas = evento.Tentativas;
    const Endpoint* endpoint = endpoints->Find(evento.Endpoint);
    std::string reason;
    if (endpoint == nullptr) {  // claimed only for configured endpoints: cannot happen
      // Sends nothing and leaves the event pending for another lease period.
      out.Novo = Estado::kPendente;
      out.Atraso = options.lease;
      co_return out;
    }
    auto now = std::chrono::system_clock::now();
    // One timestamp and one body go into both the message and its signature; if either differed,
    // the receiver's check would fail.
    int64_t timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    client::Request request;
    request.url = endpoint->URL;
    request.body = evento.Corpo;
    request.headers = {{"content-type", "application/json"},
                       {"webhook-id", evento.ID},
                       {"webhook-timestamp", std::to_string(timestamp)},
                       {"webhook-signature",
                        AssinaturaHeader(endpoint->Segredos, evento.ID, timestamp, evento.Corpo)}};
    auto reply = co_await http->Send(life, request);
    if (reply && reply->status >= 200 && reply->status < 300) {
      out.Novo = Estado::kEntregue;
      if (metrics) metrics->delivered->Inc();
      co_return out;
    }
    if (reply) {
      reason = StatusReason(reply->status);
      out.Erro = "status " + std::to_string(reply->status);
    } else {
      reason = client::FailureReasonName(reply.error().reason);
      out.Erro = reply.error().error.message();
    }
    if (metrics) metrics->Failed(reason);
    // No value means the schedule is exhausted. The event is then marked failed, and counted under
    // given_up as well as under its failure reason.
    auto next = options.schedule.NextAttempt(evento.Tentativas, evento.Idade, Jitter());
    if (next) {
      out.Novo = Estado::kPendente;
      out.Atraso = *next;
    } else {
      out.Novo = Estado::kFalhou;
      if (metrics) metrics->given_up->Inc();
    }
    co_return out;
  }

  // Sends a batch at once and waits for every attempt.
  Awaitable<std::vector<Resultado>> AttemptAll(const std::vector<Evento>& eventos) {
    // Sized beforehand so that each attempt writes its own slot: outcomes keep the order of the
    // events, whichever reply comes first.
    std::vector<Resultado> out(eventos.size());
    size_t left = eventos.size();
    // Set never to expire by itself, the timer serves as a signal that the last attempt cancels.
    asio::steady_timer all_done(io, std::chrono::steady_clock::time_point::max());
    for (size_t i = 0; i < eventos.size(); ++i) {
      // The attempts refer to this frame's locals, so the function must not return before `left`
      // is zero.
      asio::co_spawn(
          io,
          [&, i]() -> Awaitable<void> {
            out[i] = co_await Attempt(eventos[i]);
            // If the last attempt ends before the parent waits, this cancel finds no waiter, and
            // the parent's test of `left` skips the wait.
            if (--left == 0) all_done.cancel();
          },
          asio::detached);
    }
    while (left > 0) co_await all_done.async_wait(kTuple);
    co_return out;
  }

  // Goes straight back to claiming after a batch, so a backlog is drained without sleeping; only
  // an empty or failed claim leads to a pause.
  Awaitable<void> Worker() {
    auto self = shared_from_this();
    while (!life->Done()) {
      // Cleared before the claim, not after: a wake that arrives while the query runs sets it
      // again, and Sleep then returns at once instead of missing the new event.
      woken = false;
      auto now = std::chrono::steady_clock::now();
      retries.erase(retries.begin(), retries.upper_bound(now));  // due: this claim takes them
      auto claimed = co_await Claim(life, *pool, options.batch, options.lease, urls);
      if (!claimed || claimed->empty()) {
        auto wait = options.poll;
        if (!retries.empty()) {
          auto until =
              std::chrono::duration_cast<std::chrono::milliseconds>(*retries.begin() - now);
          // With a poll of 5000 ms, a retry due in 1200 ms gives a sleep of 1200 ms and one due in
          // 9000 ms gives 5000 ms. The lower bound covers a remainder that rounds down to zero.
          // The poll must be at least 1 ms, as std::clamp needs ordered bounds.
          wait = std::clamp(until, std::chrono::milliseconds(1), options.poll);
        }
        co_await Sleep(wait);
        continue;
      }
      auto resultados = co_await AttemptAll(*claimed);
      if (life->Done()) break;  // abandoned: the leases bring the events back
      // A bounded retry of the record: an outcome that cannot be written is lost only in that
      // the event is sent once more when its lease ends, with the same id.
      for (int i = 0; i < 3 && !life->Done(); ++i) {
        auto recorded = co_await Record(life, *pool, resultados);
        if (recorded) {
          // Noted only once the record has succeeded, since otherwise the new due time is not in
          // the database. A delay of 30 s is tracked as 30.02 s.
          auto now = std::chrono::steady_clock::now();
          for (const auto& r : resultados) {
            if (r.Novo == Estado::kPendente && retries.size() < kMaxTrackedRetries) {
              retries.insert(now + r.Atraso + kRetryMargin);
            }
          }
          break;
        }
        // A wake already noted must not skip this pause, or the three tries could run back to
        // back.
        co_await Sleep(1000ms, Wake::kAlwaysSleep);
      }
    }
    Finished();
  }

  // Holds one listening session and wakes the workers on each notification. When a wait fails, the
  // session is dropped and the outer loop opens another.
  Awaitable<void> Listen() {
    auto self = shared_from_this();
    bool warned = false;
    while (!life->Done()) {
      auto listener = co_await platform::pg::Listener::Open(database, io.get_executor(), life,
                                                            std::string(statements::kCanal));
      if (!listener) {
        // Logs once per outage: `warned` is reset only when a session opens again, and a failure
        // caused by stopping is not logged.
        if (!warned && !life->Done())
          platform::log::Print("webhooks listen: " + listener.error().message());
        warned = true;
        co_await Sleep(options.poll, Wake::kAlwaysSleep);
        continue;
      }
      warned = false;
      WakeAll();  // anything written while the session was down
      while ((co_await (*listener)->Wait(life)).has_value()) WakeAll();
    }
    Finished();
  }

  // Refreshes the pending gauges every poll period.
  Awaitable<void> Gauges() {
    auto self = shared_from_this();
    while (!life->Done()) {
      if (metrics) {
        auto stats = co_await ReadPendingStats(life, *pool);
        // A failed read leaves the gauges at their last values.
        if (stats) {
          metrics->pending->Set(static_cast<double>(stats->pending));
          metrics->oldest_pending_age->Set(stats->oldest_age_seconds);
        }
      }
      co_await Sleep(options.poll, Wake::kAlwaysSleep);
    }
    Finished();
  }

  void Finished() {
    if (--running == 0) all_stopped.set_value();
  }
};

Deliverer::Deliverer(platform::pg::Config database, std::shared_ptr<const config> endpoints,
                     DeliveryMetrics* metrics, DeliveryOptions options)
    : state_(std::make_shared<State>()) {
  state_->database = std::move(database);
  state_->endpoints = std::move(endpoints);
  state_->metrics = metrics;
  state_->options = std::move(options);
  std::vector<std::string> urls;
  // Built once, as the endpoints do not change; every claim passes this list.
  for (const auto& endpoint : state_->endpoints->Endpoints) urls.push_back(endpoint.URL);
  state_->urls = TextArray(urls);
}

// Does nothing when Start was not called, failed, or was already followed by Stop, because then
// there is no thread to join.
Deliverer::~Deliverer() { Stop(std::chrono::milliseconds(2000)); }

platform::Status Deliverer::Start() {
  auto http = client::Client::Create(state_->options.client);
  if (!http) return std::unexpected(http.error().Wrap("webhooks"));
  state_->http = std::move(*http);
  platform::pg::Config db = state_->database;
  // One connection for each worker and one for the gauges: two workers give three. The listener
  // opens its own session from `database`.
  db.pool.max_conns = state_->options.workers + 1;
  auto pool = platform::pg::Pool::Create(state_->io.get_executor(), db);
  if (!pool) return std::unexpected(pool.error().Wrap("webhooks pool"));
  state_->pool = std::move(*pool);
  State& s = *state_;
  s.work.emplace(s.io.get_executor());
  // The workers plus Listen and Gauges, so 4 with two workers. Set before the thread starts,
  // because Finished counts down from it.
  s.running = s.options.workers + 2;
  // Spawning only queues the coroutines; none runs until the thread below enters io.run().
  for (int i = 0; i < s.options.workers; ++i) asio::co_spawn(s.io, s.Worker(), asio::detached);
  asio::co_spawn(s.io, s.Listen(), asio::detached);
  asio::co_spawn(s.io, s.Gauges(), asio::detached);
  s.thread = std::thread([state = state_] { state->io.run(); });
  s.accepting.store(true, std::memory_order_release);
  return {};
}

void Deliverer::Wake() {
  if (!state_->accepting.load(std::memory_order_acquire)) return;
  // Only the caller that turns the flag from false to true posts; the others rely on the wake-up
  // already queued.
  if (state_->wake_posted.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(state_->io, [state = state_] {
    // Cleared before waking, so that a call made from here on posts a wake-up of its own.
    state->wake_posted.store(false, std::memory_order_release);
    state->WakeAll();
  });
}

void Deliverer::Stop(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.thread.joinable()) return;
  s.accepting.store(false, std::memory_order_release);
  // The future can be taken from the promise only once; the check above returns before this on a
  // second call.
  auto stopped = s.all_stopped.get_future();
  asio::post(s.io, [state = state_] {
    state->stopping = true;
    state->life->Cancel();
    state->WakeAll();
  });
  bool clean = stopped.wait_for(limit) == std::future_status::ready;
  if (clean) {
    // The pool is closed only after every coroutine has finished, since they use it, and while the
    // loop still runs to carry out the close.
    auto closed = asio::co_spawn(s.io, s.pool->Close(), asio::use_future);
    closed.wait_for(limit / 2);
  }
  s.work.reset();
  // Makes io.run() return even if attempts are still pending, so that the join does not wait for
  // them.
  s.io.stop();
  s.thread.join();
}

}  // namespace webhooks
