// One result row, owning the result it came from: it stays valid after its connection went back
// to the pool. Values are read from the server's text output.
//
// Every getter fails for a column index out of range and for a value that does not have the
// requested type; the non-optional getters also fail for NULL ("column N is NULL").
//
// Thread safety: a Row is immutable; concurrent reads are safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"

struct pg_result;

namespace platform::pg {

class Row {
 public:
  // Takes the result; `row` indexes into it. REQUIRES: 0 <= row < number of rows.
  Row(std::shared_ptr<const pg_result> result, int row);

  int columns() const;

  // Any column as its text (uuid in its canonical lower-case form).
  Result<std::string> Text(int col) const;
  Result<std::optional<std::string>> OptText(int col) const;
  // Integer columns (int2, int4, int8) as 64-bit integers.
  Result<int64_t> Int(int col) const;
  Result<std::optional<int64_t>> OptInt(int col) const;
  Result<bool> Bool(int col) const;
  // timestamptz (or timestamp, read as UTC) as an instant. The instant has no zone; printing it
  // is up to the caller, which shows it in the process's local time zone.
  Result<std::chrono::system_clock::time_point> Time(int col) const;
  Result<std::optional<std::chrono::system_clock::time_point>> OptTime(int col) const;

 private:
  Result<std::optional<std::string_view>> Raw(int col) const;
  std::shared_ptr<const pg_result> result_;
  int row_;
};

// Parses PostgreSQL's ISO output of timestamptz ("2024-05-06 07:08:09.123456+02", offsets with
// minutes and seconds). Instants that the system clock cannot hold (before 1678 or after 2262
// with nanosecond clocks) fail with "timestamp out of range".
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace platform::pg
