// What a server shares with its connections: the options, the shutting-down mark and the set of
// open connections that graceful shutdown walks. Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/http/event_loops.h"
#include "platform/http/server.h"

namespace platform::http {

class Connection;

// Thread safety: `options` is read-only; `shutting_down` and `port` are atomics; the registry is
// guarded by `mu`; `acceptor` and `listener_closed` are touched on `listen_strand` only.
struct Server::State {
  State(asio::io_context& io_context, ServerOptions server_options)
      : io(io_context), options(std::move(server_options)), listen_strand(asio::make_strand(io)) {}
  State(EventLoops& event_loops, ServerOptions server_options)
      : io(event_loops.Loop(0)),
        loops(&event_loops),
        options(std::move(server_options)),
        listen_strand(asio::make_strand(io)) {}

  using Registry = std::list<std::weak_ptr<Connection>>;

  // Adds a connection; the position is what Unregister takes.
  Registry::iterator Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Registry::iterator position);
  // Asks every idle (or long unstarted) connection to close; returns how many are open.
  size_t CloseIdleConnections();
  // REQUIRES: on listen_strand.
  void CloseListener();
  // Where the next accepted connection runs: the next event loop, or a strand of `io` when the
  // server was given one shared io_context.
  asio::any_io_executor ConnectionExecutor();

  asio::io_context& io;         // the listener's (with event loops: the first loop)
  EventLoops* loops = nullptr;  // not owned; outlives the server's connections
  const ServerOptions options;
  asio::strand<asio::io_context::executor_type> listen_strand;
  std::atomic<bool> shutting_down{false};
  std::atomic<uint16_t> port{0};

  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool listener_closed = false;

  std::mutex mu;
  Registry connections;  // guarded by mu
};

}  // namespace platform::http
