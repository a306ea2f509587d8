// Bounds on the product tables that requests can make the service create, for a service that
// serves every product name (no NPS_PRODUTOS): a product's table is still created on its first
// request, but only while the database holds fewer than `max_tables` product tables and this
// process has created fewer than `max_new_per_minute` in the last minute. Tables that exist are
// always served.
//
// The caller asks the database about a table the first time the process meets it (Store's
// ProductTableCensus: whether it exists, how many product tables there are), then:
//
//   if (!caps.Known(table)) {
//     census = ...;                       // on failure: the route's database failure
//     verdict = caps.Admit(census);
//     if (refused(verdict)) -> the route's reply for an invalid product, no DDL
//   }
//   ensured = EnsureNPSTable(...);
//   caps.Settle(table, verdict, ensured); // for every verdict that let the request on
//
// Several processes on one database may each admit a table in the same moment, so the database
// can pass `max_tables` by at most the number of creations in flight at once across them.
//
// Thread safety: every method may be called from any thread (two mutexes, never held across a
// wait). Known, on every request, takes only a shared lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/db/product_table.h"

namespace nps {

// What the database said about one product table.
struct TableCensus {
  bool exists = false;
  uint64_t product_tables = 0;  // product tables in the database, this one included if it exists
};

class TableCaps {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kDefaultMaxTables = 1000;
  static constexpr size_t kDefaultMaxNewPerMinute = 60;

  struct Options {
    uint64_t max_tables = kDefaultMaxTables;
    size_t max_new_per_minute = kDefaultMaxNewPerMinute;
    // The time, for the one-minute window; steady_clock when empty.
    std::function<Clock::time_point()> now;
  };

  enum class Verdict {
    kExisting,     // the table exists: serve it
    kCreate,       // within both bounds: create it (one slot of the minute is taken)
    kRefusedFull,  // the database holds max_tables product tables already
    kRefusedRate,  // max_new_per_minute tables were admitted in the last minute
  };

  explicit TableCaps(Options options);

  // Whether `table` has been served by this process before (it existed or was created), so
  // that no census is needed.
  bool Known(const db::ProductTable& table) const;

  // The verdict for a table that is not Known, from a fresh census. kCreate counts the table as
  // in flight until Settle, so that simultaneous requests for new tables cannot all pass a
  // census taken before any of them created its table.
  Verdict Admit(const TableCensus& census);

  // After the table step of a request that Admit let on (kExisting or kCreate): remembers the
  // table when `ensured` and ends its creation's flight. No-op for refused verdicts.
  void Settle(const db::ProductTable& table, Verdict verdict, bool ensured);

  static bool Refused(Verdict v) {
    return v == Verdict::kRefusedFull || v == Verdict::kRefusedRate;
  }

 private:
  Clock::time_point Now() const;

  const Options options_;
  // Lets `known_` be searched with a string_view, without making a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  mutable std::shared_mutex known_mu_;
  std::unordered_set<std::string, NameHash, std::equal_to<>>
      known_;  // guarded by known_mu_; table names
  std::mutex mu_;
  std::deque<Clock::time_point> admitted_;  // guarded by mu_; admissions of the last minute
  uint64_t in_flight_ = 0;                  // guarded by mu_; admitted, not yet settled
};

}  // namespace nps
