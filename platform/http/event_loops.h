// A fixed set of single-threaded event loops: one io_context per thread, each created with a
// concurrency hint of 1, so a handler, its timers and its sockets stay on one thread and a
// completion on that loop never has to wake another thread. Work handed from one loop to
// another (a posted handler, a timer or socket of another loop) is still correct: the loops
// keep Asio's internal locking, they only skip the cross-thread hand-offs a shared loop needs.
//
//   platform::http::EventLoops loops(std::thread::hardware_concurrency());
//   loops.Run();                      // one thread per loop
//   ... co_spawn(loops.Loop(0), ...); Server server(loops, options); ...
//   loops.Stop();                     // from any thread, e.g. when the main task ends
//   loops.Join();
//
// Every loop keeps running, also without work, until Stop. Stop abandons handlers not yet run:
// their coroutines stay suspended (the process is expected to end, or the owner to destroy
// the loops, which destroys them).
//
// Thread safety: Next, Loop, size, Stop and Join may be called from any thread; Run and Join at
// most once each, Join after Run and never from one of the loops' threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace boost::asio {
class io_context;
}

namespace platform::http {

class EventLoops {
 public:
  // REQUIRES: count >= 1.
  explicit EventLoops(size_t count);
  // Stops the loops, joins their threads when Run started them, then destroys the loops.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Starts one thread for every loop; returns at once.
  void Run();
  // Makes every loop return from running as soon as possible.
  void Stop();
  // Waits until every loop's thread has returned (after Stop).
  void Join();

  size_t size() const { return loops_.size(); }
  // REQUIRES: index < size().
  asio::io_context& Loop(size_t index);
  // The loops in turn, for spreading connections evenly.
  asio::io_context& Next();

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace platform::http
