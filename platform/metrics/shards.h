// Per-thread shards of 64-bit cells: what makes counting on the request path cheap.
//
// A metric keeps one block of cells per shard, each block on cache lines of its own, and a
// thread only ever adds to the block of its shard. Threads take shards in turn the first time
// they count, so the event loops (long-lived threads, one per processor) each own a block and
// never contend for a cache line; when there are more threads than shards, threads share a
// shard, which stays correct (the adds are atomic) and only costs some contention. Reading sums
// the shards, at scrape time only.
//
// Thread safety: Add and the readers may run on any number of threads at once. Relaxed atomics:
// a reader sees every add that happened before it started and maybe some that run meanwhile.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace platform::metrics::internal {

// Shards per metric: a power of two at least the number of processors, at most kMaxShards.
// Fixed at the first call.
size_t ShardCount();
inline constexpr size_t kMaxShards = 64;

// Hands out the next shard; called once per thread.
size_t AssignShard();

// The calling thread's shard, in [0, ShardCount()).
inline size_t ThisThreadShard() {
  // Constant-initialised, so reading it needs no guard on every call.
  static thread_local size_t shard = SIZE_MAX;
  if (shard == SIZE_MAX) [[unlikely]]
    shard = AssignShard();
  return shard;
}

class ShardedCells {
 public:
  // `cells` cells per shard, all zero.
  explicit ShardedCells(size_t cells);
  ShardedCells(const ShardedCells&) = delete;
  ShardedCells& operator=(const ShardedCells&) = delete;

  void Add(size_t cell, uint64_t n) { Local(cell).fetch_add(n, std::memory_order_relaxed); }
  // For a cell that holds the bits of a double.
  void AddDouble(size_t cell, double v) {
    std::atomic<uint64_t>& c = Local(cell);
    uint64_t old = c.load(std::memory_order_relaxed);
    while (!c.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                    std::memory_order_relaxed)) {
    }
  }

  uint64_t Sum(size_t cell) const;
  double SumDouble(size_t cell) const;

 private:
  std::atomic<uint64_t>& Local(size_t cell) { return cells_[ThisThreadShard() * stride_ + cell]; }
  struct AlignedDelete {
    void operator()(std::atomic<uint64_t>* p) const;
  };

  size_t stride_;  // cells per shard, rounded up to whole cache lines
  std::unique_ptr<std::atomic<uint64_t>[], AlignedDelete> cells_;
};

}  // namespace platform::metrics::internal
