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

  // Closes the connection if it waits for a next request, has not sent a complete first request
  // header `close_unstarted_after` after its accept, or has waited `shed_after` or longer for
  // more of a request body. Asynchronous, on the executor.
  void CloseIfIdle(Clock::time_point now);

  // Why a connection may be closed to make room, in the order such connections are closed.
  enum class ShedKind { kStalledHeader, kIdle, kStalledBody };
  struct ShedRank {
    ShedKind kind;
    Clock::rep since;  // steady-clock ticks: when the header began, the idleness, the body wait
    auto operator<=>(const ShedRank&) const = default;
  };
  // Whether the connection may be closed to make room now, and where it stands in the order: a
  // header coming for `grace` or longer (a silent new connection included), an idle kept-alive
  // connection with nothing of a next request received, or a body awaited for `grace` or longer
  // since its last byte. Any thread; a hint that CloseToMakeRoom checks again.
  std::optional<ShedRank> ShedRankAt(Clock::time_point now, Clock::duration grace) const;
  // Closes the connection if it is still in the state `rank` was taken in (a stalled header
  // whose end has come since, or an idle connection whose next request has begun, is left
  // alone). Asynchronous, on the executor.
  void CloseToMakeRoom(ShedRank rank);

  // The request body of request number `sequence`, for the body object handed to handlers.
  Awaitable<Result<size_t>> ReadBody(uint64_t sequence, std::span<char> out);

 private:
  enum class Phase { kNew, kActive, kIdle, kClosing };
  enum class HeaderOutcome { kReady, kClosed, kTooLarge, kOverBudget, kMalformed };

  static Awaitable<void> Run(std::shared_ptr<Connection> self);
  Awaitable<void> Serve();
  Awaitable<HeaderOutcome> ReadHeader();
  Awaitable<bool> ServeRequest();
  // Fills the request from the parsed header; the status to refuse it with, or 0.
  int PrepareRequest();
  Awaitable<Result<size_t>> ReadBodyBytes(std::span<char> out);
  // Reads more of the body into buffer_, within the body's time-outs and the request's context.
  // Fails with the error that body reads report from then on.
  Awaitable<Status> ReceiveBody();
  // Takes from the server's header budget what buffer_ holds beyond the unbudgeted part of a
  // header; false when the budget is spent. ReturnHeaderBudget gives all of it back.
  bool ChargeHeaderBudget();
  void ReturnHeaderBudget();
  Awaitable<bool> DrainBody();
  Awaitable<void> SendRefusal(int status);
  Awaitable<void> Close(bool linger);

  // Disconnect detection while the handler runs and nothing else reads the socket.
  void StartWatch();
  // Starts the watch once the handler first suspends (or not at all when it never does).
  void ScheduleWatch();
  // The completion handler of a request header's read: resumes the connection's coroutine, and
  // once that has suspended again, starts the watch a waiting handler asked for (see
  // WatchOnceSuspended).
  template <class Handler>
  class HeaderReadHandler;
  // The next read of a request header, completed through a HeaderReadHandler.
  auto ReadHeaderBytes(size_t want);
  // For a request without a body: ScheduleWatch, or, when the coroutine runs in a header read's
  // completion, the watch started by that completion as soon as the coroutine suspends (no
  // posted handler, and so no extra turn of the loop, for a handler that answers at once).
  void WatchOnceSuspended();
  Awaitable<void> StopWatch();

  // The deadline of the reads that follow: when it passes, the socket is closed, which ends the
  // read waiting on it (and any later one) and the connection quietly. Set for the request
  // header, for a send the kernel takes nothing of, and for the bounded wait before closing
  // after an error reply.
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
  std::atomic<Clock::rep> idle_since_{0};       // waiting for a next request, nothing received
  std::atomic<Clock::rep> header_since_{0};     // reading a request header, since its start
  std::atomic<Clock::rep> body_wait_since_{0};  // waiting on the socket for body bytes
  size_t header_charged_ = 0;                   // taken of the server's header budget
  bool holds_large_buffer_ = false;             // counted in the server's large_buffers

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
  uint64_t framed_bytes_ = 0;        // request-body bytes the parser consumed, framing included
  bool skipped_empty_line_ = false;  // the one empty line allowed before a request line
  bool in_header_read_completion_ = false;  // the coroutine runs inside a HeaderReadHandler
  bool watch_when_suspended_ = false;       // that handler is to start the watch afterwards

  // The body's reads: their end (the body's time-out, shortened for the drain after a reply),
  // and the timer that cuts a read waiting on the socket (as the request's context's end does).
  // A generation tells a read's own wake-ups from those of an earlier one.
  Clock::time_point body_deadline_;
  asio::steady_timer body_timer_;
  uint64_t body_wait_generation_ = 0;
  bool body_waiting_ = false;
  bool body_timed_out_ = false;
  bool body_ctx_ended_ = false;

  // Expires at time_point::max() when no deadline is set. Beast's tcp_stream gives the same
  // close-on-expiry, but arms its timer again for every read; this one is set once a request.
  asio::steady_timer deadline_;

  bool watching_ = false;
  asio::cancellation_signal watch_cancel_;
  sync::Event watch_done_;  // set when the watching read has completed
};

}  // namespace platform::http
