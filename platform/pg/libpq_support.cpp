/*
 * Supplies the connection code with thread pools for blocking libpq calls, one-line errors made
 * from failed results, and a socket wait bound to a context. ErrorFromResult separates server
 * errors, which carry a SQLSTATE, from libpq's own, whose text goes through OneLine. The two pools
 * are the only shared state and are created on first use.
 */
#include "platform/pg/libpq_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

namespace platform::pg {

asio::thread_pool& HelperThreads() {
  static auto* threads = new asio::thread_pool(2);
  return *threads;
}

asio::thread_pool& CancelThreads() {
  static auto* threads = new asio::thread_pool(2);
  return *threads;
}

// Blank lines add nothing and spacing inside a line stays: "lost\n\n\tretry  now\n" becomes "lost
// retry  now".
std::string OneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

Error ErrorFromResult(const PGresult* res, PGconn* conn) {
  // The non-localized field keeps the English word whatever the server's language; older servers
  // do not send it, so the localized one stands in.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (message == nullptr || state == nullptr) {
    // Produced by libpq itself (a lost connection, for example): no SQLSTATE.
    std::string text = OneLine(PQresultErrorMessage(res));
    if (text.empty()) text = OneLine(PQerrorMessage(conn));
    return Error(text.empty() ? "unknown libpq error" : text);
  }
  return Error(std::string(severity ? severity : "ERROR") + ": " + message + " (SQLSTATE " + state +
               ")");
}

bool IsFatal(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return false;
  std::string_view s = severity;
  return s == "FATAL" || s == "PANIC";
}

Awaitable<bool> WaitReady(Descriptor& socket, Descriptor::wait_type what,
                          const context::Context::Ptr& ctx, context::CancellationBridge& bridge) {
  if (ctx->Done()) co_return false;
  // as_tuple makes a cancelled wait return an error code instead of throwing. The code is dropped
  // and ctx alone decides the answer, so a socket error is left for the caller's next libpq call.
  co_await socket.async_wait(
      what, asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ctx->Done();
}

}  // namespace platform::pg
