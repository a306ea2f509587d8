// A plain HTTP/1.1 (and 1.0) server over TCP.
//
// Every accepted connection is served by one coroutine, so requests on one connection are
// handled one at a time and answered in order, while connections run in parallel. The server
// accepts on the first of its EventLoops and hands each new connection to the next loop in turn,
// where it stays (the loops are single-threaded, so it needs no strand). The server owns no
// threads and never blocks one.
//
// Limits and time-outs: the request header block (request line, fields and the blank line) may
// hold at most `max_header_bytes` bytes, beyond which the reply is 431 and the connection
// closes; all connections together may take at most `header_budget_bytes` of memory for headers
// beyond the first 16 KiB of each, and the connection whose header would pass that gets 431 too
// (and is counted, HeaderBudgetRefusals). `read_header_timeout`: for the first request it runs
// from the accept, on a kept-alive connection from the first byte of the next request. A body
// must arrive within `read_body_timeout` of the header's end and with no pause longer than
// `body_idle_timeout`; a body read also ends when the request's context ends (its deadline), with
// the context's error, so a handler's deadline cuts a stalled body; after such a failure the
// reply closes the connection. A reply that the kernel takes no byte of for `write_timeout`
// closes the connection, and each connection's send buffer is `send_buffer_bytes`. Idle kept-
// alive connections have no time-out. The framing of a chunked body is not body and is bounded:
// a chunk-size line with its extensions may take 4 KiB and the trailer section
// `max_header_bytes`; past either the body's read fails and the connection closes. A body a
// handler left unread is drained for the next request up to 256 KiB on the wire and for
// `drain_timeout`; past either the connection closes.
//
// Framing: a header with a bare LF, a bare CR or a line that begins with white space (obs-fold)
// gets 400 and the connection closes as soon as that line arrives; one empty line before a
// request line is skipped; a chunked body on HTTP/1.0 is read, and the connection then closes;
// a path whose decoding holds a NUL gets 400.
//
// Descriptors: listening raises the process's soft RLIMIT_NOFILE to its hard limit. When the
// open connections pass `connection_high_water`, or accepting fails for want of descriptors,
// connections are closed to make room, in this order: those whose header has been coming for
// `shed_after` or longer (a silent new connection too), oldest first; idle kept-alive ones,
// those idle longest first; those whose body has been awaited `shed_after` or longer since its
// last byte. A connection reading a fresh header, running a handler that is not waiting for its
// body, or with bytes of its next request received, is never closed for it. A failing accept
// is retried after a pause, never at once.
//
// Memory: buffers that grew large for one request (a megabyte of header) are given back when
// the connection goes idle or ends, and when the last connection holding one is done the
// allocator's free memory is handed back to the system.
//
// Thread safety: ListenAndServe, Shutdown and port() may be called from any thread; ListenAndServe
// at most once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/http/server_options.h"

namespace platform::http {

class EventLoops;
struct ServerState;  // what the server shares with its connections; internal

class Server {
 public:
  // REQUIRES: `loops` outlives the server and every connection it accepted (they keep running
  // on the loops until they end).
  Server(EventLoops& loops, ServerOptions options);
  // Closes the listener. Connections still open keep the server's shared state alive until they
  // end; the handler is copied into that state, so nothing dangles.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` and serves until Shutdown. Returns success when serving ended because of
  // Shutdown (also a Shutdown that came before listening began: then it returns at once without
  // binding), otherwise the listener's error, as "listen tcp ADDR: bind: Address already in
  // use", "listen tcp ADDR: missing port in address", ...
  Awaitable<Status> ListenAndServe();

  // Graceful shutdown. Marks the server as shutting down (a connection that finishes its current
  // reply then closes, and that reply says "Connection: close"), closes the listener at once,
  // then repeatedly closes idle connections, connections accepted more than
  // close_unstarted_after ago without a complete first request header, and connections whose
  // body has been awaited shed_after or longer, leaving other connections in the middle of a
  // request alone; passes come at growing intervals (from 1 ms, doubling, at most
  // shutdown_poll_max). Returns success as soon as no connection remains (the last one to leave
  // ends the wait between two passes), or the error of `ctx`
  // (Error::DeadlineExceeded(), "context deadline exceeded") when it ends first. Requests still
  // running are never interrupted by shutdown itself. May be called more than once.
  Awaitable<Status> Shutdown(context::Context::Ptr ctx);

  // The bound local port once listening, 0 before.
  uint16_t port() const;

  // Connections accepted and not yet closed, for metrics. Takes the lock of the connection set.
  size_t OpenConnections() const;
  // Headers refused with 431 because the header budget was spent, for metrics.
  uint64_t HeaderBudgetRefusals() const;
  // Bytes of header buffers charged to the header budget now (what each connection holds
  // beyond its unbudgeted first part), for metrics.
  size_t HeaderBudgetBytesInUse() const;

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace platform::http
