// A steady HTTP load for fault tests: a few threads, each with one keep-alive connection to a
// server on 127.0.0.1, sending requests one after another and recording every outcome. The load
// is bounded both by a total count of requests and by a wall-clock limit, so it always ends by
// itself; Stop ends it sooner.
//
//   LoadLoop load({.ports = {port}, .threads = 8, .request = [](int t, int s) { return ...; }});
//   load.WaitUntil([](const auto& outcomes) { return outcomes.size() >= 100; }, 30s);
//   load.Stop();
//
// A thread opens a new connection when it has none (at the start, after the server closed it,
// after a failed reply). A reply later than reply_timeout counts as a hang; it should be longer
// than any deadline the server promises.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct LoadOutcome {
  enum class Kind {
    kReply,          // a complete reply
    kNoReply,        // the connection ended (or the time-out passed) before any byte of a reply
    kCutShort,       // some bytes of a reply, then the end of the connection or a malformed reply
    kConnectFailed,  // no connection could be made
  };
  Kind kind = Kind::kNoReply;
  int thread = 0;
  int seq = 0;            // the thread's own request number, from 0
  uint64_t finished = 0;  // position among all outcomes, from 0
  int status = 0;         // with kReply
  std::string body;       // with kReply
  std::chrono::steady_clock::time_point sent;
  std::chrono::steady_clock::time_point done;
};

struct LoadOptions {
  std::vector<uint16_t> ports;  // thread i talks to ports[i % ports.size()]
  int threads = 8;
  int max_requests = 20000;  // in total
  std::chrono::milliseconds max_duration{std::chrono::seconds(90)};
  std::chrono::milliseconds pause{0};  // between two requests of one thread
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(25)};
  // The bytes of request `seq` of thread `thread`; a new user per call keeps grants apart.
  std::function<std::string(int thread, int seq)> request;
};

class LoadLoop {
 public:
  explicit LoadLoop(LoadOptions options);  // starts the threads
  ~LoadLoop();                             // Stop()
  LoadLoop(const LoadLoop&) = delete;
  LoadLoop& operator=(const LoadLoop&) = delete;

  // Lets each thread finish its current request, then joins them. Idempotent.
  void Stop();
  // Waits until `done` holds for the outcomes so far, or until `timeout`, or until the load has
  // ended by its own bounds; returns whether `done` held.
  bool WaitUntil(const std::function<bool(const std::vector<LoadOutcome>&)>& done,
                 std::chrono::milliseconds timeout);
  std::vector<LoadOutcome> Outcomes() const;

 private:
  void Run(int thread);
  void Record(LoadOutcome outcome);

  const LoadOptions options_;
  const std::chrono::steady_clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoadOutcome> outcomes_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace test_support
