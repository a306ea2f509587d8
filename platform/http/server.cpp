#include "platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "platform/http/server/connection.h"
#include "platform/http/server/listen_address.h"
#include "platform/http/server/server_state.h"

namespace platform::http {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Accept failures that pass (too many open files, a connection reset before it was accepted):
// wait a little and accept again instead of ending the server.
bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::interrupted;
}

Status OpenAcceptor(tcp::acceptor& acceptor, const ListenEndpoint& listen, std::string_view addr) {
  std::string prefix = "listen tcp " + std::string(addr);
  boost::system::error_code ec;
  tcp::endpoint endpoint = listen.endpoint;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && listen.every_interface) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());  // no IPv6 here
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(prefix + ": socket: " + ec.message());
  if (endpoint.address().is_v6() && listen.every_interface) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(prefix + ": bind: " + ec.message());
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return Fail(prefix + ": listen: " + ec.message());
  return {};
}

// Descriptors kept free of connections for everything else the process opens (files it serves,
// database connections, the event loops' own): a quarter of the limit, at most this many.
constexpr size_t kMaxDescriptorReserve = 1024;
// Pauses between accepts that failed: from the first, doubling, up to the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
constexpr auto kLongestNoDescriptorPause = std::chrono::milliseconds(50);
// The shortest time between two passes over the connections to make room.
constexpr auto kShedInterval = std::chrono::milliseconds(10);

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Raises the soft descriptor limit to the hard one (every connection is a descriptor, and the
// usual soft limit of 1024 is far below what the system allows); returns the soft limit then in
// force, or 0 when it is unknown or unlimited.
size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

size_t HighWaterFor(size_t configured, size_t descriptor_limit) {
  if (configured != 0) return configured;
  if (descriptor_limit == 0) return SIZE_MAX;
  return descriptor_limit - std::min(descriptor_limit / 4, kMaxDescriptorReserve);
}

// Past the high-water mark: closes idle connections down to the mark and a little below it, so
// that the next connections do not each start a pass. Passes are spaced out.
void MakeRoom(ServerState& state, size_t open) {
  auto now = std::chrono::steady_clock::now();
  if (now - state.last_shed < kShedInterval) return;
  state.last_shed = now;
  state.ShedConnections(open - state.high_water + state.high_water / 64 + 1);
}

Awaitable<Status> AcceptLoop(std::shared_ptr<ServerState> state) {
  auto executor = co_await asio::this_coro::executor;  // the listen strand
  if (state->listener_closed) co_return Status{};
  auto listen = co_await ResolveListenAddress(state->options.addr);
  if (state->listener_closed) co_return Status{};
  if (!listen) co_return Fail(listen.error().Wrap("listen tcp " + state->options.addr));

  state->high_water = HighWaterFor(state->options.connection_high_water, RaiseDescriptorLimit());
  state->acceptor.emplace(executor);
  if (Status opened = OpenAcceptor(*state->acceptor, *listen, state->options.addr); !opened) {
    state->acceptor.reset();
    co_return opened;
  }
  boost::system::error_code ec;
  state->port.store(state->acceptor->local_endpoint(ec).port());
  if (state->options.on_listening) state->options.on_listening();

  asio::steady_timer backoff(executor);
  auto pause = kFirstAcceptPause;
  for (;;) {
    auto [accept_error, socket] =
        co_await state->acceptor->async_accept(state->loops.Next().get_executor(), kAwait);
    if (state->listener_closed) co_return Status{};
    if (accept_error) {
      if (!IsTransientAcceptError(accept_error)) {
        co_return Fail("accept tcp " + state->options.addr + ": " + accept_error.message());
      }
      // Out of descriptors: closing idle connections frees some, and the short pause lets those
      // closes run. A failed accept is never retried at once: the listener would still be ready
      // and the loop would spin.
      // Out of descriptors with nothing to close yet (stalled connections become closable
      // after shed_after), the pauses stay short, so that room is used soon after it appears.
      const bool no_descriptors = IsOutOfDescriptors(accept_error);
      bool made_room =
          no_descriptors && state->ShedConnections(state->OpenConnections() / 64 + 1) > 0;
      backoff.expires_after(made_room ? kFirstAcceptPause : pause);
      co_await backoff.async_wait(kAwait);
      if (!made_room) {
        pause =
            std::min(pause * 2, no_descriptors ? kLongestNoDescriptorPause : kLongestAcceptPause);
      }
      continue;
    }
    pause = kFirstAcceptPause;
    socket.set_option(tcp::no_delay(true), ec);
    if (state->options.send_buffer_bytes > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(state->options.send_buffer_bytes), ec);
    }
    size_t open = Connection::Start(std::make_shared<Connection>(state, std::move(socket)));
    if (open > state->high_water) MakeRoom(*state, open);
  }
}

// On the listen strand: closes the listener, then closes idle connections, pass after pass at
// growing intervals, until none is open or `ctx` ends. The last connection to leave ends the
// wait between two passes at once.
Awaitable<Status> Drain(std::shared_ptr<ServerState> state, context::Context::Ptr ctx) {
  state->CloseListener();
  auto executor = co_await asio::this_coro::executor;
  context::CancellationBridge bridge(ctx, executor);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  state->WakeWhenDrained(timer);
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (state->CloseIdleConnections() == 0) co_return Status{};
    if (ctx->Done()) co_return Fail(*ctx->Err());
    timer->expires_after(interval);
    co_await timer->async_wait(asio::bind_cancellation_slot(bridge.slot(), kAwait));
    if (ctx->Done()) co_return Fail(*ctx->Err());
    interval = std::min(interval * 2, state->options.shutdown_poll_max);
  }
}

}  // namespace

Server::Server(EventLoops& loops, ServerOptions options)
    : state_(std::make_shared<ServerState>(loops, std::move(options))) {}

Server::~Server() {
  asio::post(state_->listen_strand, [state = state_] { state->CloseListener(); });
}

uint16_t Server::port() const { return state_->port.load(); }

size_t Server::OpenConnections() const { return state_->OpenConnections(); }

uint64_t Server::HeaderBudgetRefusals() const {
  return state_->header_budget_refusals.load(std::memory_order_relaxed);
}

size_t Server::HeaderBudgetBytesInUse() const {
  return state_->header_bytes.load(std::memory_order_relaxed);
}

Awaitable<Status> Server::ListenAndServe() {
  // Not a coroutine itself: the accept loop runs on the listen strand, where Shutdown closes it.
  return asio::co_spawn(state_->listen_strand, AcceptLoop(state_), asio::use_awaitable);
}

Awaitable<Status> Server::Shutdown(context::Context::Ptr ctx) {
  state_->shutting_down.store(true);
  co_return co_await asio::co_spawn(state_->listen_strand, Drain(state_, std::move(ctx)),
                                    asio::use_awaitable);
}

}  // namespace platform::http
