/*
 * Spreads each 64-bit cell over ShardCount() blocks of one cache-aligned array, where cell c of
 * shard s lives at s * stride_ + c. Writers add to the block of their shard, and the sums walk the
 * same cell through all blocks.
 */
#include "platform/metrics/shards.h"

#include <algorithm>
#include <new>
#include <thread>

namespace platform::metrics::internal {
namespace {

constexpr size_t kCacheLine = 64;
constexpr size_t kCellsPerLine = kCacheLine / sizeof(std::atomic<uint64_t>);

std::atomic<size_t> next_shard{0};

}  // namespace

size_t ShardCount() {
  static const size_t count = [] {
    size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
    // A power of two lets AssignShard wrap with a mask: 6 processors give 8 shards, 100 give 64.
    return std::min(kMaxShards, std::bit_ceil(processors));
  }();
  return count;
}

size_t AssignShard() {
  return next_shard.fetch_add(1, std::memory_order_relaxed) & (ShardCount() - 1);
}

// Rounds up to whole lines: with 8-byte cells, 9 cells give a stride of 16.
ShardedCells::ShardedCells(size_t cells)
    : stride_((cells + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine) {
  size_t total = stride_ * ShardCount();
  auto* raw = static_cast<std::atomic<uint64_t>*>(
      ::operator new(total * sizeof(std::atomic<uint64_t>), std::align_val_t(kCacheLine)));
  for (size_t i = 0; i < total; ++i) new (&raw[i]) std::atomic<uint64_t>(0);
  cells_.reset(raw);
}

void ShardedCells::AlignedDelete::operator()(std::atomic<uint64_t>* p) const {
  ::operator delete(p, std::align_val_t(kCacheLine));
}

uint64_t ShardedCells::Sum(size_t cell) const {
  uint64_t sum = 0;
  for (size_t s = 0, n = ShardCount(); s < n; ++s) {
    sum += cells_[s * stride_ + cell].load(std::memory_order_relaxed);
  }
  return sum;
}

double ShardedCells::SumDouble(size_t cell) const {
  double sum = 0;
  for (size_t s = 0, n = ShardCount(); s < n; ++s) {
    // Zeroed cells read as 0.0, so unused shards add nothing.
    sum += std::bit_cast<double>(cells_[s * stride_ + cell].load(std::memory_order_relaxed));
  }
  return sum;
}

}  // namespace platform::metrics::internal
