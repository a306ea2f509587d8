// KeyedLock: one asynchronous mutex per key, for serialising a short critical section (a few
// database round trips) among the tasks of one process that work on the same key, while tasks on
// different keys run fully in parallel. Waiting never blocks a thread.
//
// Waiters of one key are served in arrival order. A waiter whose context ends first leaves the
// queue with the context's error. Keys with no holder and no waiter take no memory.
//
// Thread safety: Acquire may be called from any strand or thread; the Guard may be released from
// any thread. The internal mutex is never held across a suspension.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace platform::sync {

class KeyedLock {
 public:
  // Holds the lock of one key until destroyed (or Release()d). Movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_), key_(std::move(other.key_)) {
      other.lock_ = nullptr;
    }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { Release(); }
    void Release();

   private:
    friend class KeyedLock;
    Guard(KeyedLock* lock, std::string key) : lock_(lock), key_(std::move(key)) {}
    KeyedLock* lock_ = nullptr;
    std::string key_;
  };

  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Waits until the lock of `key` is free, then holds it. Fails with the context's error when
  // `ctx` ends before the lock is granted.
  // REQUIRES: the KeyedLock outlives every Guard.
  Awaitable<Result<Guard>> Acquire(const context::Context::Ptr& ctx, std::string key);
  // The lock of `key` when nobody holds it now; nullopt, and nothing queued, when somebody does.
  // REQUIRES: the KeyedLock outlives every Guard.
  std::optional<Guard> TryAcquire(std::string key);

 private:
  struct Waiter;
  struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiters;  // the holder is not in the queue
  };
  void Unlock(const std::string& key);
  static void Wake(const std::shared_ptr<Waiter>& waiter);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> held_;  // guarded by mu_; present while held
};

}  // namespace platform::sync
