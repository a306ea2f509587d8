// Splitting a request-target into its path and query (text::PercentDecode decodes the path).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

struct TargetParts {
  std::string_view raw_path;   // escaped, as sent; empty for "*" and for CONNECT's authority
  std::string_view raw_query;  // after the first "?", without it
};

// Splits `target` as the request line of a `method` request carried it. Accepted forms: origin
// ("/p?q"), absolute ("http://host/p?q", whose path is "/p"; "/" when it has none), "*" for
// OPTIONS only (path "*"), and authority ("host:port") for CONNECT only (empty path). Anything
// else is an error. The views point into `target` (or at static text).
Result<TargetParts> SplitTarget(std::string_view method, std::string_view target);

}  // namespace platform::http
