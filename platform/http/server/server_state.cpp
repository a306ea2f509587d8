#include "platform/http/server/server_state.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/http/server/connection.h"
#include "platform/http/server/memory_release.h"

namespace platform::http {

std::pair<ServerState::Registry::iterator, size_t> ServerState::Register(
    const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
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
  for (auto& timer : wake) asio::post(listen_strand, [timer] { timer->cancel(); });
}

size_t ServerState::OpenConnections() const {
  std::lock_guard lock(mu);
  return connections.size();
}

void ServerState::WakeWhenDrained(const std::shared_ptr<asio::steady_timer>& timer) {
  std::lock_guard lock(mu);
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
  return count;
}

size_t ServerState::ShedIdleConnections(size_t count) {
  std::vector<std::pair<Connection::Clock::rep, std::shared_ptr<Connection>>> idle;
  {
    std::lock_guard lock(mu);
    for (const auto& weak : connections) {
      auto connection = weak.lock();
      if (!connection) continue;
      if (auto since = connection->idle_since(); since != 0) {
        idle.emplace_back(since, std::move(connection));
      }
    }
  }
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < count; ++i) idle[i].second->CloseToMakeRoom();
  return count;
}

void ServerState::LargeBufferTaken() { large_buffers.fetch_add(1); }

void ServerState::LargeBufferReleased() {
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
