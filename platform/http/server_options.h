// What a Server is configured with: its address, its handler, its limits and time-outs. The
// server's opening comment (server.h) says how each one acts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/http/handler.h"

namespace platform::http {

struct ServerOptions {
  // "host:port". An empty host means every interface (dual-stack [::], IPv4 0.0.0.0 where the
  // system has no IPv6); a host name is resolved and its first address (IPv4 preferred) is
  // used; "[v6]:port" for an IPv6 literal; port 0 picks any free port.
  std::string addr;
  // Serves every request; the whole middleware chain. Copied into the server.
  Handler handler;
  std::chrono::milliseconds read_header_timeout{5000};
  // Size limit of a request's header block in bytes; a larger header gets 431.
  size_t max_header_bytes = (1 << 20) + 4096;
  // The most memory all connections together may take for buffering request headers beyond the
  // first 16 KiB of each (what a read takes at once, and more than any ordinary header). A
  // connection whose header would pass it gets 431 and is closed; 0: no budget.
  size_t header_budget_bytes = 64 << 20;
  // Request bodies: the whole body must arrive within read_body_timeout of the header's end, and
  // no wait for more of it may last longer than body_idle_timeout. The handler's read then fails
  // ("http: request body time-out") and the connection closes after the reply. A read also ends
  // when the request's context ends (its deadline, say), with the context's error.
  std::chrono::milliseconds read_body_timeout{60000};
  std::chrono::milliseconds body_idle_timeout{20000};
  // The unread rest of a body is drained after the reply for at most this long (and 256 KiB).
  std::chrono::milliseconds drain_timeout{2000};
  // A reply that the kernel accepts no byte of for this long closes the connection.
  std::chrono::milliseconds write_timeout{30000};
  // The kernel's send buffer of each connection (SO_SNDBUF; the kernel doubles it), so that
  // clients that do not read cannot park megabytes each in it; 0: the system's own sizing.
  int send_buffer_bytes = 64 * 1024;
  // Past the high-water mark, a connection whose header has been coming for this long, or whose
  // body has been awaited this long since its last byte, may be closed to make room.
  std::chrono::milliseconds shed_after{1000};
  // Open connections past which stalled and idle ones are closed to make room (see server.h). 0:
  // the soft descriptor limit less a reserve for everything else the process opens (a quarter of
  // the limit, at most 1024), read when listening begins.
  size_t connection_high_water = 0;
  // Graceful shutdown: the longest pause between two passes over the connections.
  std::chrono::milliseconds shutdown_poll_max{500};
  // Graceful shutdown: a connection that has not sent a complete first request header this long
  // after its accept counts as idle.
  std::chrono::milliseconds close_unstarted_after{5000};
  // Called once, from the listening strand, when the listener is bound and about to accept;
  // port() already gives the bound port then. Optional.
  std::function<void()> on_listening = {};
};

}  // namespace platform::http
