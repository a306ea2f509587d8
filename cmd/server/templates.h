// Start-up's template step: the form templates are loaded once, or the process ends.
#pragma once

#include <functional>
#include <memory>

#include "internal/nps/idiomas.h"
#include "platform/asio/asio.h"
#include "platform/tmpl/set.h"

namespace server {

// nps::ParseTemplateDir of the directory of nps::kTemplatePattern ("web/templates", relative
// to the working directory). On failure it awaits `release` (start-up's cleanup: the pool and
// the signal registration), writes the error text to standard error without the log prefix and
// exits with status 2; it does not return then.
platform::Awaitable<std::shared_ptr<const platform::tmpl::Set>> mustParseTemplates(
    std::function<platform::Awaitable<void>()> release);

// nps::Idiomas::Load of nps::kIdiomasDir ("web/i18n", relative to the working directory), read
// right after the templates. Each language that lacks messages is one log line naming them.
// A failure ends the process as mustParseTemplates does.
platform::Awaitable<std::shared_ptr<const nps::Idiomas>> mustLoadIdiomas(
    std::function<platform::Awaitable<void>()> release);

}  // namespace server
