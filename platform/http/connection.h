// One accepted TCP connection and the coroutine that serves it: read a request header, run the
// handler, send the reply, keep alive or close. Internal to the server.
//
// Thread safety: everything runs on the socket's executor (a single-threaded event loop, or a
// strand of its own), except CloseIfIdle, which may be called from any thread.
#pragma once

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/http/reply_writer.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"
#include "platform/http/server_state.h"
#include "platform/sync/event.h"

namespace platform::http {

class Connection final : public std::enable_shared_from_this<Connection>, private ReplySink {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: `socket`'s executor runs one handler at a time (a single-threaded loop or a
  // strand).
  Connection(std::shared_ptr<Server::State> server, asio::ip::tcp::socket socket);
  ~Connection() override;

  // Registers the connection with its server and starts serving it on its executor; it closes
  // and unregisters itself at the end.
  static void Start(std::shared_ptr<Connection> self);

  // Closes the connection if it waits for a next request, or has not sent a complete first
  // request header `close_unstarted_after` after its accept. Asynchronous, on the executor.
  void CloseIfIdle(Clock::time_point now);

  // The request body of request number `sequence`, for the body object handed to handlers.
  Awaitable<Result<size_t>> ReadBody(uint64_t sequence, std::span<char> out);

 private:
  enum class Phase { kNew, kActive, kIdle, kClosing };
  enum class HeaderOutcome { kReady, kClosed, kTooLarge };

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

  void ArmTimer(Clock::time_point deadline);
  void DisarmTimer();

  // ReplySink
  Awaitable<Status> Send(std::string_view prefix, std::string_view body,
                         std::string_view suffix) override;
  bool MustCloseAfterReply() override;

  std::shared_ptr<Server::State> server_;
  asio::ip::tcp::socket socket_;
  std::optional<Server::State::Registry::iterator> registry_position_;
  Clock::time_point accepted_at_;
  std::string remote_addr_;
  Phase phase_ = Phase::kNew;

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

  // The read-header deadline (and the bounded wait before closing after an error reply).
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  bool timer_expired_ = false;  // the armed deadline passed: stop reading

  bool watching_ = false;
  asio::cancellation_signal watch_cancel_;
  sync::Event watch_done_;  // set when the watching read has completed

  std::array<char, 16 * 1024> scratch_;  // drained and discarded bytes
};

}  // namespace platform::http
