// One accepted TCP connection and the coroutine that serves it: read a request header, run the
// handler, send the reply, keep alive or close. Internal to the server.
//
// Thread safety: everything runs on the socket's executor (a single-threaded event loop, or a
// strand of its own), except CloseIfIdle, which may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/http/request.h"
#include "platform/http/server/reply_writer.h"
#include "platform/http/server/request_parser.h"
#include "platform/http/server/server_state.h"
#include "platform/sync/event.h"

namespace platform::http {

class Connection final : public std::enable_shared_from_this<Connection>, private ReplySink {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: `socket`'s executor runs one handler at a time (a single-threaded loop or a
  // strand).
  Connection(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket);
  ~Connection() override;

  // Registers the connection with its server and starts serving it on its executor; it closes
  // and unregisters itself at the end. Returns the number of connections the server has open,
  // this one included.
  static size_t Start(std::shared_ptr<Connection> self);

  // Closes the connection if it waits for a next request, or has not sent a complete first
  // request header `close_unstarted_after` after its accept. Asynchronous, on the executor.
  void CloseIfIdle(Clock::time_point now);

  // Since when (steady-clock ticks) the connection waits for a next request with nothing of it
  // received, or 0 when it does not. Any thread; a hint that CloseToMakeRoom checks again.
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // Closes the connection if it still waits for a next request with nothing of it received; a
  // request in progress, or one whose first bytes have come, is never cut. Asynchronous, on the
  // executor.
  void CloseToMakeRoom();

  // The request body of request number `sequence`, for the body object handed to handlers.
  Awaitable<Result<size_t>> ReadBody(uint64_t sequence, std::span<char> out);

 private:
  enum class Phase { kNew, kActive, kIdle, kClosing };
  enum class HeaderOutcome { kReady, kClosed, kTooLarge, kMalformed };

  static Awaitable<void> Run(std::shared_ptr<Connection> self);
  Awaitable<void> Serve();
  Awaitable<HeaderOutcome> ReadHeader();
  Awaitable<bool> ServeRequest();
  // Fills the request from the parsed header; the status to refuse it with, or 0.
  int PrepareRequest();
  Awaitable<Result<size_t>> ReadBodyBytes(std::span<char> out);
  Awaitable<bool> DrainBody();
  Awaitable<void> SendRefusal(int status);
  Awaitable<void> Close(bool linger);

  // Disconnect detection while the handler runs and nothing else reads the socket.
  void StartWatch();
  // Starts the watch once the handler first suspends (or not at all when it never does).
  void ScheduleWatch();
  Awaitable<void> StopWatch();

  // The deadline of the reads that follow: when it passes, the socket is closed, which ends the
  // read waiting on it (and any later one) and the connection quietly. Set for the request
  // header, and for the bounded wait before closing after an error reply.
  void SetDeadline(Clock::time_point deadline);
  void ClearDeadline();
  bool HasDeadline() const;

  // Counts the connection among those holding a large buffer once its buffer has grown to one.
  void NoteBufferSize();
  // Gives large buffers back (only what holds no pending bytes) and clears the last request's
  // header fields, between requests and at the end.
  void ReleaseLargeBuffers();

  // ReplySink
  Awaitable<Status> Send(std::string_view prefix, std::string_view body,
                         std::string_view suffix) override;
  bool MustCloseAfterReply() override;

  std::shared_ptr<ServerState> server_;
  asio::ip::tcp::socket socket_;
  std::optional<ServerState::Registry::iterator> registry_position_;
  Clock::time_point accepted_at_;
  std::string remote_addr_;
  std::optional<net::IPAddress> remote_ip_;
  Phase phase_ = Phase::kNew;
  std::atomic<Clock::rep> idle_since_{0};
  bool holds_large_buffer_ = false;  // counted in the server's large_buffers

  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed
  std::optional<RequestParser> parser_;
  Request request_;
  ReplyWriter writer_{*this};
  std::shared_ptr<context::Context> request_ctx_;
  uint64_t sequence_ = 0;
  bool handler_running_ = false;
  bool continue_pending_ = false;  // "Expect: 100-continue" not answered yet
  std::optional<Error> body_error_;
  bool peer_gone_ = false;
  uint64_t framed_bytes_ = 0;  // request-body bytes the parser consumed, framing included

  // Expires at time_point::max() when no deadline is set. Beast's tcp_stream gives the same
  // close-on-expiry, but arms its timer again for every read; this one is set once a request.
  asio::steady_timer deadline_;

  bool watching_ = false;
  asio::cancellation_signal watch_cancel_;
  sync::Event watch_done_;  // set when the watching read has completed
};

}  // namespace platform::http
