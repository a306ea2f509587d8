/*
 * Keeps one libpq session listening on a channel and turns its notifications into wake-ups. Open
 * connects, sends LISTEN without blocking and reads results until libpq has no more. Wait then
 * alternates between collecting what libpq has already read and sleeping until the socket is
 * readable. Both add to one pending count, so a notification that arrives between two waits is
 * kept for the next.
 */
#include "platform/pg/listener.h"

#include <unistd.h>

#include "platform/pg/connect.h"
#include "platform/pg/libpq_support.h"

namespace platform::pg {

struct Listener::Impl {
  PgConnPtr conn;
  std::optional<Descriptor> socket;  // our duplicate of libpq's socket
  int pending = 0;

  // Takes every notification libpq has read so far.
  void Drain() {
    while (PGnotify* note = PQnotifies(conn.get())) {
      ++pending;
      // libpq allocates the notification and leaves freeing it to the caller.
      PQfreemem(note);
    }
  }
  Error Lost() const { return Error("listener: " + OneLine(PQerrorMessage(conn.get()))); }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  if (impl_ && impl_->socket) impl_->socket->close();
}

Awaitable<Result<std::unique_ptr<Listener>>> Listener::Open(const Config& config,
                                                            asio::any_io_executor io,
                                                            context::Context::Ptr ctx,
                                                            std::string channel) {
  auto connected = co_await Connect(config, io, ctx);
  if (!connected) co_return std::unexpected(connected.error());
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(connected->conn);
  // The stream descriptor closes what it owns and libpq closes its own socket; watching a
  // duplicate keeps one descriptor from being closed twice.
  int watched = ::dup(PQsocket(impl->conn.get()));
  if (watched < 0) co_return Fail("listener: cannot watch the socket");
  impl->socket.emplace(io, watched);
  auto listener = std::unique_ptr<Listener>(new Listener(std::move(impl)));
  Impl& self = *listener->impl_;

  std::string sql = "LISTEN " + channel;
  if (PQsendQuery(self.conn.get(), sql.c_str()) != 1) co_return std::unexpected(self.Lost());
  context::CancellationBridge bridge(connected->ctx, io);
  // The statement is tiny: one flush sends it, then the reply is read as it comes.
  while (PQflush(self.conn.get()) == 1) {
    if (!co_await WaitReady(*self.socket, Descriptor::wait_write, connected->ctx, bridge)) {
      co_return Fail("listener: LISTEN not sent in time");
    }
  }
  for (;;) {
    if (PQisBusy(self.conn.get()) == 0) {
      ResultPtr result(PQgetResult(self.conn.get()));
      // A null result marks the end of the command. libpq takes no new statement until it has been
      // read, so the loop goes on past the successful result.
      if (!result) break;
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        co_return std::unexpected(ErrorFromResult(result.get(), self.conn.get()).Wrap("LISTEN"));
      }
      continue;
    }
    if (!co_await WaitReady(*self.socket, Descriptor::wait_read, connected->ctx, bridge)) {
      co_return Fail("listener: no reply to LISTEN in time");
    }
    if (PQconsumeInput(self.conn.get()) != 1) co_return std::unexpected(self.Lost());
  }
  // Notifications that came in along with the reply already sit in libpq's memory and would not
  // make the socket readable again.
  self.Drain();
  co_return listener;
}

Awaitable<Status> Listener::Wait(const context::Context::Ptr& ctx) {
  Impl& self = *impl_;
  auto io = co_await asio::this_coro::executor;
  context::CancellationBridge bridge(ctx, io);
  for (;;) {
    // Collecting comes before sleeping: what libpq has already read no longer shows on the socket,
    // so waiting first could sleep through it.
    self.Drain();
    if (self.pending > 0) {
      // Several notifications make one wake-up: with three pending, this call returns once and the
      // next one waits for a fourth.
      self.pending = 0;
      co_return Status{};
    }
    if (!co_await WaitReady(*self.socket, Descriptor::wait_read, ctx, bridge)) {
      co_return Fail(ctx->Err().value_or(Error::Canceled()));
    }
    if (PQconsumeInput(self.conn.get()) != 1) co_return Fail(self.Lost());
    // A session the server ended shows as readable with nothing to read, then a failure.
    if (PQstatus(self.conn.get()) != CONNECTION_OK) co_return Fail(self.Lost());
  }
}

}  // namespace platform::pg
