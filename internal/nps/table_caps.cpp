/*
 * Decides from a census whether a new table may be created. Names already served sit under one
 * lock, the window and the in-flight count under another, and the two are never held together.
 * Each kCreate needs exactly one Settle, even after a failed creation, or its place stays taken.
 */
#include "internal/nps/table_caps.h"

namespace nps {
namespace {

constexpr auto kWindow = std::chrono::minutes(1);

}  // namespace

TableCaps::TableCaps(Options options) : options_(std::move(options)) {}

TableCaps::Clock::time_point TableCaps::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

bool TableCaps::Known(const db::ProductTable& table) const {
  std::shared_lock lock(known_mu_);
  return known_.contains(table.name());
}

TableCaps::Verdict TableCaps::Admit(const TableCensus& census) {
  if (census.exists) return Verdict::kExisting;
  auto now = Now();
  std::lock_guard lock(mu_);
  // With a limit of 1000, a census of 998 and 2 in flight is refused.
  if (census.product_tables + in_flight_ >= options_.max_tables) return Verdict::kRefusedFull;
  while (!admitted_.empty() && now - admitted_.front() >= kWindow) admitted_.pop_front();
  if (admitted_.size() >= options_.max_new_per_minute) return Verdict::kRefusedRate;
  admitted_.push_back(now);
  ++in_flight_;
  return Verdict::kCreate;
}

void TableCaps::Settle(const db::ProductTable& table, Verdict verdict, bool ensured) {
  if (Refused(verdict)) return;
  if (verdict == Verdict::kCreate) {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  if (ensured) {
    std::unique_lock lock(known_mu_);
    known_.emplace(table.name());
  }
}

}  // namespace nps
