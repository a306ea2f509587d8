/*
 * Keeps the registry of open connections and the counters that connections share. The registry
 * holds weak pointers, so it keeps no connection alive, and a walk over it must lock each entry
 * first. Register hands out the list position that Unregister later erases, and the last removal
 * during shutdown wakes the waiters left by WakeWhenDrained. Header bytes and large buffers are
 * counted in atomics, without the mutex.
 */
#include "platform/http/server/server_state.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/http/server/connection.h"
#include "platform/http/server/memory_release.h"

namespace platform::http {

std::pair<ServerState::Registry::iterator, size_t> ServerState::Register(
    const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
  // List iterators survive insertions and other erasures, so this position stays valid until its
  // own erase.
  auto position = connections.insert(connections.end(), connection);
  return {position, connections.size()};
}

void ServerState::Unregister(Registry::iterator position) {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(mu);
    connections.erase(position);
    if (!connections.empty() || !shutting_down.load()) return;
    for (const auto& waiter : drain_waiters) {
      if (auto timer = waiter.lock()) wake.push_back(std::move(timer));
    }
  }
  // The timer is cancelled on the listen strand, and the captured shared_ptr keeps it alive until
  // then.
  for (auto& timer : wake) asio::post(listen_strand, [timer] { timer->cancel(); });
}

size_t ServerState::OpenConnections() const {
  std::lock_guard lock(mu);
  return connections.size();
}

void ServerState::WakeWhenDrained(const std::shared_ptr<asio::steady_timer>& timer) {
  std::lock_guard lock(mu);
  // Dropping expired waiters first keeps repeated calls from growing the list.
  std::erase_if(drain_waiters, [](const auto& waiter) { return waiter.expired(); });
  drain_waiters.push_back(timer);
}

size_t ServerState::CloseIdleConnections() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> open;
  size_t count;
  {
    std::lock_guard lock(mu);
    count = connections.size();
    open.reserve(count);
    for (const auto& weak : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  // Outside the lock: dropping the last reference destroys a connection, which unregisters.
  for (const auto& connection : open) connection->CloseIfIdle(now);
  // Counted before the closing pass, so connections just asked to close are included.
  return count;
}

size_t ServerState::ShedConnections(size_t count) {
  const auto now = Connection::Clock::now();
  std::vector<std::pair<Connection::ShedRank, std::shared_ptr<Connection>>> candidates;
  {
    std::lock_guard lock(mu);
    for (const auto& weak : connections) {
      auto connection = weak.lock();
      if (!connection) continue;
      if (auto rank = connection->ShedRankAt(now, options.shed_after)) {
        candidates.emplace_back(*rank, std::move(connection));
      }
    }
  }
  // Clamping keeps the sort's middle iterator in range; with 500 candidates and a count of 3, just
  // the three lowest ranks are put in order.
  count = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                    candidates.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < count; ++i) candidates[i].second->CloseToMakeRoom(candidates[i].first);
  return count;
}

bool ServerState::TakeHeaderBytes(size_t bytes) {
  const size_t budget = options.header_budget_bytes;
  if (budget == 0) return true;
  size_t taken = header_bytes.load(std::memory_order_relaxed);
  do {
    if (taken + bytes > budget) {
      header_budget_refusals.fetch_add(1, std::memory_order_relaxed);
      // With a budget of 100 and 90 taken, 10 more fits exactly but 11 is refused.
      return false;
    }
  } while (!header_bytes.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void ServerState::ReturnHeaderBytes(size_t bytes) {
  // Without a budget nothing was added, so subtracting would wrap the unsigned count.
  if (options.header_budget_bytes != 0) header_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void ServerState::LargeBufferTaken() { large_buffers.fetch_add(1); }

void ServerState::LargeBufferReleased() {
  // fetch_sub returns the earlier value, so 1 means the count has just reached zero.
  if (large_buffers.fetch_sub(1) == 1) ReleaseFreeMemory();
}

void ServerState::CloseListener() {
  listener_closed = true;
  if (acceptor && acceptor->is_open()) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
}

}  // namespace platform::http
