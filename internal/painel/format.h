// Numbers and dates as Brazilian readers write them: "1.234", "45,2 %", "05/03/2024".
//
// Thread safety: pure functions (FormatMomento reads the process's time zone).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace painel {

std::string FormatInteiro(int64_t n);                         // 1234567 -> "1.234.567", -5 -> "-5"
std::string FormatDecimo(int64_t tenths);                     // 452 -> "45,2", -5 -> "-0,5"
std::string FormatPercentual(std::optional<int64_t> tenths);  // "45,2 %", or "—"
std::string FormatNps(std::optional<int64_t> nps);            // "-12", "45", or "—"
std::string FormatData(std::string_view iso_date);            // "2024-03-05" -> "05/03/2024"
// The instant in the process's local time: "05/03/2024 14:32".
std::string FormatMomento(std::chrono::system_clock::time_point t);

}  // namespace painel
