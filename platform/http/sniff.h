// Content-type detection from the first bytes of a body, as browsers sniff (the WHATWG MIME
// sniffing rules for HTML, XML, PDF, images, audio, video, fonts, archives, then text or binary).
#pragma once

#include <string_view>

namespace platform::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The content type of `data` (only its first kSniffLen bytes are examined). Always a valid type:
// "application/octet-stream" when nothing more specific fits, "text/plain; charset=utf-8" for
// text without markup.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
