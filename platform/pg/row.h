// One result row, owning the result it came from: it stays valid after its connection went back
// to the pool. Values are read from the server's text output.
//
// Every getter fails for a column index out of range and for a value that does not have the
// requested type; the non-optional getters also fail for NULL ("column N is NULL"). A record is
// best read by the names of its columns (Scan with a table of Column), so that it does not
// depend on the order in which the statement lists them.
//
// Thread safety: a Row is immutable; concurrent reads are safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.h"

struct pg_result;

namespace platform::pg {

// One column of a record read by name: `name` as the statement's result calls it (the column,
// or the alias after AS), `member` the field that receives it. Fields of type std::string,
// int64_t, bool and std::chrono::system_clock::time_point refuse NULL; their std::optional forms
// take it as nullopt.
template <class Record, class T>
struct Column {
  std::string_view name;
  T Record::*member;
};

// Spelled out for clang 16, which does not deduce an aggregate's arguments by itself.
template <class Record, class T>
Column(const char*, T Record::*) -> Column<Record, T>;

class Row {
 public:
  // Takes the result; `row` indexes into it. REQUIRES: 0 <= row < number of rows.
  Row(std::shared_ptr<const pg_result> result, int row);

  int columns() const;
  // The index of the column called `name`, or "no column \"name\"".
  Result<int> Index(std::string_view name) const;

  // Reads every column of `columns` (a std::tuple of Column) by its name into its field of
  // `out`, in the tuple's order; the first failure, prefixed with the column's name, stops it.
  template <class Record, class... Columns>
  Status Scan(Record& out, const std::tuple<Columns...>& columns) const {
    Status status;
    std::apply(
        [&](const auto&... column) {
          ((status = status ? ScanNamed(column.name, out.*(column.member)) : status), ...);
        },
        columns);
    return status;
  }

  // Any column as its text (uuid in its canonical lower-case form).
  Result<std::string> Text(int col) const;
  Result<std::optional<std::string>> OptText(int col) const;
  // Integer columns (int2, int4, int8) as 64-bit integers.
  Result<int64_t> Int(int col) const;
  Result<std::optional<int64_t>> OptInt(int col) const;
  // Columns [first, first + N) as integers; the first failure stops it.
  template <size_t N>
  Result<std::array<int64_t, N>> Ints(int first) const {
    std::array<int64_t, N> values{};
    for (size_t i = 0; i < N; ++i) {
      auto value = Int(first + static_cast<int>(i));
      if (!value) return std::unexpected(value.error());
      values[i] = *value;
    }
    return values;
  }
  Result<bool> Bool(int col) const;
  // timestamptz (or timestamp, read as UTC) as an instant. The instant has no zone; printing it
  // is up to the caller, which shows it in the process's local time zone.
  Result<std::chrono::system_clock::time_point> Time(int col) const;
  Result<std::optional<std::chrono::system_clock::time_point>> OptTime(int col) const;

 private:
  template <class T>
  Status ScanNamed(std::string_view name, T& field) const {
    auto col = Index(name);
    if (!col) return std::unexpected(col.error());
    auto value = Get(*col, static_cast<T*>(nullptr));
    if (!value) return std::unexpected(value.error().Wrap(std::string(name)));
    field = std::move(*value);
    return {};
  }
  // The getter of each field type Scan accepts.
  Result<std::string> Get(int col, std::string*) const { return Text(col); }
  Result<std::optional<std::string>> Get(int col, std::optional<std::string>*) const {
    return OptText(col);
  }
  Result<int64_t> Get(int col, int64_t*) const { return Int(col); }
  Result<std::optional<int64_t>> Get(int col, std::optional<int64_t>*) const { return OptInt(col); }
  Result<bool> Get(int col, bool*) const { return Bool(col); }
  Result<std::chrono::system_clock::time_point> Get(int col,
                                                    std::chrono::system_clock::time_point*) const {
    return Time(col);
  }
  Result<std::optional<std::chrono::system_clock::time_point>> Get(
      int col, std::optional<std::chrono::system_clock::time_point>*) const {
    return OptTime(col);
  }

  Result<std::optional<std::string_view>> Raw(int col) const;
  std::shared_ptr<const pg_result> result_;
  int row_;
};

// Parses PostgreSQL's ISO output of timestamptz ("2024-05-06 07:08:09.123456+02", offsets with
// minutes and seconds). Instants that the system clock cannot hold (before 1678 or after 2262
// with nanosecond clocks) fail with "timestamp out of range".
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace platform::pg
