// Field tables: how a record names its members for the JSON reader and writer, once.
//
// A record opts in by specialising Fields<T> with a tuple of Field values in member order:
//
//   template <> struct platform::json::Fields<Reply> {
//     static constexpr auto kList = std::tuple{
//         Field{"ok", &Reply::Ok},
//         Field{"id", &Reply::Id, Omit::kWhenEmpty}};
//   };
//
// The reader matches keys against the names (exactly first, then under simple case folding);
// the writer writes the members in this order. Names are ASCII, 1 to kMaxFieldNameBytes bytes
// (checked at compile time when a record is read).
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

namespace platform::json {

inline constexpr size_t kMaxFieldNameBytes = 64;

// Whether the writer leaves a member out when its value is empty: empty text, false, zero, or an
// absent optional. Reading ignores it.
enum class Omit { kNever, kWhenEmpty };

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  Omit omit = Omit::kNever;
};

template <class Record, class Member>
Field(const char*, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(const char*, Member Record::*, Omit) -> Field<Record, Member>;

// Specialised by each record type; the primary template is left undefined.
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::kList;
};

}  // namespace platform::json
