// The four output formats of nps-report. Each returns the whole document; none fails.
#pragma once

#include <string>
#include <string_view>

#include "cmd/report/report.h"
#include "internal/reports/csv.h"
#include "platform/text/html.h"

namespace report {

// For a terminal: aligned tables and a bar chart of the distribution. Control characters in
// tenant codes and names are shown as '?', so stored text cannot drive the terminal.
std::string RenderText(const Report& report);

// One JSON object and a line feed; see the README for its members.
std::string RenderJson(const Report& report);

// RFC 4180 CSV with CRLF line ends: one header, then rows whose first column names their
// section (total, nota, tendencia, inquilino). Text cells that a spreadsheet would take for a
// formula (starting with = + - @ TAB or CR) get a leading apostrophe.
std::string RenderCsv(const Report& report);

// A self-contained HTML page (inline style, inline SVG, no script, no external resource) with
// the figures, a chart of the trend and one of the distribution; every text is escaped.
std::string RenderHtml(const Report& report);

// Helpers shared by the renderers.
std::string_view GranularityName(Granularity por);  // "semana" or "mes"
using platform::text::EscapeHtml;                   // & < > " ' as character references
using reports::CsvCell;                             // one CSV cell, formulas defused

}  // namespace report
