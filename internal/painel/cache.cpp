/*
 * Keeps summaries in a map beside a list of their keys in storing order. Each entry holds its
 * key's list iterator, so Put can unlink a replaced one directly. Get removes nothing: a stale
 * entry stays until replaced or pushed out.
 */
#include "internal/painel/cache.h"

namespace painel {

std::shared_ptr<const Resumo> ResumoCache::Get(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.at >= kFresh) return nullptr;
  return it->second.resumo;
}

void ResumoCache::Put(const std::string& key, std::shared_ptr<const Resumo> resumo,
                      Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(resumo), now, std::prev(order_.end())});
  while (entries_.size() > kMaxEntries) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace painel
