// Escaping text for HTML: element content and quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `text` with & < > " ' replaced by character references; every other byte unchanged.
std::string EscapeHtml(std::string_view text);

}  // namespace platform::text
