/*
 * Tells the forms of a request-target apart by trying them in a fixed order, then cuts out path
 * and query as views, with no copying or unescaping.
 */
#include "platform/http/request_target.h"

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// `prefix` must be lower case already, since just `text` is folded.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text::AsciiToLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

TargetParts SplitPathAndQuery(std::string_view path_and_query) {
  TargetParts parts;
  size_t q = path_and_query.find('?');
  // Without a "?", `q` is npos and substr takes the whole text.
  parts.raw_path = path_and_query.substr(0, q);
  if (q != std::string_view::npos) parts.raw_query = path_and_query.substr(q + 1);
  return parts;
}

}  // namespace

Result<TargetParts> SplitTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return Fail("empty request target");
  if (target.front() == '/') return SplitPathAndQuery(target);
  if (target == "*") {
    if (method != "OPTIONS") return Fail("\"*\" target outside OPTIONS");
    return TargetParts{target, {}};
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!StartsWithIgnoreCase(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t path_start = rest.find_first_of("/?");
    if (path_start == 0) return Fail("absolute request target without a host");
    if (path_start == std::string_view::npos) return TargetParts{"/", {}};
    TargetParts parts = SplitPathAndQuery(rest.substr(path_start));
    if (parts.raw_path.empty()) parts.raw_path = "/";
    return parts;
  }
  // "host:443" gets here, having neither a leading "/" nor a listed scheme.
  if (method == "CONNECT" && target.find('/') == std::string_view::npos) return TargetParts{};
  return Fail("malformed request target");
}

}  // namespace platform::http
