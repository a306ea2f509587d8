// Summaries read in the last few seconds, shared by every reader of the same view, so that a
// dashboard open on many screens costs the database one summary per view every kFresh, and the
// survey's own statements on that product table (whose table script must wait for the readers'
// locks) barely notice it. Figures are then at most kFresh old.
//
// Thread safety: safe for concurrent use; one mutex around the map.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/painel/queries.h"

namespace painel {

class ResumoCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFresh = std::chrono::seconds(10);
  static constexpr size_t kMaxEntries = 64;

  // The summary stored under `key` less than kFresh ago, or null.
  std::shared_ptr<const Resumo> Get(const std::string& key, Clock::time_point now);
  // Stores it, forgetting the least recently stored entry beyond kMaxEntries.
  void Put(const std::string& key, std::shared_ptr<const Resumo> resumo, Clock::time_point now);

 private:
  struct Entry {
    std::shared_ptr<const Resumo> resumo;
    Clock::time_point at;
    std::list<std::string>::iterator order;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> order_;                    // guarded by mu_, oldest first
};

}  // namespace painel
