// The connection reads the request header itself and hands Beast's basic_parser (through
// RequestParser) only a complete header block. Beast's own header limit cannot give the server's
// promise of "at most max_header_bytes, else 431": it is exact only when the header arrives in
// pieces, and a larger block that comes in one read is accepted (a 1001-byte header passes a
// limit of 1000 when put() gets it whole). Scanning for the block's end here makes the limit
// exact however the bytes were split, lets a line that ends in a bare LF be refused as soon as it
// arrives, and keeps the read-header deadline in one place. The body, once the header is parsed,
// is Beast's: its parser frames Content-Length and chunked bodies, and the connection only bounds
// what that framing may buffer.
#include "platform/http/server/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>

#include "platform/http/request_target.h"
#include "platform/http/status_text.h"
#include "platform/log/log.h"
#include "platform/text/url.h"

namespace platform::http {
namespace {

using asio::ip::tcp;
namespace bhttp = boost::beast::http;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How much one socket read asks for.
constexpr size_t kReadChunk = 16 * 1024;
// How much the first read of a request asks for. Between requests a connection holds a buffer
// of only this size, since an idle connection waits in that read: most requests fit in it, and
// one that does not grows the buffer as it is read (one more read for it).
constexpr size_t kFirstReadChunk = 2 * 1024;
// A buffer of this size or more (a megabyte of header, say) is given back when the connection
// goes idle or ends, instead of being kept for the next request.
constexpr size_t kLargeBufferBytes = 256 * 1024;
// An unread request body up to this size on the wire (chunk framing included) is read and
// dropped after the handler returns, so that the connection can serve the next request; a larger
// one closes the connection instead.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// After an error reply the connection stops sending and reads (and drops) what the client still
// sends, for this long and up to this much, before closing: closing with unread input makes
// the kernel reset the connection, which can destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;
// The part of each connection's header that the server's header budget does not count: what one
// read takes, which every connection may hold anyway, and far more than an ordinary header.
constexpr size_t kUnbudgetedHeaderBytes = kReadChunk;

// Bytes read only to be dropped (a body the handler left unread, what a closing client still
// sends) land in one buffer per thread: nothing ever looks at them, so every connection of the
// thread can share it, and a connection does not carry 16 KiB of its own while it is idle.
std::span<char> DiscardBuffer() {
  thread_local std::array<char, 16 * 1024> buffer;
  return buffer;
}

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

// The peer's address as a value, an IPv4 peer of a dual-stack socket as IPv4. nullopt when it
// cannot be read, and for a scoped IPv6 peer ("fe80::1%eth0"), whose zone a value cannot hold.
std::optional<net::IPAddress> PeerIP(const tcp::socket& socket) {
  boost::system::error_code ec;
  asio::ip::address address = socket.remote_endpoint(ec).address();
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  net::IPAddress ip;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    ip.is_v4 = true;
    return ip;
  }
  if (address.to_v6().scope_id() != 0) return std::nullopt;
  auto bytes = address.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

// What a scan of a header block found: its end (`at` just past the "\r\n\r\n"), a line break
// that makes it malformed, or neither yet (`at`: where the next scan resumes).
struct HeaderScan {
  enum class Outcome { kMore, kEnd, kMalformed } outcome;
  size_t at;
};

// Scans data[from, limit) for the end of a header block. A line feed without its carriage return
// (a bare LF), a carriage return followed by anything but a line feed (a bare CR), and a line
// that begins with a space or a tab (obs-fold, or white space before the first field) make the
// block malformed at once, rather than waiting for an end that such a client may never send, or
// unfolding a line that a proxy in front may have read otherwise. A line end whose next byte has
// not come yet is judged by the next scan, which resumes there; the scan looks back at bytes
// before `from`, so an end split across two reads ("\r\n\r" in one, "\n" in the next) is found.
HeaderScan ScanHeader(std::string_view data, size_t from, size_t limit) {
  using Outcome = HeaderScan::Outcome;
  const char* base = data.data();
  for (size_t at = from; at < limit; ++at) {
    const char c = base[at];
    if (c != '\r' && c != '\n') continue;
    if (c == '\r') {
      if (at + 1 == limit) return {Outcome::kMore, at};
      if (base[at + 1] != '\n') return {Outcome::kMalformed, at};
      continue;
    }
    if (at == 0 || base[at - 1] != '\r') return {Outcome::kMalformed, at};
    if (at >= 3 && base[at - 2] == '\n' && base[at - 3] == '\r') return {Outcome::kEnd, at + 1};
    if (at + 1 == limit) return {Outcome::kMore, at};
    if (base[at + 1] == ' ' || base[at + 1] == '\t') return {Outcome::kMalformed, at};
  }
  return {Outcome::kMore, limit};
}

std::string_view View(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

}  // namespace

template <class Handler>
class Connection::HeaderReadHandler {
 public:
  HeaderReadHandler(Handler handler, std::shared_ptr<Connection> connection)
      : handler_(std::move(handler)), connection_(std::move(connection)) {}

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler_); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler_);
  }

  void operator()(const boost::system::error_code& ec, size_t n) {
    Connection& c = *connection_;
    c.in_header_read_completion_ = true;
    // Returns once the coroutine has suspended again or ended: a handler still running then is
    // waiting for something, and the client may leave meanwhile.
    std::move(handler_)(ec, n);
    c.in_header_read_completion_ = false;
    if (!c.watch_when_suspended_) return;
    c.watch_when_suspended_ = false;
    if (c.handler_running_) c.StartWatch();
  }

 private:
  Handler handler_;
  std::shared_ptr<Connection> connection_;
};

auto Connection::ReadHeaderBytes(size_t want) {
  return asio::async_initiate<decltype(kAwait), void(boost::system::error_code, size_t)>(
      [this, want](auto handler) {
        socket_.async_read_some(buffer_.prepare(want), HeaderReadHandler<decltype(handler)>(
                                                           std::move(handler), shared_from_this()));
      },
      kAwait);
}

Connection::Connection(std::shared_ptr<ServerState> server, tcp::socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      accepted_at_(Clock::now()),
      header_since_(accepted_at_.time_since_epoch().count()),
      body_timer_(socket_.get_executor()),
      deadline_(socket_.get_executor(), Clock::time_point::max()) {
  remote_addr_ = FormatRemote(socket_);
  remote_ip_ = PeerIP(socket_);
  // Sends are tried at once and waited for only when the kernel takes less than all (see Send).
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Connection::~Connection() {
  if (registry_position_) server_->Unregister(*registry_position_);
}

size_t Connection::Start(std::shared_ptr<Connection> self) {
  auto [position, open] = self->server_->Register(self);
  self->registry_position_ = position;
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
  return open;
}

Awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  co_await self->Serve();
  self->idle_since_.store(0, std::memory_order_relaxed);
  self->header_since_.store(0, std::memory_order_relaxed);
  self->body_wait_since_.store(0, std::memory_order_relaxed);
  self->ReturnHeaderBudget();
  // The buffers go with the connection's end rather than with the last reference to it.
  self->buffer_.clear();
  self->ReleaseLargeBuffers();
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
    Clock::rep body_wait = self->body_wait_since_.load(std::memory_order_relaxed);
    bool stalled_body =
        body_wait != 0 && now.time_since_epoch().count() - body_wait >=
                              Clock::duration(self->server_->options.shed_after).count();
    if (!idle && !unstarted && !stalled_body) return;
    self->phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

std::optional<Connection::ShedRank> Connection::ShedRankAt(Clock::time_point now,
                                                           Clock::duration grace) const {
  const Clock::rep at = now.time_since_epoch().count();
  if (Clock::rep since = header_since_.load(std::memory_order_relaxed);
      since != 0 && at - since >= grace.count()) {
    return ShedRank{ShedKind::kStalledHeader, since};
  }
  if (Clock::rep since = idle_since_.load(std::memory_order_relaxed); since != 0) {
    return ShedRank{ShedKind::kIdle, since};
  }
  if (Clock::rep since = body_wait_since_.load(std::memory_order_relaxed);
      since != 0 && at - since >= grace.count()) {
    return ShedRank{ShedKind::kStalledBody, since};
  }
  return std::nullopt;
}

void Connection::CloseToMakeRoom(ShedRank rank) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), rank] {
    bool still = false;
    switch (rank.kind) {
      case ShedKind::kStalledHeader:
        still = self->header_since_.load(std::memory_order_relaxed) == rank.since;
        break;
      case ShedKind::kIdle:
        // Nothing of a next request may have arrived: that one is in progress.
        still = self->phase_ == Phase::kIdle && self->buffer_.size() == 0;
        break;
      case ShedKind::kStalledBody:
        still = self->body_wait_since_.load(std::memory_order_relaxed) == rank.since;
        break;
    }
    if (!still || self->phase_ == Phase::kClosing) return;
    if (rank.kind != ShedKind::kStalledBody) self->phase_ = Phase::kClosing;
    // A stalled body's read fails, and its handler answers into the closed socket.
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

Awaitable<void> Connection::Serve() {
  SetDeadline(accepted_at_ + server_->options.read_header_timeout);
  for (;;) {
    HeaderOutcome outcome = co_await ReadHeader();
    if (outcome == HeaderOutcome::kClosed) break;
    if (outcome != HeaderOutcome::kReady) {
      co_await SendRefusal(outcome == HeaderOutcome::kMalformed ? 400 : 431);
      co_return;
    }
    phase_ = Phase::kActive;
    if (int refusal = PrepareRequest(); refusal != 0) {
      co_await SendRefusal(refusal);
      co_return;
    }
    if (!co_await ServeRequest()) co_return;
    ReturnHeaderBudget();
    if (server_->shutting_down.load()) break;
    phase_ = Phase::kIdle;
    skipped_empty_line_ = false;
    if (buffer_.size() == 0) {
      ReleaseLargeBuffers();
      idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  co_await Close(/*linger=*/false);
}

Awaitable<Connection::HeaderOutcome> Connection::ReadHeader() {
  const size_t limit = server_->options.max_header_bytes;
  size_t scanned = 0;
  for (;;) {
    std::string_view data = View(buffer_);
    // One empty line before a request line is ignored: clients have sent one after a body.
    if (!skipped_empty_line_ && data.starts_with("\r\n")) {
      skipped_empty_line_ = true;
      buffer_.consume(2);
      continue;
    }
    if (!data.empty()) {
      // No longer idle: a request has begun, and its idleness must not rank it for closing
      // while it is served.
      idle_since_.store(0, std::memory_order_relaxed);
      const size_t window = std::min(data.size(), limit);
      // Resumes where earlier reads left off; the scan looks back across that point.
      HeaderScan scan = ScanHeader(data, scanned, window);
      if (scan.outcome != HeaderScan::Outcome::kMore) {
        ClearDeadline();
        header_since_.store(0, std::memory_order_relaxed);
        co_return scan.outcome == HeaderScan::Outcome::kEnd ? HeaderOutcome::kReady
                                                            : HeaderOutcome::kMalformed;
      }
      if (data.size() >= limit) {
        ClearDeadline();
        co_return HeaderOutcome::kTooLarge;
      }
      scanned = scan.at;
      // On a kept-alive connection the time-out runs from the first byte of the request.
      if (!HasDeadline()) {
        const Clock::time_point now = Clock::now();
        SetDeadline(now + server_->options.read_header_timeout);
        header_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
    if (phase_ == Phase::kClosing) co_return HeaderOutcome::kClosed;
    size_t want = kReadChunk;
    if (buffer_.size() == 0) {
      if (buffer_.capacity() > kFirstReadChunk) buffer_.shrink_to_fit();
      want = kFirstReadChunk;
    }
    auto [ec, n] = co_await ReadHeaderBytes(want);
    buffer_.commit(n);
    NoteBufferSize();
    if (ec) {
      ClearDeadline();
      co_return HeaderOutcome::kClosed;
    }
    if (!ChargeHeaderBudget()) {
      ClearDeadline();
      co_return HeaderOutcome::kOverBudget;
    }
  }
}

bool Connection::ChargeHeaderBudget() {
  // The buffer's capacity, not what it holds: memory is what the budget bounds.
  const size_t held = buffer_.capacity();
  const size_t owed = held > kUnbudgetedHeaderBytes ? held - kUnbudgetedHeaderBytes : 0;
  if (owed <= header_charged_) return true;
  if (!server_->TakeHeaderBytes(owed - header_charged_)) return false;
  header_charged_ = owed;
  return true;
}

void Connection::ReturnHeaderBudget() {
  if (header_charged_ == 0) return;
  server_->ReturnHeaderBytes(header_charged_);
  header_charged_ = 0;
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
  if (!text::PercentDecode(request_.raw_path, request_.path)) return 400;
  // An escaped NUL would cut the path short wherever it meets a C string (a file name, say).
  if (request_.path.find('\0') != std::string::npos) return 400;
  request_.remote_ip = remote_ip_;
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
  // A chunked body on HTTP/1.0 is read, but a 1.0 peer (or a proxy) may frame it otherwise, so
  // nothing more is read from that connection after the reply.
  if (request_.version < 11 && parser_->chunked()) keep_alive = false;
  if (has_body) body_deadline_ = Clock::now() + server_->options.read_body_timeout;
  writer_.Start(
      {.version = request_.version, .head = request_.method == "HEAD", .keep_alive = keep_alive});

  handler_running_ = true;
  if (!has_body) WatchOnceSuspended();
  bool aborted = false;
  try {
    co_await server_->options.handler(writer_, request_);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    log::Print("http: handler failed serving " + remote_addr_ + ": " + e.what());
    aborted = true;
  } catch (...) {
    log::Print("http: handler failed serving " + remote_addr_ + ": unknown exception");
    aborted = true;
  }
  handler_running_ = false;
  watch_when_suspended_ = false;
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
        framed_bytes_ += used;
        if (ec == bhttp::error::need_more) {
          if (RequestParser::FramingTooLarge(View(buffer_), server_->options.max_header_bytes)) {
            body_error_ = Error("http: chunked body framing too large");
            co_return Fail(*body_error_);
          }
          break;
        }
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
    if (Status received = co_await ReceiveBody(); !received) co_return Fail(received.error());
  }
}

Awaitable<Status> Connection::ReceiveBody() {
  const Clock::time_point now = Clock::now();
  const Clock::time_point until =
      std::min(body_deadline_, now + server_->options.body_idle_timeout);
  const context::Context::Ptr ctx = request_.ctx;
  if (until <= now || ctx->Done()) {
    body_error_ = ctx->Done()
                      ? ctx->Err().value_or(Error::Canceled()).Wrap("http: read request body")
                      : Error("http: request body time-out");
    co_return Fail(*body_error_);
  }
  const uint64_t generation = ++body_wait_generation_;
  body_waiting_ = true;
  body_timed_out_ = false;
  body_ctx_ended_ = false;
  // The wake-ups check that the wait they were made for is still the one going on.
  auto wake = [self = shared_from_this(), generation](bool timed_out) {
    if (!self->body_waiting_ || self->body_wait_generation_ != generation) return;
    (timed_out ? self->body_timed_out_ : self->body_ctx_ended_) = true;
    // The body's read is the only operation on the socket then (the watch starts once the body
    // is done); cancelling the socket's operations is safe whatever became of the read since.
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  };
  body_timer_.expires_at(until);
  body_timer_.async_wait([wake](const boost::system::error_code& ec) {
    if (!ec) wake(true);
  });
  auto executor = socket_.get_executor();
  context::Context::Subscription on_done =
      ctx->OnDone([wake, executor] { asio::post(executor, [wake] { wake(false); }); });
  body_wait_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
  body_wait_since_.store(0, std::memory_order_relaxed);
  body_waiting_ = false;
  body_timer_.cancel();
  on_done.Reset();
  buffer_.commit(n);
  NoteBufferSize();
  if (!ec) co_return Status{};
  if (body_ctx_ended_ || (ec == asio::error::operation_aborted && ctx->Done())) {
    body_error_ = ctx->Err().value_or(Error::Canceled()).Wrap("http: read request body");
  } else if (body_timed_out_) {
    body_error_ = Error("http: request body time-out");
  } else {
    body_error_ = Error("http: unexpected end of request body");
    peer_gone_ = true;
    if (handler_running_ && request_ctx_) request_ctx_->Cancel();
  }
  co_return Fail(*body_error_);
}

Awaitable<bool> Connection::DrainBody() {
  // Counted on the wire, framing included: a chunked body can carry far more framing than data.
  const uint64_t start = framed_bytes_;
  body_deadline_ = std::min(body_deadline_, Clock::now() + server_->options.drain_timeout);
  while (!parser_->is_done()) {
    auto n = co_await ReadBodyBytes(DiscardBuffer());
    if (!n) co_return false;
    if (framed_bytes_ - start > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

bool Connection::MustCloseAfterReply() {
  if (server_->shutting_down.load()) return true;
  if (parser_ && parser_->is_header_done() && !parser_->is_done()) {
    // A body cut short (its time-out, the request's deadline) leaves the stream mid-body.
    if (body_error_) return true;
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
    SetDeadline(Clock::now() + kLingerTime);
    size_t discarded = 0;
    while (discarded < kLingerBytes) {
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(DiscardBuffer().data(), DiscardBuffer().size()), kAwait);
      if (ec) break;
      discarded += n;
    }
    ClearDeadline();
  }
  socket_.close(ignored);
}

void Connection::WatchOnceSuspended() {
  if (in_header_read_completion_) {
    watch_when_suspended_ = true;
  } else {
    ScheduleWatch();
  }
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

void Connection::NoteBufferSize() {
  if (holds_large_buffer_ || buffer_.capacity() < kLargeBufferBytes) return;
  holds_large_buffer_ = true;
  server_->LargeBufferTaken();
}

void Connection::ReleaseLargeBuffers() {
  if (buffer_.size() == 0 && buffer_.capacity() >= kLargeBufferBytes) buffer_.shrink_to_fit();
  // The request's texts keep their capacity from one request to the next; a large one goes.
  for (std::string* text : {&request_.method, &request_.target, &request_.raw_path, &request_.path,
                            &request_.raw_query}) {
    if (text->capacity() >= kLargeBufferBytes) std::string().swap(*text);
  }
  request_.headers.ReleaseLarge(kLargeBufferBytes);
  writer_.ReleaseLargeBuffers(kLargeBufferBytes);
  if (holds_large_buffer_ && buffer_.capacity() < kLargeBufferBytes) {
    holds_large_buffer_ = false;
    server_->LargeBufferReleased();
  }
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_.expires_at(deadline);  // ends an earlier wait
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // A completion already queued when the deadline was moved or cleared finds it not due.
    if (ec || self->deadline_.expiry() > Clock::now()) return;
    // Closing, not just cancelling, so that a read started after this fails too.
    self->phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

void Connection::ClearDeadline() {
  if (HasDeadline()) deadline_.expires_at(Clock::time_point::max());
}

bool Connection::HasDeadline() const { return deadline_.expiry() != Clock::time_point::max(); }

Awaitable<Status> Connection::Send(std::string_view prefix, std::string_view body,
                                   std::string_view suffix) {
  std::array<asio::const_buffer, 3> buffers{asio::buffer(prefix), asio::buffer(body),
                                            asio::buffer(suffix)};
  const size_t total = asio::buffer_size(buffers);
  // Tried at once: a reply that fits in the send buffer (nearly all) needs no wait and no timer.
  boost::system::error_code ec;
  size_t sent = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    co_return Fail(ec.message());
  }
  while (sent < total) {
    // The rest waits for the client to read; each wait for the kernel to take more is bounded.
    boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
    rest.consume(sent);
    SetDeadline(Clock::now() + server_->options.write_timeout);
    auto [write_ec, n] = co_await socket_.async_write_some(rest, kAwait);
    ClearDeadline();
    if (write_ec) co_return Fail(write_ec.message());
    sent += n;
  }
  co_return Status{};
}

}  // namespace platform::http
