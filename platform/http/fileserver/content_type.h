// Content types of files by the extension of their name.
#pragma once

#include <string_view>

namespace platform::http {

// The content type for a file called `file_name` (a base name or a whole path), from the text
// after the last "." of its last segment, compared without regard to ASCII case; text types
// carry "; charset=utf-8". The empty text when the name has no extension or the extension is
// not one of the common web types the table knows: the caller then sniffs the content.
std::string_view TypeByExtension(std::string_view file_name);

}  // namespace platform::http
