/*
 * Worker threads send requests back to back and log an outcome for each attempt in a shared list.
 * Run claims a number from started_, sends, sorts the result into a kind and passes it to Record,
 * which appends it under mu_ and wakes WaitUntil. A worker that leaves its loop lowers running_,
 * which also ends the wait.
 */
#include "tests/support/load_loop.h"

#include <memory>

#include "tests/support/http_client.h"

namespace test_support {

LoadLoop::LoadLoop(LoadOptions options)
    : options_(std::move(options)), end_(std::chrono::steady_clock::now() + options_.max_duration) {
  // Set before the first thread starts; otherwise a worker that finished early, or a waiter, could
  // see 0 while others were still to come.
  running_ = options_.threads;
  for (int t = 0; t < options_.threads; ++t) threads_.emplace_back([this, t] { Run(t); });
}

LoadLoop::~LoadLoop() { Stop(); }

void LoadLoop::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void LoadLoop::Run(int thread) {
  const uint16_t port = options_.ports[static_cast<size_t>(thread) % options_.ports.size()];
  std::unique_ptr<HttpConnection> conn;
  for (int seq = 0; !stop_ && std::chrono::steady_clock::now() < end_; ++seq) {
    // The claim precedes the work, so threads together never exceed the limit: with max_requests
    // 100, the claim that reads 99 proceeds and the one that reads 100 stops.
    if (started_.fetch_add(1) >= options_.max_requests) break;
    if (seq > 0 && options_.pause.count() > 0) std::this_thread::sleep_for(options_.pause);
    LoadOutcome out;
    out.thread = thread;
    out.seq = seq;
    out.sent = std::chrono::steady_clock::now();
    if (!conn || !conn->connected()) conn = std::make_unique<HttpConnection>(port);
    if (!conn->connected()) {
      out.kind = LoadOutcome::Kind::kConnectFailed;
      conn.reset();
      // A refused connection comes back at once; pace the retries so the count bound lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      // Taken before sending, so bytes of earlier replies on this connection don't make a silent
      // failure look like kCutShort.
      uint64_t before = conn->bytes_received();
      std::optional<HttpResponse> reply;
      if (conn->Send(options_.request(thread, seq)))
        reply = conn->Read(false, options_.reply_timeout);
      if (reply) {
        out.kind = LoadOutcome::Kind::kReply;
        out.status = reply->status;
        out.body = std::move(reply->body);
        if (reply->Header("Connection") == "close") conn.reset();
      } else {
        out.kind = conn->bytes_received() == before ? LoadOutcome::Kind::kNoReply
                                                    : LoadOutcome::Kind::kCutShort;
        conn.reset();
      }
    }
    out.done = std::chrono::steady_clock::now();
    Record(std::move(out));
  }
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void LoadLoop::Record(LoadOutcome outcome) {
  std::lock_guard lock(mu_);
  outcome.finished = outcomes_.size();
  outcomes_.push_back(std::move(outcome));
  cv_.notify_all();
}

bool LoadLoop::WaitUntil(const std::function<bool(const std::vector<LoadOutcome>&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so `done` must not call Outcomes, which would deadlock.
  cv_.wait_for(lock, timeout, [&] { return done(outcomes_) || running_ == 0; });
  return done(outcomes_);
}

std::vector<LoadOutcome> LoadLoop::Outcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

}  // namespace test_support
