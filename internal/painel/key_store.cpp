/*
 * Loads the keys file into an immutable KeySet and swaps in a new one when the file's text
 * changes. Open makes the first load and fails on a bad file, so a store that exists has a set to
 * hand out. Watch then drives Reload, and readers take a shared_ptr through Current, which keeps
 * their set alive after a swap.
 */
#include "internal/painel/key_store.h"

#include <chrono>

#include "internal/painel/keys_file.h"
#include "platform/log/log.h"
#include "platform/sync/wait_done.h"

namespace painel {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);

}  // namespace

platform::Result<std::shared_ptr<KeyStore>> KeyStore::Open(std::string path) {
  auto content = ReadKeysFile(path);
  if (!content) return std::unexpected(content.error());
  auto keys = KeySet::Parse(*content);
  if (!keys) return platform::Fail(keys.error().Wrap(path));
  std::shared_ptr<KeyStore> store(new KeyStore(std::move(path)));
  store->content_ = std::move(*content);
  store->keys_ = std::make_shared<const KeySet>(std::move(*keys));
  return store;
}

std::shared_ptr<const KeySet> KeyStore::Current() const {
  std::lock_guard lock(mu_);
  return keys_;
}

bool KeyStore::Reload() {
  auto content = ReadKeysFile(path_);
  auto complain = [this](const std::string& why) {
    if (why == last_complaint_) return;
    last_complaint_ = why;
    platform::log::Print("painel: PAINEL_CHAVES: " + why + " (keeping the keys read before)");
  };
  if (!content) {
    complain(content.error().message());
    return false;
  }
  if (*content == content_) {
    last_complaint_.clear();
    return false;
  }
  auto keys = KeySet::Parse(*content);
  if (!keys) {
    complain(keys.error().Wrap(path_).message());
    return false;
  }
  last_complaint_.clear();
  // Replaced only after the parse succeeded, so a bad text still differs from content_ and is
  // tried again at the next poll.
  content_ = std::move(*content);
  auto fresh = std::make_shared<const KeySet>(std::move(*keys));
  {
    std::lock_guard lock(mu_);
    keys_ = std::move(fresh);
  }
  platform::log::Print("painel: keys reloaded from " + path_);
  return true;
}

platform::Awaitable<void> KeyStore::Watch(platform::context::Context::Ptr ctx) {
  auto executor = co_await asio::this_coro::executor;
  while (!ctx->Done()) {
    // The child context serves as a sleep that also ends early when `ctx` does.
    auto tick = platform::context::Context::WithTimeout(ctx, kPollInterval, executor);
    co_await platform::sync::WaitDone(tick);
    tick->Cancel();
    if (ctx->Done()) break;
    Reload();
  }
}

}  // namespace painel
