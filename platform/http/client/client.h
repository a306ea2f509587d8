// An outgoing HTTP/1.1 client for short requests to another service (webhook deliveries): one
// request per connection, https verified, nothing followed.
//
// What one Send does:
//   - parses the URL (http or https), resolves the host and connects to the first address that
//     answers;
//   - for https: TLS with SNI (for a DNS name), the peer's certificate chain verified against the
//     system trust store or the configured CA file, and the certificate's names checked against
//     the URL's host (a DNS name or an IP literal); a mismatch fails the handshake;
//   - writes the request with Host, Content-Length, Connection: close and the caller's headers;
//   - reads the status line and header fields (at most 16 KiB), then the body up to
//     max_reply_body bytes; the rest is not read. The status is what counts: a body cut short or
//     malformed after a complete header leaves the response as it was received so far;
//   - follows no redirect: a 3xx is returned like any other status.
// The whole exchange must finish within `timeout` and within the caller's context; when either
// ends first the socket is closed and the call fails (kTimeout, or kCanceled for a cancelled
// context).
//
// Thread safety: a Client is immutable after Create and may be used from any number of
// coroutines on any threads at once; each Send owns its socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace platform::http::client {

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};
  size_t max_reply_body = 4096;
  // A PEM file of CA certificates to trust instead of the system's store; empty: the system's.
  std::string ca_file;
  std::string user_agent = "nps-webhooks/1";
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string body;  // at most max_reply_body bytes
};

// Why a Send failed, for metrics and retry decisions; the Error says the details.
enum class FailureReason { kUrl, kResolve, kConnect, kTls, kTimeout, kConnection, kProtocol };

// "url", "resolve", "connect", "tls", "timeout", "connection" (lost after connecting),
// "protocol" (a reply that is not HTTP/1.x).
const char* FailureReasonName(FailureReason reason);

struct SendError {
  FailureReason reason;
  Error error;
};

template <class T>
using SendResult = std::expected<T, SendError>;

class Client {
 public:
  // Fails when the CA file cannot be read or holds no certificate, or OpenSSL cannot set up.
  static Result<std::shared_ptr<Client>> Create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // See the file comment. Runs on the calling coroutine's executor.
  Awaitable<SendResult<Response>> Send(const context::Context::Ptr& ctx, const Request& request);

  const ClientOptions& options() const { return options_; }

 private:
  struct Tls;
  Client(ClientOptions options, std::unique_ptr<Tls> tls);
  ClientOptions options_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace platform::http::client
