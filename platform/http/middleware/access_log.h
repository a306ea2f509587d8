// The access log: one JSON object per request, one per line, written by a thread of its own.
//
//   {"time":"2026-12-20T18:50:46.123456Z","request_id":"host/Ab3dE5fG7h-000001",
//    "method":"POST","route":"/api/nps/pedido","path":"/api/nps/pedido","status":200,
//    "bytes":43,"duration_us":1834,"ip_hash":"9f86d0...","user_agent":"Mozilla/5.0 ..."}
//
// time: when the request entered the stage, UTC, microseconds. request_id: what RequestID put
// in the context (the stage runs inside it). route: the route pattern, or "unmatched" (see
// RouteLabel). path: the path as the client escaped it, without the query. status and bytes:
// the reply's status and body bytes as they left the chain (0 when the reply was abandoned
// before a status). duration_us: until the later stages returned. ip_hash: the client address
// as the application hashes it (the raw address is never written); user_agent: the first
// "User-Agent" value cut to kMaxLoggedUserAgentBytes at a character boundary, or "". Texts are
// JSON-escaped; bytes that are not UTF-8 become U+FFFD (the user agent is repaired before it is
// cut, so its cut never splits a character).
//
// Writing never makes a request wait for the output: the stage hands each entry to a queue of
// bounded size and returns; the writer thread formats the entries and writes them in batches.
// When the queue is full (the reader of the output is slower than the requests), entries are
// dropped and counted. A failed write (a closed pipe, a full disk) counts the lines of its
// batch as dropped too; the process goes on, and SIGPIPE never reaches it from this thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/handler.h"
#include "platform/net/ip.h"

namespace platform::http::middleware {

// The most of a "User-Agent" value an entry keeps: a client can send a megabyte of it.
inline constexpr size_t kMaxLoggedUserAgentBytes = 512;

struct AccessLogEntry {
  std::chrono::system_clock::time_point time;
  std::string request_id;
  std::string method;
  std::string route;
  std::string path;
  int status = 0;
  uint64_t bytes = 0;
  std::chrono::microseconds duration{0};
  std::optional<net::IPAddress> remote_ip;  // hashed when written, never written itself
  std::string user_agent;
};

// Thread safety: Push, Flush, Close and the counters may be called from any thread.
class AccessLogWriter {
 public:
  struct Options {
    int fd = 1;  // standard output; not closed by the writer
    // The hash written as ip_hash, from the request's client address. Called on the writer
    // thread. Required: without it the constructor aborts.
    std::function<std::string(const std::optional<net::IPAddress>&)> hash_address;
    // The most the queue holds, counting the entries' texts; beyond it entries are dropped.
    size_t max_queued_bytes = 8 << 20;
  };

  explicit AccessLogWriter(Options options);
  // Close().
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // Queues `entry`, or drops and counts it when the queue is full or the writer is closed.
  // Never waits for the output.
  void Push(AccessLogEntry entry);
  // Returns once every entry queued before the call has been written or dropped.
  void Flush();
  // Writes what is queued, then stops the writer thread. Later entries are dropped. Idempotent.
  void Close();

  uint64_t written() const;  // lines written
  uint64_t dropped() const;  // entries dropped (queue full, closed, or a failed write)

 private:
  void Run();
  size_t Cost(const AccessLogEntry& e) const;

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;       // the writer: entries queued, or closing
  std::condition_variable written_;    // Flush: a batch is done
  std::vector<AccessLogEntry> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;            // guarded by mu_
  bool writer_idle_ = false;           // guarded by mu_; the writer waits on wake_
  bool closing_ = false;               // guarded by mu_
  uint64_t pushed_ = 0;                // guarded by mu_; entries accepted into the queue
  uint64_t done_ = 0;                  // guarded by mu_; accepted entries written or dropped
  uint64_t written_lines_ = 0;         // guarded by mu_
  uint64_t dropped_ = 0;               // guarded by mu_
  std::mutex join_mu_;                 // one Close joins the thread
  std::thread thread_;
};

// One entry as its JSON line, without the line feed.
std::string FormatAccessLogLine(const AccessLogEntry& entry, std::string_view ip_hash);

// A stage that hands an entry for every request to `writer` once the later stages have
// returned (normally or by an exception, which is thrown on). Place it inside RequestID and
// RealIP, so that it sees the identifier and the client address the application sees, and
// outside failure recovery and the deadline, so that it sees their 500 and 504.
Middleware AccessLog(std::shared_ptr<AccessLogWriter> writer);

}  // namespace platform::http::middleware
