/*
 * Resolves a path in one pass, keeping a stack of views into the input and joining them at the
 * end.
 */
#include "platform/http/fileserver/clean_path.h"

#include <vector>

namespace platform::http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // "/a/../../b" pushes a, pops it, ignores the second ".." on the empty stack and keeps b,
      // giving "/b".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return "/";
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : kept) cleaned.append("/").append(segment);
  return cleaned;
}

}  // namespace platform::http
