#include "cmd/server/templates.h"

#include <string_view>

#include "cmd/server/exit.h"
#include "internal/nps/templates.h"

namespace server {

platform::Awaitable<std::shared_ptr<const platform::tmpl::Set>> mustParseTemplates(
    std::function<platform::Awaitable<void>()> release) {
  std::string_view pattern = nps::kTemplatePattern;
  auto set = nps::ParseTemplateDir(pattern.substr(0, pattern.rfind('/')));
  if (set) co_return std::move(*set);
  co_await release();
  exitUsage(set.error().message());
}

}  // namespace server
