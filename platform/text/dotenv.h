// The .env file: KEY=VALUE lines that complete the process environment at start-up.
//
// Format, one definition per line (LF or CRLF line ends):
//   - KEY=VALUE or KEY: VALUE, optionally preceded by "export" and white space; spaces and tabs
//     may surround the separator. Keys are letters, digits, underscores and dots.
//   - Blank lines and lines whose first non-blank character is # are ignored.
//   - 'single quoted' values are taken as they stand.
//   - "double quoted" values turn \n and \r into LF and CR, drop the backslash before any other
//     character (so \" is a quote and \\ a backslash), except that \$ stands for a literal $
//     that starts no reference; ${NAME} and $NAME (NAME of A-Z, 0-9, _) are replaced by the
//     value NAME was given earlier in the same file, or by nothing.
//   - Unquoted values end before a # that follows white space, are trimmed of white space, and
//     have the same references replaced.
//   - Either kind of quoted value may run over several lines; the line breaks are kept. After
//     the closing quote only white space and a # comment may follow.
//   - A later definition of a key replaces an earlier one.
//   - A value may reach at most 128 KiB once its references are replaced.
// Anything else (a line without a separator, a bad key, an unclosed quote, a NUL byte, a value
// past that bound) is a malformed line and fails the whole file.
//
// Thread safety: ParseDotenv is pure. LoadDotenv changes the environment: call it before any
// other thread starts.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::text {

// The definitions of a whole file, or an error naming the first malformed line.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view content);

// Reads `path` and sets each of its variables that the environment does not already hold (a
// variable set to the empty text counts as present). A missing or unreadable file, or one with
// a malformed line, changes nothing and says nothing.
void LoadDotenv(const std::filesystem::path& path);

}  // namespace platform::text
