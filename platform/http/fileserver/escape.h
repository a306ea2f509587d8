// Escaping of names for the two places a file name is put into a reply: an HTML text or
// attribute, and a relative URL.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/html.h"

namespace platform::http {

// HTML text and quoted attribute values: & < > " ' as character references.
using platform::text::EscapeHtml;

// `segment` as one path segment of a relative URL: every byte except the unreserved ASCII
// letters, digits and "-._~" becomes %XX (upper-case hex). So "/", "?", "#", "%" and ":" can
// never change how the URL is read, and control bytes never reach a header.
std::string EscapePathSegment(std::string_view segment);

}  // namespace platform::http
