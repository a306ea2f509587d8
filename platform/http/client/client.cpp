/*
 * Sends one HTTP request over a fresh connection and returns the status and as much of the body as
 * arrived. Client::Send parses the URL, resolves the host, connects, handshakes for https, then
 * lets Exchange write the request and read the reply. One absolute deadline, carried in Limits,
 * spans all these steps, and the end of the caller's context closes the socket. I/O errors pass
 * through IoFailure, which decides whether the step itself or the end of the allowed time is to
 * blame. The TLS context is built once in Client::Create and used by each Send of that client.
 */
#include "platform/http/client/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <variant>

#include "platform/http/client/url.h"

namespace platform::http::client {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kMaxReplyHeader = 16 * 1024;
// Makes an operation hand back its error code as the first tuple element instead of throwing, so
// each step can map the code to its own FailureReason.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

SendError Failure(FailureReason reason, std::string text) {
  return SendError{reason, Error(std::move(text))};
}

// The end of the exchange: whichever comes first of the caller's context and the time-out.
struct Limits {
  context::Clock::time_point deadline;
  // Held by reference: a Limits must not outlive the context pointer given to Send.
  const context::Context::Ptr& ctx;
  bool TimedOut() const { return context::Clock::now() >= deadline; }
};

// What an I/O error means here: the caller's end or the time-out take precedence over whatever
// the socket reported when they closed it.
SendError IoFailure(const Limits& limits, FailureReason reason, std::string_view step,
                    const boost::system::error_code& ec) {
  // The order matters. When the context ends, the socket is closed under the pending operation,
  // which then reports something like "operation aborted"; checking the context first returns its
  // own error instead. A cancelled context is also reported as kTimeout, and the wrapped error
  // tells the two apart.
  if (auto err = limits.ctx->Err()) return SendError{FailureReason::kTimeout, err->Wrap(step)};
  if (ec == beast::error::timeout || limits.TimedOut()) {
    return SendError{FailureReason::kTimeout,
                     Error(std::string(step) + ": timed out", Error::Kind::kTimeout)};
  }
  return Failure(reason, std::string(step) + ": " + ec.message());
}

Awaitable<SendResult<tcp::resolver::results_type>> Resolve(const Url& url, const Limits& limits) {
  auto ex = co_await asio::this_coro::executor;
  if (url.ip_literal) {
    // This make_address overload throws on bad input, so ip_literal may be set only for a host it
    // accepts. The single endpoint is wrapped as a resolver result so that Send connects the same
    // way in both cases.
    tcp::endpoint endpoint(asio::ip::make_address(url.host), url.port);
    co_return tcp::resolver::results_type::create(endpoint, url.host, std::to_string(url.port));
  }
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limits.deadline);
  // The resolver has no time limit of its own, so it races against a timer. The first to finish
  // cancels the other, and the variant's index names the winner: 0 for the resolver, 1 for the
  // timer.
  auto outcome = co_await (resolver.async_resolve(url.host, std::to_string(url.port), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        IoFailure(limits, FailureReason::kResolve, "resolve", beast::error::timeout));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return std::unexpected(IoFailure(limits, FailureReason::kResolve, "resolve", ec));
  co_return results;
}

bhttp::request<bhttp::string_body> BuildRequest(const Url& url, const Request& request,
                                                const ClientOptions& options) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(request.method);
  out.target(url.target);
  out.version(11);
  out.set(bhttp::field::host, url.HostHeader());
  out.set(bhttp::field::user_agent, options.user_agent);
  out.set(bhttp::field::connection, "close");
  // Unlike set, insert keeps earlier fields of the same name, so a header listed twice in the
  // request is sent twice.
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  out.body() = request.body;
  // Must follow the body assignment, because it derives Content-Length from the body's size.
  out.prepare_payload();
  return out;
}

// Writes the request and reads the reply over a connected (and, for https, handshaken) stream.
template <class Stream>
Awaitable<SendResult<Response>> Exchange(Stream& stream, const Url& url, const Request& request,
                                         const ClientOptions& options, const Limits& limits) {
  auto message = BuildRequest(url, request, options);
  auto [wec, written] = co_await bhttp::async_write(stream, message, kTuple);
  (void)written;
  if (wec) co_return std::unexpected(IoFailure(limits, FailureReason::kConnection, "write", wec));

  // Caps what can be buffered at the header limit plus the body limit, whatever the peer sends.
  beast::flat_buffer buffer(kMaxReplyHeader + options.max_reply_body);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxReplyHeader);
  parser.body_limit(options.max_reply_body);
  auto [hec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  (void)header_bytes;
  // A declared length above the limit is refused as soon as the header is complete; the status
  // is known by then, and the body is not wanted.
  if (hec == bhttp::error::body_limit && parser.is_header_done()) hec = {};
  if (hec) {
    // All of Beast's HTTP parsing errors share one category, and bad_version serves only to obtain
    // it. A malformed status line therefore gives kProtocol, while a connection reset, which has a
    // system category, gives kConnection.
    bool http_error =
        hec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
    co_return std::unexpected(IoFailure(
        limits, http_error ? FailureReason::kProtocol : FailureReason::kConnection, "read", hec));
  }
  Response response;
  response.status = static_cast<int>(parser.get().result_int());
  // The body only informs: whatever arrives within the limit and the time is kept.
  if (!parser.is_done()) {
    // An error here still yields a successful result. If a 200 reply declares 100 bytes and the
    // connection drops after 40, the caller gets status 200 and those 40 bytes.
    auto [bec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    (void)bec;
    (void)body_bytes;
  }
  response.body = std::move(parser.get().body());
  if (response.body.size() > options.max_reply_body) response.body.resize(options.max_reply_body);
  co_return response;
}

// Configures host-name checking and SNI on a TLS stream before its handshake.
SendResult<void> PrepareTls(SSL* ssl, const Url& url) {
  // Verifying the peer proves only that a trusted authority signed the certificate; these
  // parameters tie it to the requested host. The flag rejects patterns with a wildcard inside a
  // label, such as "w*.example.com".
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses and names are matched against different certificate entries, so an IP literal needs
  // its own call.
  int ok = url.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
  if (ok != 1)
    return std::unexpected(Failure(FailureReason::kTls, "cannot set the host to verify"));
  // The server name extension carries DNS names only, so it is left out for IP literals.
  if (!url.ip_literal && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    return std::unexpected(Failure(FailureReason::kTls, "cannot set the server name"));
  }
  return {};
}

}  // namespace

const char* FailureReasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::kUrl:
      return "url";
    case FailureReason::kResolve:
      return "resolve";
    case FailureReason::kConnect:
      return "connect";
    case FailureReason::kTls:
      return "tls";
    case FailureReason::kTimeout:
      return "timeout";
    case FailureReason::kConnection:
      return "connection";
    case FailureReason::kProtocol:
      return "protocol";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new reason is not handled above.
  return "other";
}

struct Client::Tls {
  ssl::context context{ssl::context::tls_client};
};

Client::Client(ClientOptions options, std::unique_ptr<Tls> tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}
// Defined here, after Tls, because destroying the unique_ptr needs the complete type.
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  auto tls = std::make_unique<Tls>();
  boost::system::error_code ec;
  // Leaves TLS 1.2 and later.
  tls->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
  tls->context.set_verify_mode(ssl::verify_peer, ec);
  // A given CA file replaces the system trust store rather than adding to it.
  if (options.ca_file.empty()) {
    tls->context.set_default_verify_paths(ec);
    if (ec) return Fail("load the system trust store: " + ec.message());
  } else {
    tls->context.load_verify_file(options.ca_file, ec);
    if (ec) return Fail("load CA file " + options.ca_file + ": " + ec.message());
  }
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(tls)));
}

Awaitable<SendResult<Response>> Client::Send(const context::Context::Ptr& ctx,
                                             const Request& request) {
  auto url = ParseUrl(request.url);
  if (!url) co_return std::unexpected(SendError{FailureReason::kUrl, url.error().Wrap("url")});
  Limits limits{context::Clock::now() + options_.timeout, ctx};
  // The earlier end wins: with a 10 s time-out and a context that has 3 s left, the whole exchange
  // gets 3 s.
  if (auto d = ctx->Deadline(); d && *d < limits.deadline) limits.deadline = *d;
  // A context that has already ended costs no lookup or connection.
  if (auto err = ctx->Err()) co_return std::unexpected(SendError{FailureReason::kTimeout, *err});

  auto endpoints = co_await Resolve(*url, limits);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  auto ex = co_await asio::this_coro::executor;
  // Built for plain http too, where the TLS layer stays unused and Exchange runs directly on
  // tcp_layer.
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls_->context);
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
  // An absolute time rather than a duration, so connect, handshake, write and read share what is
  // left instead of each starting afresh.
  tcp_layer.expires_at(limits.deadline);
  // The caller's context ending closes the socket from its own executor; every pending operation
  // then completes with an error that IoFailure reports as the context's.
  auto alive = std::make_shared<beast::tcp_stream*>(&tcp_layer);
  // The callback runs on whichever thread ends the context, so it only posts, and the stream is
  // touched from its own executor. The posted close may run after Send has returned; the weak
  // pointer has then expired and nothing happens. Declaration order matters: on an early return,
  // on_done and alive are destroyed before the stream they refer to.
  auto on_done = ctx->OnDone([ex, weak = std::weak_ptr<beast::tcp_stream*>(alive)] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) (*p)->close();
    });
  });

  auto [cec, connected] = co_await tcp_layer.async_connect(*endpoints, kTuple);
  (void)connected;
  if (cec) co_return std::unexpected(IoFailure(limits, FailureReason::kConnect, "connect", cec));

  SendResult<Response> result;
  if (url->tls) {
    // Has to precede the handshake, whose first message already carries the server name.
    if (auto prepared = PrepareTls(stream.native_handle(), *url); !prepared) {
      co_return std::unexpected(prepared.error());
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (hec)
      co_return std::unexpected(IoFailure(limits, FailureReason::kTls, "tls handshake", hec));
    result = co_await Exchange(stream, *url, request, options_, limits);
  } else {
    result = co_await Exchange(tcp_layer, *url, request, options_, limits);
  }
  // From here a late end of the context no longer closes the stream, as the result is settled. For
  // the same reason a shutdown error is ignored.
  alive.reset();
  boost::system::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

}  // namespace platform::http::client
