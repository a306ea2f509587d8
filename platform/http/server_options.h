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
  // Open connections past which idle kept-alive ones are closed to make room (see server.h). 0: the
  // soft descriptor limit less a reserve for everything else the process opens (a quarter of the
  // limit, at most 1024), read when listening begins.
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
