#include "platform/http/event_loops.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::http {

struct EventLoops::Slot {
  // One thread runs it: the scheduler may then keep handlers posted from that thread in the
  // thread's private queue instead of the shared, locked one.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

EventLoops::EventLoops(size_t count) {
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Slot>());
}

EventLoops::~EventLoops() {
  Stop();
  Join();
  // Last loop first: what the first loop holds (the listener, and in the service the database
  // pool that connections on the other loops hand back their connections to) goes last.
  while (!loops_.empty()) loops_.pop_back();
}

void EventLoops::Run() {
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    threads_.emplace_back([io = &loop->io] { io->run(); });
  }
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

void EventLoops::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

asio::io_context& EventLoops::Loop(size_t index) { return loops_[index]->io; }

asio::io_context& EventLoops::Next() {
  size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->io;
}

}  // namespace platform::http
