// CSV cells as the tools and the dashboard write them (RFC 4180).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace reports {

// `text` as one CSV cell: quoted when it holds a comma, a quote or a line break (quotes
// doubled), and with a leading apostrophe when a spreadsheet would take it for a formula (it
// starts with = + - @ TAB or CR), so that opening an export never runs what a user typed.
std::string CsvCell(std::string_view text);

}  // namespace reports
