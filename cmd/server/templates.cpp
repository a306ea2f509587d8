/*
 * Loads the form's templates and languages at start-up, both by the same path: success returns a
 * shared read-only object, failure awaits the caller's cleanup and then exits. The cleanup has to
 * come first because exitUsage does not return.
 */
#include "cmd/server/templates.h"

#include <string_view>

#include "cmd/server/exit.h"
#include "internal/nps/templates.h"
#include "internal/nps/validate.h"
#include "platform/log/log.h"

namespace server {

platform::Awaitable<std::shared_ptr<const platform::tmpl::Set>> mustParseTemplates(
    std::function<platform::Awaitable<void>()> release) {
  std::string_view pattern = nps::kTemplatePattern;
  // Keeps what precedes the last '/', the directory; a pattern without one would be passed whole.
  auto set = nps::ParseTemplateDir(pattern.substr(0, pattern.rfind('/')));
  if (set) co_return std::move(*set);
  co_await release();
  exitUsage(set.error().message());
}

platform::Awaitable<std::shared_ptr<const nps::Idiomas>> mustLoadIdiomas(
    std::function<platform::Awaitable<void>()> release) {
  // Warnings do not stop the start; they are logged only when loading succeeds.
  std::vector<std::string> avisos;
  auto idiomas =
      nps::Idiomas::Load(std::string(nps::kIdiomasDir), nps::kMaxJustificativaBytes, &avisos);
  if (idiomas) {
    for (const auto& aviso : avisos) platform::log::Print(aviso);
    co_return std::make_shared<const nps::Idiomas>(std::move(*idiomas));
  }
  co_await release();
  exitUsage("languages: " + idiomas.error().message());
}

}  // namespace server
