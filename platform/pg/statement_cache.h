// The prepared statements of one connection, keyed by SQL text, least recently used evicted
// first. It only keeps the books: the connection prepares and deallocates at the server, and
// tells the cache what it did.
//
// Thread safety: none; owned by one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::pg {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  bool full() const { return order_.size() >= capacity_; }

  // The statement's name, marked as most recently used; nullptr when not cached.
  const std::string* Find(const std::string& sql);
  // Records `sql` under a new name, most recently used; returns the name.
  const std::string& Add(const std::string& sql);
  // REQUIRES: the cache is not empty.
  const std::string& OldestName() const { return order_.back().second; }
  // REQUIRES: the cache is not empty.
  void RemoveOldest();
  void Remove(const std::string& sql);

 private:
  using Entry = std::pair<std::string, std::string>;  // sql, statement name
  size_t capacity_;
  uint64_t counter_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace platform::pg
