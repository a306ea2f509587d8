/*
 * Writes numbers, percentages and dates as text for Brazilian readers. The percentage builds on
 * the decimal, which builds on the grouped integer, so a change to the grouping reaches all three.
 * Missing values become a dash, and decimals come in as whole tenths, which avoids floating-point
 * rounding.
 */
#include "internal/painel/format.h"

#include <ctime>

namespace painel {

std::string FormatInteiro(int64_t n) {
  const bool negative = n < 0;
  // Negated as unsigned because the lowest int64_t has no positive counterpart.
  std::string digits =
      std::to_string(negative ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes where the digits left are a multiple of three: "1234567" gets one before the 2
    // and one before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string FormatDecimo(int64_t tenths) {
  // The sign is kept apart, since -5 / 10 is 0 and "-0,5" would lose its minus.
  const bool negative = tenths < 0;
  const uint64_t magnitude = negative ? -static_cast<uint64_t>(tenths) : tenths;
  std::string out =
      FormatInteiro(static_cast<int64_t>(magnitude / 10)) + "," + std::to_string(magnitude % 10);
  return negative ? "-" + out : out;
}

std::string FormatPercentual(std::optional<int64_t> tenths) {
  return tenths ? FormatDecimo(*tenths) + " %" : "—";
}

std::string FormatNps(std::optional<int64_t> nps) { return nps ? std::to_string(*nps) : "—"; }

std::string FormatData(std::string_view iso_date) {
  // Text of another length is returned as it came; the digits themselves are not checked.
  if (iso_date.size() != 10) return std::string(iso_date);
  return std::string(iso_date.substr(8, 2)) + "/" + std::string(iso_date.substr(5, 2)) + "/" +
         std::string(iso_date.substr(0, 4));
}

std::string FormatMomento(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return text;
}

}  // namespace painel
