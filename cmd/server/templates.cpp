/*
 * Loads the form templates at start-up, or cleans up, reports the error and ends the process.
 */
#include "cmd/server/templates.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/nps/templates.h"

namespace server {
namespace {

constexpr int kExitTemplates = 2;

}  // namespace

platform::Awaitable<std::shared_ptr<const platform::tmpl::Set>> mustParseTemplates(
    std::function<platform::Awaitable<void>()> release) {
  std::string_view pattern = nps::kTemplatePattern;
  auto set = nps::ParseTemplateDir(pattern.substr(0, pattern.rfind('/')));
  if (set) co_return std::move(*set);
  // Awaited before the exit because _Exit runs no destructors: the pool would otherwise never be
  // closed in an orderly way.
  co_await release();
  std::string text = set.error().message() + "\n";
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
  std::_Exit(kExitTemplates);
}

}  // namespace server
