/*
 * Records one entry per request and writes the entries as JSON lines from a background thread. Log
 * fills an entry around the later stages and Push queues it under mu_. Run swaps the whole queue
 * out, formats and writes it without the lock, then locks again to count the batch. The counters
 * pushed_ and done_ link the two sides, which lets Flush wait for a known point. Close sets
 * closing_, and Run returns only when the queue is empty too.
 */
#include "platform/http/middleware/access_log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/http/middleware/reply_meter.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/middleware/route_label.h"
#include "platform/json/writer.h"
#include "platform/os/write_all.h"
#include "platform/text/unicode.h"
#include "platform/text/utc_time.h"

namespace platform::http::middleware {
namespace {

// What an entry costs in the queue beyond its texts.
constexpr size_t kEntryOverhead = sizeof(AccessLogEntry);

// "2026-12-20T18:50:46.123456Z"
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma means that this cannot write an object's first member; FormatAccessLogLine
  // writes "time" itself. The key goes in unescaped, so it must need no escaping.
  out.append(",\"").append(key).append("\":");
  json::AppendJson(out, value);
}

Awaitable<void> Log(AccessLogWriter& writer, const Handler& next, ResponseWriter& w, Request& req) {
  // What the request was on arrival: later stages may rewrite it (a file server strips its
  // prefix from the path).
  AccessLogEntry entry;
  entry.time = std::chrono::system_clock::now();
  // The duration uses the steady clock because the system clock can be adjusted while the request
  // runs.
  auto start = std::chrono::steady_clock::now();
  entry.request_id = std::string(RequestIDFrom(req));
  entry.method = req.method;
  entry.path = req.raw_path;
  entry.remote_ip = req.remote_ip;
  entry.user_agent =
      text::RepairedUtf8Prefix(req.headers.Get("User-Agent"), kMaxLoggedUserAgentBytes);
  ReplyMeter meter(w);
  auto finish = [&](int status) {
    entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    entry.status = status;
    entry.bytes = meter.bytes();
    // Unlike the fields copied on arrival, the route label is read after the later stages have
    // run.
    entry.route = std::string(RouteLabel(req));
    writer.Push(std::move(entry));
  };
  try {
    co_await next(meter, req);
  } catch (...) {
    // The entry is queued before the exception travels on, so a request that fails is logged as
    // well.
    finish(meter.status());
    throw;
  }
  // Outside the try block, so an exception raised here cannot queue a second entry.
  finish(meter.FinalStatus());
}

}  // namespace

std::string FormatAccessLogLine(const AccessLogEntry& e, std::string_view ip_hash) {
  std::string out;
  out.reserve(160 + e.request_id.size() + e.route.size() + e.path.size() + e.user_agent.size());
  out.append("{\"time\":\"");
  text::AppendUtcMicros(out, e.time);
  out.push_back('"');
  AppendMember(out, "request_id", e.request_id);
  AppendMember(out, "method", e.method);
  AppendMember(out, "route", e.route);
  AppendMember(out, "path", e.path);
  out.append(",\"status\":").append(std::to_string(e.status));
  out.append(",\"bytes\":").append(std::to_string(e.bytes));
  out.append(",\"duration_us\":").append(std::to_string(e.duration.count()));
  AppendMember(out, "ip_hash", ip_hash);
  AppendMember(out, "user_agent", e.user_agent);
  out.push_back('}');
  return out;
}

AccessLogWriter::AccessLogWriter(Options options) : options_(std::move(options)) {
  if (!options_.hash_address) {
    std::fprintf(stderr, "middleware: AccessLogWriter needs hash_address\n");
    std::abort();
  }
  // Started in the body, after the members Run uses have been initialized and hash_address has
  // been checked.
  thread_ = std::thread([this] { Run(); });
}

AccessLogWriter::~AccessLogWriter() { Close(); }

size_t AccessLogWriter::Cost(const AccessLogEntry& e) const {
  return kEntryOverhead + e.request_id.size() + e.method.size() + e.route.size() + e.path.size() +
         e.user_agent.size();
}

void AccessLogWriter::Push(AccessLogEntry entry) {
  // Measured before the entry is moved into the queue, since a move may leave its texts empty, and
  // outside the lock to keep that short.
  size_t cost = Cost(entry);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // An entry that exactly fills the queue is accepted: with a limit of 1000 and 900 queued, a
    // cost of 100 goes in and 101 is dropped. An entry larger than the limit is dropped even when
    // the queue is empty.
    if (closing_ || queued_bytes_ + cost > options_.max_queued_bytes) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(entry));
    queued_bytes_ += cost;
    ++pushed_;
    // Reading and clearing the flag under the lock lets only the first Push after the writer falls
    // asleep notify it.
    wake = writer_idle_;
    writer_idle_ = false;
  }
  // Only a writer that sleeps needs the wake-up; a busy one takes the queue on its next round.
  if (wake) wake_.notify_one();
}

void AccessLogWriter::Flush() {
  std::unique_lock lock(mu_);
  // With pushed_ at 10 and done_ at 7 the call waits for three more entries; those queued later do
  // not prolong it.
  uint64_t target = pushed_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void AccessLogWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  // A second mutex is needed because Run must take mu_ to finish, so joining under mu_ would
  // deadlock. A concurrent Close waits here and then finds nothing left to join.
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

uint64_t AccessLogWriter::written() const {
  std::lock_guard lock(mu_);
  return written_lines_;
}

uint64_t AccessLogWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AccessLogWriter::Run() {
  // A write to a closed pipe then fails with EPIPE instead of ending the process: SIGPIPE is
  // sent to the writing thread, which blocks it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::vector<AccessLogEntry> batch;
  std::string out;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The condition is tested again after each wake-up, because a condition variable can wake
      // without a notification.
      while (queue_.empty() && !closing_) {
        writer_idle_ = true;
        wake_.wait(lock);
      }
      writer_idle_ = false;
      if (queue_.empty()) return;  // closing, and everything is written
      // The queue receives the cleared batch vector in exchange, so both vectors keep their
      // capacity from round to round.
      batch.swap(queue_);
      // Entries being written no longer count towards the limit, so another full queue can build
      // up beside the current batch.
      queued_bytes_ = 0;
    }
    out.clear();
    for (const AccessLogEntry& e : batch) {
      // The hash function runs without mu_ held, so a slow one does not block Push.
      out.append(FormatAccessLogLine(e, options_.hash_address(e.remote_ip))).push_back('\n');
    }
    // The batch is one write with one result, so its lines are counted together as written or as
    // dropped.
    bool ok = os::WriteAll(options_.fd, out).has_value();
    {
      std::lock_guard lock(mu_);
      (ok ? written_lines_ : dropped_) += batch.size();
      // Advances after a failed write too; otherwise Flush would wait forever for those entries.
      done_ += batch.size();
    }
    written_.notify_all();
    batch.clear();
  }
}

Middleware AccessLog(std::shared_ptr<AccessLogWriter> writer) {
  return [writer](Handler next) -> Handler {
    // Each handler shares ownership of the writer, which therefore lives at least as long as the
    // handlers that push to it.
    return [writer, next = std::move(next)](ResponseWriter& w, Request& req) {
      return Log(*writer, next, w, req);
    };
  };
}

}  // namespace platform::http::middleware
