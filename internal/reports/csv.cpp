/*
 * Prepares a cell in two steps, the apostrophe before the quoting, so that =a,b becomes "'=a,b"
 * with the apostrophe inside the quotes.
 */
#include "internal/reports/csv.h"

namespace reports {

std::string CsvCell(std::string_view text) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    cell += '\'';
  }
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace reports
