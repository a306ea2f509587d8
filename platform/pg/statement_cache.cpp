/*
 * Keeps a recency list and a hash index of iterators into it in step, so that lookup, reordering
 * and removal need no search through the list.
 */
#include "platform/pg/statement_cache.h"

namespace platform::pg {

const std::string* StatementCache::Find(const std::string& sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node itself, so the iterator in the index stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

const std::string& StatementCache::Add(const std::string& sql) {
  // The counter only grows, so a removed statement's name is not given out again.
  std::string name = "nps_stmt_" + std::to_string(++counter_);
  order_.emplace_front(sql, std::move(name));
  index_[sql] = order_.begin();
  return order_.front().second;
}

void StatementCache::RemoveOldest() {
  // The index goes first, because its key is read from the entry that pop_back destroys.
  index_.erase(order_.back().first);
  order_.pop_back();
}

void StatementCache::Remove(const std::string& sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

}  // namespace platform::pg
