#include "platform/http/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>

#include "platform/http/request_target.h"
#include "platform/http/status_text.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

using asio::ip::tcp;
namespace bhttp = boost::beast::http;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How much one socket read asks for.
constexpr size_t kReadChunk = 16 * 1024;
// An unread request body up to this size is read and dropped after the handler returns, so that
// the connection can serve the next request; a larger one closes the connection instead.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// After an error reply the connection stops sending and reads (and drops) what the client still
// sends, for this long and up to this much, before closing: closing with unread input makes
// the kernel reset the connection, which can destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;

// A body that is at its end at once, shared by every request without one. Stateless.
class EmptyBody final : public Body {
 public:
  Awaitable<Result<size_t>> Read(std::span<char>) override { co_return size_t{0}; }
};

const std::shared_ptr<Body>& SharedEmptyBody() {
  static const std::shared_ptr<Body> body = std::make_shared<EmptyBody>();
  return body;
}

// The body handed to a handler: reads from its connection while that connection still serves
// the same request.
class ConnectionBody final : public Body {
 public:
  ConnectionBody(std::weak_ptr<Connection> connection, uint64_t sequence)
      : connection_(std::move(connection)), sequence_(sequence) {}

  Awaitable<Result<size_t>> Read(std::span<char> out) override {
    auto connection = connection_.lock();
    if (!connection) co_return Fail("http: invalid Read on closed Body");
    Result<size_t> n = co_await connection->ReadBody(sequence_, out);
    co_return n;
  }

 private:
  std::weak_ptr<Connection> connection_;
  uint64_t sequence_;
};

std::string FormatRemote(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

// The index just past the "\r\n\r\n" that ends a header block, searching [from, limit).
std::optional<size_t> FindHeaderEnd(std::string_view data, size_t from, size_t limit) {
  std::string_view window = data.substr(0, limit);
  size_t at = window.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::string_view View(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

}  // namespace

Connection::Connection(std::shared_ptr<Server::State> server, tcp::socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      accepted_at_(Clock::now()),
      timer_(socket_.get_executor()) {
  remote_addr_ = FormatRemote(socket_);
}

Connection::~Connection() {
  if (registry_position_) server_->Unregister(*registry_position_);
}

void Connection::Start(std::shared_ptr<Connection> self) {
  self->registry_position_ = self->server_->Register(self);
  auto executor = self->socket_.get_executor();
  asio::co_spawn(executor, Run(std::move(self)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Print(std::string("http: connection failed: ") + ex.what());
    } catch (...) {
      log::Print("http: connection failed");
    }
  });
}

Awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  co_await self->Serve();
  // Unregister now rather than at destruction: shutdown waits for this, and stray references
  // (a body object kept by a handler) must not keep the connection counted.
  if (self->registry_position_) {
    self->server_->Unregister(*self->registry_position_);
    self->registry_position_.reset();
  }
}

void Connection::CloseIfIdle(Clock::time_point now) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), now] {
    bool idle = self->phase_ == Phase::kIdle;
    bool unstarted = self->phase_ == Phase::kNew &&
                     now - self->accepted_at_ >= self->server_->options.close_unstarted_after;
    if (!idle && !unstarted) return;
    self->phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

Awaitable<void> Connection::Serve() {
  ArmTimer(accepted_at_ + server_->options.read_header_timeout);
  for (;;) {
    HeaderOutcome outcome = co_await ReadHeader();
    if (outcome == HeaderOutcome::kClosed) break;
    if (outcome == HeaderOutcome::kTooLarge) {
      co_await SendRefusal(431);
      co_return;
    }
    phase_ = Phase::kActive;
    if (int refusal = PrepareRequest(); refusal != 0) {
      co_await SendRefusal(refusal);
      co_return;
    }
    if (!co_await ServeRequest()) co_return;
    if (server_->shutting_down.load()) break;
    phase_ = Phase::kIdle;
  }
  co_await Close(/*linger=*/false);
}

Awaitable<Connection::HeaderOutcome> Connection::ReadHeader() {
  const size_t limit = server_->options.max_header_bytes;
  size_t scanned = 0;
  for (;;) {
    std::string_view data = View(buffer_);
    if (!data.empty()) {
      size_t window = std::min(data.size(), limit);
      if (auto end = FindHeaderEnd(data, scanned > 3 ? scanned - 3 : 0, window)) {
        DisarmTimer();
        co_return HeaderOutcome::kReady;
      }
      if (data.size() >= limit) {
        DisarmTimer();
        co_return HeaderOutcome::kTooLarge;
      }
      scanned = window;
      // On a kept-alive connection the time-out runs from the first byte of the request.
      if (!timer_armed_) ArmTimer(Clock::now() + server_->options.read_header_timeout);
    }
    if (phase_ == Phase::kClosing) co_return HeaderOutcome::kClosed;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    buffer_.commit(n);
    if (ec || timer_expired_) {
      DisarmTimer();
      co_return HeaderOutcome::kClosed;
    }
  }
}

int Connection::PrepareRequest() {
  request_.method.clear();
  request_.target.clear();
  request_.headers.Clear();
  request_.params.clear();
  parser_.emplace(request_);
  boost::beast::error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  if (ec) return parser_->RefusalStatus(ec, View(buffer_));
  buffer_.consume(used);
  if (!parser_->is_header_done()) return 400;

  auto parts = SplitTarget(request_.method, request_.target);
  if (!parts) return 400;
  request_.raw_path.assign(parts->raw_path);
  request_.raw_query.assign(parts->raw_query);
  if (!DecodePercent(request_.raw_path, request_.path)) return 400;
  request_.remote_addr = remote_addr_;
  return 0;
}

Awaitable<bool> Connection::ServeRequest() {
  ++sequence_;
  request_ctx_ = context::Context::WithCancel(context::Context::Background());
  request_.ctx = request_ctx_;
  bool has_body = !parser_->is_done();
  request_.body =
      has_body ? std::make_shared<ConnectionBody>(weak_from_this(), sequence_) : SharedEmptyBody();
  continue_pending_ = has_body && parser_->expects_continue() && request_.version >= 11;
  body_error_.reset();
  bool keep_alive = request_.version >= 11 ? !parser_->asks_close()
                                           : parser_->asks_keep_alive() && !parser_->asks_close();
  writer_.Start(
      {.version = request_.version, .head = request_.method == "HEAD", .keep_alive = keep_alive});

  handler_running_ = true;
  if (!has_body) ScheduleWatch();
  bool aborted = false;
  try {
    co_await server_->options.handler(writer_, request_);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    log::Print("http: panic serving " + remote_addr_ + ": " + e.what());
    aborted = true;
  } catch (...) {
    log::Print("http: panic serving " + remote_addr_ + ": unknown exception");
    aborted = true;
  }
  handler_running_ = false;
  co_await StopWatch();
  request_ctx_->Cancel();
  // Drop what middleware attached to the request, so it does not outlive the request.
  request_.ctx = context::Context::Background();
  request_.body = SharedEmptyBody();
  request_ctx_.reset();

  if (aborted) {
    co_await Close(/*linger=*/false);
    co_return false;
  }
  // A client that only half-closed may still read the reply, so it is sent in any case.
  bool keep = co_await writer_.Finish() && !peer_gone_;
  if (keep && !parser_->is_done()) keep = co_await DrainBody();
  if (!keep) {
    co_await Close(/*linger=*/!parser_->is_done() || buffer_.size() > 0);
    co_return false;
  }
  co_return true;
}

Awaitable<Result<size_t>> Connection::ReadBody(uint64_t sequence, std::span<char> out) {
  if (sequence != sequence_ || !handler_running_) {
    co_return Fail("http: invalid Read on closed Body");
  }
  Result<size_t> n = co_await ReadBodyBytes(out);
  co_return n;
}

Awaitable<Result<size_t>> Connection::ReadBodyBytes(std::span<char> out) {
  if (body_error_) co_return Fail(*body_error_);
  if (out.empty()) co_return size_t{0};
  if (parser_->is_done()) co_return size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    if (!writer_.head_sent()) {
      Status sent = co_await Send("HTTP/1.1 100 Continue\r\n\r\n", {}, {});
      if (!sent) {
        body_error_ = sent.error().Wrap("http: send 100 Continue");
        co_return Fail(*body_error_);
      }
    }
  }
  for (;;) {
    if (buffer_.size() > 0) {
      parser_->SetBodyTarget(out);
      while (parser_->body_bytes() < out.size() && !parser_->is_done() && buffer_.size() > 0) {
        boost::beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          body_error_ = Error("http: malformed request body: " + ec.message());
          co_return Fail(*body_error_);
        }
        if (used == 0) break;
      }
      size_t got = parser_->body_bytes();
      if (parser_->is_done() && handler_running_) StartWatch();
      if (got > 0 || parser_->is_done()) co_return got;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    buffer_.commit(n);
    if (ec) {
      body_error_ = Error("http: unexpected end of request body", Error::Kind::kEndOfStream);
      peer_gone_ = true;
      if (handler_running_ && request_ctx_) request_ctx_->Cancel();
      co_return Fail(*body_error_);
    }
  }
}

Awaitable<bool> Connection::DrainBody() {
  uint64_t drained = 0;
  while (!parser_->is_done()) {
    auto n = co_await ReadBodyBytes(scratch_);
    if (!n) co_return false;
    drained += *n;
    if (drained > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

bool Connection::MustCloseAfterReply() {
  if (server_->shutting_down.load()) return true;
  if (parser_ && parser_->is_header_done() && !parser_->is_done()) {
    // The client may still be waiting for "100 Continue" before sending the body: it cannot be
    // drained, and whether the body will follow is unknown.
    if (continue_pending_) return true;
    auto remaining = parser_->content_length_remaining();
    if (remaining && *remaining > kMaxDrainBytes) return true;
  }
  return false;
}

Awaitable<void> Connection::SendRefusal(int status) {
  std::string body = status == 501 ? std::string("Unsupported transfer encoding")
                                   : std::to_string(status) + " " + std::string(StatusText(status));
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  Status sent = co_await Send(head, body, {});
  co_await Close(/*linger=*/sent.has_value());
}

Awaitable<void> Connection::Close(bool linger) {
  phase_ = Phase::kClosing;
  boost::system::error_code ignored;
  if (linger && socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    ArmTimer(Clock::now() + kLingerTime);
    size_t discarded = 0;
    while (discarded < kLingerBytes) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch_), kAwait);
      if (ec || timer_expired_) break;
      discarded += n;
    }
    DisarmTimer();
  }
  socket_.close(ignored);
}

// Posted rather than started at once: a handler that answers without suspending has returned
// by the time this runs, and the read (and its cancellation) is saved.
void Connection::ScheduleWatch() {
  asio::post(socket_.get_executor(), [self = shared_from_this(), sequence = sequence_] {
    if (self->handler_running_ && self->sequence_ == sequence) self->StartWatch();
  });
}

void Connection::StartWatch() {
  if (watching_ || peer_gone_ || !socket_.is_open()) return;
  watching_ = true;
  watch_done_.Reset();
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      asio::bind_cancellation_slot(
          watch_cancel_.slot(),
          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            self->watching_ = false;
            self->buffer_.commit(n);
            // Bytes of a pipelined request stay buffered; the end of the stream means the
            // client is gone, and its request's context ends with it.
            if (ec && ec != asio::error::operation_aborted) {
              self->peer_gone_ = true;
              if (self->handler_running_ && self->request_ctx_) self->request_ctx_->Cancel();
            }
            self->watch_done_.Set();
          }));
}

Awaitable<void> Connection::StopWatch() {
  if (!watching_) co_return;
  watch_cancel_.emit(asio::cancellation_type::terminal);
  co_await watch_done_.Wait();
}

void Connection::ArmTimer(Clock::time_point deadline) {
  timer_armed_ = true;
  timer_expired_ = false;
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || generation != self->timer_generation_ || !self->timer_armed_) return;
    // Time is up: end whatever read is waiting; the connection then closes quietly.
    self->timer_expired_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::DisarmTimer() {
  if (!timer_armed_) return;
  timer_armed_ = false;
  ++timer_generation_;
  timer_.cancel();
}

Awaitable<Status> Connection::Send(std::string_view prefix, std::string_view body,
                                   std::string_view suffix) {
  std::array<asio::const_buffer, 3> buffers{asio::buffer(prefix), asio::buffer(body),
                                            asio::buffer(suffix)};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
  if (ec) co_return Fail(ec.message(), Error::Kind::kEndOfStream);
  co_return Status{};
}

}  // namespace platform::http
