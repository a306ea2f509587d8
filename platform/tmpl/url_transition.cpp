// URLs: which part of a URL (start, path, query or fragment) template text leaves the context in.
#include "platform/tmpl/html_transitions.h"

namespace platform::tmpl::detail {

Context AfterUrlText(Context c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (!s.empty() && c.url == UrlPart::kNone) {
    c.url = UrlPart::kPreQuery;
  }
  return c;
}

}  // namespace platform::tmpl::detail
