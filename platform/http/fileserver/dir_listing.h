// Directory listings: reading a directory's entries and rendering them as an HTML page of links.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // after following a symbolic link; a broken link is not a directory
};

// The entries of the open directory `dir_fd` other than "." and "..", in no particular order.
// The descriptor is not consumed and its position is not relied upon. On failure, the errno.
std::expected<std::vector<DirEntry>, int> ReadDirectory(int dir_fd);

// An HTML page headed "Index of <title_path>" with one link per entry, sorted by name (byte
// order), directories marked by a trailing "/". Each href is the entry's name escaped as a
// relative URL path segment, so names holding "%", "?", "#" or ":" link to themselves; every
// shown text is escaped for HTML.
std::string RenderDirectoryListing(std::string_view title_path, std::vector<DirEntry> entries);

}  // namespace platform::http
