// Pieces of the Prometheus text exposition format, version 0.0.4: names, escaping and numbers.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::metrics {

// The Content-Type of an exposition.
inline constexpr std::string_view kTextFormatContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved for Prometheus itself).
bool IsValidLabelName(std::string_view name);

// Help text with "\" and line feeds escaped as "\\" and "\n".
void AppendEscapedHelp(std::string& out, std::string_view help);
// A label value with "\", '"' and line feeds escaped as "\\", "\"" and "\n".
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// Both replace each byte that is not part of valid UTF-8 with U+FFFD: the format is UTF-8.

// A sample value: the shortest text that reads back as `v`; "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, uint64_t v);

}  // namespace platform::metrics
