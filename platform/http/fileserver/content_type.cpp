/*
 * Finds a content type by a linear, case-insensitive search of a constant table of string
 * literals, so a returned view stays valid for the whole program.
 */
#include "platform/http/fileserver/content_type.h"

#include <array>
#include <utility>

#include "platform/http/headers.h"

namespace platform::http {
namespace {

// The row count is part of the type: adding a row without raising it does not compile. Keys carry
// no dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kTypes = {{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string_view TypeByExtension(std::string_view file_name) {
  size_t slash = file_name.rfind('/');
  // Cut to the last segment first, or a dot in a directory name would count: "v1.2/README" has no
  // extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // "archive.tar.gz" looks up gz and ".json" looks up json; a name ending in a dot looks up the
  // empty text, which matches no row.
  std::string_view extension = file_name.substr(dot + 1);
  for (const auto& [ext, type] : kTypes) {
    if (EqualsIgnoreCase(ext, extension)) return type;
  }
  return {};
}

}  // namespace platform::http
