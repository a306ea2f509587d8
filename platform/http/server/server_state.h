// What a server shares with its connections: the options, the shutting-down mark, the set of
// open connections that graceful shutdown walks and that idle connections are closed from when
// descriptors run short, and the count of connections holding large buffers, whose end gives
// memory back to the system. Internal to the server; it knows the server only by its options.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/event_loops.h"
#include "platform/http/server_options.h"

namespace platform::http {

class Connection;

// Thread safety: `options` is read-only; `shutting_down`, `port`, `large_buffers` and the header
// budget's counts are atomics;
// the registry and the shutdown wake-ups are guarded by `mu`; `acceptor`, `listener_closed`,
// `high_water` and `last_shed` are touched on `listen_strand` only.
struct ServerState {
  ServerState(EventLoops& event_loops, ServerOptions server_options)
      : loops(event_loops),
        options(std::move(server_options)),
        listen_strand(asio::make_strand(loops.Loop(0))) {}

  using Registry = std::list<std::weak_ptr<Connection>>;

  // Adds a connection; the position is what Unregister takes. Returns it with the number of
  // connections now open.
  std::pair<Registry::iterator, size_t> Register(const std::shared_ptr<Connection>& connection);
  // Removes a connection; the last one to leave a server that is shutting down wakes Shutdown.
  void Unregister(Registry::iterator position);
  size_t OpenConnections() const;
  // Asks every idle (or long unstarted) connection to close; returns how many are open.
  size_t CloseIdleConnections();
  // Asks up to `count` connections to close, to make room for new ones, in this order: headers
  // that have been coming for shed_after or longer (oldest first: a client that needs more than
  // a second for its header is stalled or hostile), then idle kept-alive connections (idle
  // longest first), then bodies awaited shed_after or longer since their last byte (longest
  // first). Connections that are reading a fresh header, running a handler that is not waiting
  // for its body, or writing are never chosen. Returns how many were asked.
  size_t ShedConnections(size_t count);
  // Wakes `timer` (by cancelling its wait, on the listen strand) when the last connection leaves
  // after shutdown began.
  void WakeWhenDrained(const std::shared_ptr<asio::steady_timer>& timer);

  // A connection's buffer grew past the large-buffer size / gave it back. When the last large
  // buffer goes, the freed memory is handed back to the system.
  void LargeBufferTaken();
  void LargeBufferReleased();

  // Takes `bytes` more of the header budget; false (taking nothing, counting a refusal) when
  // that would pass it.
  bool TakeHeaderBytes(size_t bytes);
  void ReturnHeaderBytes(size_t bytes);

  // REQUIRES: on listen_strand.
  void CloseListener();

  EventLoops& loops;  // not owned; outlives the server's connections
  const ServerOptions options;
  asio::strand<asio::io_context::executor_type> listen_strand;
  std::atomic<bool> shutting_down{false};
  std::atomic<uint16_t> port{0};
  std::atomic<size_t> large_buffers{0};
  std::atomic<size_t> header_bytes{0};  // taken of options.header_budget_bytes
  std::atomic<uint64_t> header_budget_refusals{0};

  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool listener_closed = false;
  // Open connections past which idle ones are closed; set when listening.
  size_t high_water = 0;
  // When the last pass to make room below the high-water mark began.
  std::chrono::steady_clock::time_point last_shed;

  mutable std::mutex mu;
  Registry connections;                                          // guarded by mu
  std::vector<std::weak_ptr<asio::steady_timer>> drain_waiters;  // guarded by mu
};

}  // namespace platform::http
