#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/listen_address.h"
#include "platform/http/server_state.h"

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

Awaitable<Status> AcceptLoop(std::shared_ptr<Server::State> state) {
  auto executor = co_await asio::this_coro::executor;  // the listen strand
  if (state->listener_closed) co_return Status{};
  auto listen = co_await ResolveListenAddress(state->options.addr);
  if (state->listener_closed) co_return Status{};
  if (!listen) co_return Fail(listen.error().Wrap("listen tcp " + state->options.addr));

  state->acceptor.emplace(executor);
  if (Status opened = OpenAcceptor(*state->acceptor, *listen, state->options.addr); !opened) {
    state->acceptor.reset();
    co_return opened;
  }
  boost::system::error_code ec;
  state->port.store(state->acceptor->local_endpoint(ec).port());
  if (state->options.on_listening) state->options.on_listening();

  asio::steady_timer backoff(executor);
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    asio::any_io_executor connection_executor = state->ConnectionExecutor();
    auto accepted = co_await state->acceptor->async_accept(connection_executor, kAwait);
    const boost::system::error_code accept_error = std::get<0>(accepted);
    tcp::socket socket = std::get<1>(std::move(accepted));
    if (state->listener_closed) co_return Status{};
    if (accept_error) {
      if (!IsTransientAcceptError(accept_error)) {
        co_return Fail("accept tcp " + state->options.addr + ": " + accept_error.message());
      }
      backoff.expires_after(pause);
      co_await backoff.async_wait(kAwait);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    Connection::Start(std::make_shared<Connection>(state, std::move(socket)));
  }
}

Awaitable<void> CloseListenerOnStrand(std::shared_ptr<Server::State> state) {
  state->CloseListener();
  co_return;
}

}  // namespace

Server::State::Registry::iterator Server::State::Register(
    const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
  return connections.insert(connections.end(), connection);
}

void Server::State::Unregister(Registry::iterator position) {
  std::lock_guard lock(mu);
  connections.erase(position);
}

size_t Server::State::CloseIdleConnections() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> open;
  size_t count;
  {
    std::lock_guard lock(mu);
    count = connections.size();
    open.reserve(count);
    for (const auto& weak : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  // Outside the lock: dropping the last reference destroys a connection, which unregisters.
  for (const auto& connection : open) connection->CloseIfIdle(now);
  return count;
}

void Server::State::CloseListener() {
  listener_closed = true;
  if (acceptor && acceptor->is_open()) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
}

asio::any_io_executor Server::State::ConnectionExecutor() {
  if (loops != nullptr) return loops->Next().get_executor();
  return asio::make_strand(io);
}

Server::Server(asio::io_context& io, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

Server::Server(EventLoops& loops, ServerOptions options)
    : state_(std::make_shared<State>(loops, std::move(options))) {}

Server::~Server() {
  asio::post(state_->listen_strand, [state = state_] { state->CloseListener(); });
}

uint16_t Server::port() const { return state_->port.load(); }

Awaitable<Status> Server::ListenAndServe() {
  // Not a coroutine itself: the accept loop runs on the listen strand, where Shutdown closes it.
  return asio::co_spawn(state_->listen_strand, AcceptLoop(state_), asio::use_awaitable);
}

Awaitable<Status> Server::Shutdown(context::Context::Ptr ctx) {
  auto state = state_;
  state->shutting_down.store(true);
  auto close_listener =
      asio::co_spawn(state->listen_strand, CloseListenerOnStrand(state), asio::use_awaitable);
  co_await std::move(close_listener);

  auto executor = co_await asio::this_coro::executor;
  context::CancellationBridge bridge(ctx, executor);
  asio::steady_timer timer(executor);
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (state->CloseIdleConnections() == 0) co_return Status{};
    if (ctx->Done()) co_return Fail(*ctx->Err());
    timer.expires_after(interval);
    co_await timer.async_wait(asio::bind_cancellation_slot(bridge.slot(), kAwait));
    if (ctx->Done()) co_return Fail(*ctx->Err());
    interval = std::min(interval * 2, state->options.shutdown_poll_max);
  }
}

}  // namespace platform::http
