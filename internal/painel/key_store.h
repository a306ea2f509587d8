// The keys the server accepts now: the keys file as last read without error, polled every
// second so that a change (a new key, a revoked one) takes effect within a few seconds without a
// restart.
//
// A file that cannot be read or parsed at start-up is the caller's start-up error; later, a bad
// read keeps the keys as they were and logs why, once for each bad content (and once when the
// file goes missing), so a typo in the file never locks every reader out nor fills the log.
//
// Thread safety: Current may be called from any thread at any time; Reload and Watch from one
// task at a time. The mutex guards only the pointer swap.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/painel/keys.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace painel {

class KeyStore {
 public:
  // Reads and parses `path` once. Fails with "<path>: line N: ..." or the read error.
  static platform::Result<std::shared_ptr<KeyStore>> Open(std::string path);

  std::shared_ptr<const KeySet> Current() const;

  // Reads the file again; installs its keys when its content changed and parses. Returns
  // whether the keys changed.
  bool Reload();

  // Calls Reload every second until `ctx` ends.
  platform::Awaitable<void> Watch(platform::context::Context::Ptr ctx);

  const std::string& path() const { return path_; }

 private:
  explicit KeyStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  std::string content_;         // of the keys installed; only the reloading task touches it
  std::string last_complaint_;  // the error logged last; only the reloading task touches it
  mutable std::mutex mu_;
  std::shared_ptr<const KeySet> keys_;  // guarded by mu_
};

}  // namespace painel
