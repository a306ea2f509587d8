/*
 * Turns an open directory into an HTML index page in two separate steps. ReadDirectory collects
 * the entries through a second descriptor, and RenderDirectoryListing sorts them and writes one
 * link apiece. They share only the vector of entries, whose is_dir flag, settled while reading,
 * decides the trailing slash when rendering.
 */
#include "platform/http/fileserver/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/text/html.h"
#include "platform/text/url.h"

namespace platform::http {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsDirectoryEntry(DIR* dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  // Only links and entries of unreported type cost a stat call; it follows links, so a link to a
  // directory counts as one.
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::vector<DirEntry>, int> ReadDirectory(int dir_fd) {
  // A descriptor of its own, opened afresh so that reading starts at the first entry.
  int own_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own_fd < 0) return std::unexpected(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own_fd));
  if (!dir) {
    // The descriptor still belongs to this function because fdopendir failed, and errno is saved
    // first since close may overwrite it.
    int error = errno;
    ::close(own_fd);
    return std::unexpected(error);
  }
  std::vector<DirEntry> entries;
  while (true) {
    // A null from readdir means either the end or an error, and only errno tells them apart. It is
    // cleared on each pass because the fstatat of the previous entry may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), IsDirectoryEntry(dir.get(), *entry)});
  }
  return entries;
}

std::string RenderDirectoryListing(std::string_view title_path, std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string title = text::EscapeHtml(title_path);
  std::string page;
  page.reserve(256 + entries.size() * 64);
  page += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width\">\n";
  page += "<title>Index of " + title + "</title>\n";
  page +=
      "<style>body{font-family:system-ui,sans-serif;margin:2em}li{font-family:monospace}"
      "</style>\n</head>\n<body>\n";
  page += "<h1>Index of " + title + "</h1>\n<ul>\n";
  for (const DirEntry& entry : entries) {
    std::string suffix = entry.is_dir ? "/" : "";
    // The slash is added after encoding, so it stays a path separator instead of becoming part of
    // the name.
    page += "<li><a href=\"" + text::EscapeHtml(text::PercentEncode(entry.name)) + suffix + "\">" +
            text::EscapeHtml(entry.name) + suffix + "</a></li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

}  // namespace platform::http
