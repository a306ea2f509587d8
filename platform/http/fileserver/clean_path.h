// Lexical cleaning of URL paths, so that a request path can be joined to a directory without
// leaving it.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The shortest absolute path that names the same location as `path` read as an absolute path:
// a "/" is put in front when missing, repeated slashes collapse to one, "." segments are dropped
// and each ".." removes the segment before it (".." at the root stays at the root), and a
// trailing slash is dropped. The result always starts with "/" and never has a "." or ".."
// segment, so joining it under a directory stays inside that directory.
//   CleanPath("")            == "/"
//   CleanPath("a//b/./c/")   == "/a/b/c"
//   CleanPath("/../x/../..") == "/"
// Purely textual: the file system is not consulted.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
