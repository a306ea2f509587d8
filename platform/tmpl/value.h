// The values that templates see: absent (nil), bool, int64, double, text, list, time point and
// record (anything with named fields). A Value is small and cheap to copy.
//
// A Value either owns its data (made from a std::string, a std::vector<Value> or a ValueMap) or
// refers to the caller's data (made by ValueOf from a C++ object, or Value::Ref for text). A
// referring value is valid only while that data lives; the usual case is an execution, during
// which the caller keeps the data record alive.
//
// C++ records expose their fields by specialising Fields<T> with a table of Field values, each
// name written once, in the order a whole record is printed or written as JSON (in scripts):
//
//   template <> struct platform::tmpl::Fields<Person> {
//     static constexpr auto kList = std::tuple{
//         Field{"Name", &Person::name},
//         Field{"Age", &Person::age}};
//   };
//
// A field that is computed rather than a member takes the other form: a Get function, and
// kNames for the order (without kNames the record prints as "{}"):
//
//   template <> struct platform::tmpl::Fields<Person> {
//     static constexpr std::string_view kNames[] = {"Name"};
//     static std::optional<Value> Get(const Person& p, std::string_view field) {
//       if (field == "Name") return ValueOf(p.FullName());
//       return std::nullopt;                            // no such field: an execution error
//     }
//   };
//
// Thread safety: a Value is immutable; copies may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace platform::tmpl {

class Value;
using TimePoint = std::chrono::system_clock::time_point;
using ValueMap = std::map<std::string, Value, std::less<>>;

// Specialise for a C++ record type; see the header comment.
template <class T>
struct Fields;

// One entry of a Fields<T>::kList table: the name templates use and the member it reads.
template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
Field(const char*, Member Record::*) -> Field<Record, Member>;

// How a list or a record is read without knowing its C++ type.
struct ListOps {
  size_t (*size)(const void* list);
  Value (*at)(const void* list, size_t i);
};
struct RecordOps {
  // nullopt: no field of that name.
  std::optional<Value> (*get)(const void* record, std::string_view field);
  // The field names in order (may be empty).
  std::span<const std::string_view> (*names)(const void* record);
};

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kDouble, kString, kList, kTime, kRecord };

  Value() = default;  // absent
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(long i) : kind_(Kind::kInt) { u_.i = static_cast<int64_t>(i); }
  Value(long long i) : kind_(Kind::kInt) { u_.i = static_cast<int64_t>(i); }
  Value(unsigned i) : Value(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : Value(static_cast<int64_t>(i)) {}
  Value(double d) : kind_(Kind::kDouble) { u_.d = d; }
  Value(TimePoint t) : kind_(Kind::kTime) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // Owned text.
  Value(std::string s);
  Value(const char* s) : Value(std::string(s)) {}
  // Owned list and map.
  Value(std::vector<Value> list);
  Value(ValueMap map);

  // Text that refers to the caller's characters.
  static Value Ref(std::string_view s) {
    Value v;
    v.kind_ = Kind::kString;
    v.ptr_ = s.data();
    v.u_.len = s.size();
    return v;
  }
  // A list or record that refers to the caller's object through `ops`.
  static Value ListView(const void* list, const ListOps* ops) {
    Value v;
    v.kind_ = Kind::kList;
    v.ptr_ = list;
    v.ops_ = ops;
    return v;
  }
  static Value RecordView(const void* record, const RecordOps* ops) {
    Value v;
    v.kind_ = Kind::kRecord;
    v.ptr_ = record;
    v.ops_ = ops;
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  // REQUIRES for each accessor: kind() is the matching kind.
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsDouble() const { return u_.d; }
  TimePoint AsTime() const {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(u_.i)));
  }
  std::string_view AsString() const { return {static_cast<const char*>(ptr_), u_.len}; }
  size_t ListSize() const { return list_ops()->size(ptr_); }
  Value ListAt(size_t i) const { return list_ops()->at(ptr_, i); }
  // REQUIRES: kind() == kRecord. nullopt when the record has no such field.
  std::optional<Value> Field(std::string_view name) const { return record_ops()->get(ptr_, name); }
  std::span<const std::string_view> FieldNames() const { return record_ops()->names(ptr_); }
  // The map when this is an owned ValueMap, else nullptr.
  const ValueMap* AsMap() const;

  // False for absent, false, 0, 0.0, "", an empty list and an empty map; true otherwise.
  bool Truth() const;

  // The kind's name for error texts ("string", "int", ...).
  std::string_view KindName() const;

 private:
  const ListOps* list_ops() const { return static_cast<const ListOps*>(ops_); }
  const RecordOps* record_ops() const { return static_cast<const RecordOps*>(ops_); }

  Kind kind_ = Kind::kNil;
  union {
    bool b;
    int64_t i;  // also the time point, in nanoseconds since the epoch
    double d;
    size_t len;
  } u_{.i = 0};
  const void* ptr_ = nullptr;         // text characters, list or record object
  const void* ops_ = nullptr;         // ListOps or RecordOps
  std::shared_ptr<const void> keep_;  // owner of *ptr_ when the value owns its data
};

// ValueOf(x): a Value for a C++ value, referring to it where it is text, a list or a record.
// Supported: Value, bool, integers, floating point, std::string, std::string_view, const char*,
// TimePoint, std::optional<T> (absent when empty), std::vector<T>, and types with Fields<T>.
template <class T>
Value ValueOf(const T& x);

namespace detail {

template <class T>
concept HasFieldList = requires {
  Fields<T>::kList;
};
template <class T>
concept HasFieldGetter = requires(const T& t, std::string_view n) {
  { Fields<T>::Get(t, n) } -> std::convertible_to<std::optional<Value>>;
};
template <class T>
concept HasFields = HasFieldList<T> || HasFieldGetter<T>;
template <class T>
concept HasFieldNames = requires {
  Fields<T>::kNames;
};

// A kList table read by name, and its names in order.
template <class T>
struct FieldList {
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(Fields<T>::kList)>>;
  static constexpr auto kNames = std::apply(
      [](const auto&... field) { return std::array<std::string_view, kCount>{field.name...}; },
      Fields<T>::kList);
  static std::optional<Value> Get(const T& record, std::string_view name) {
    std::optional<Value> found;
    std::apply(
        [&](const auto&... field) {
          (void)((field.name == name && (found = ValueOf(record.*field.member), true)) || ...);
        },
        Fields<T>::kList);
    return found;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct RecordOpsFor {
  static std::optional<Value> Get(const void* r, std::string_view n) {
    if constexpr (HasFieldList<T>) {
      return FieldList<T>::Get(*static_cast<const T*>(r), n);
    } else {
      return Fields<T>::Get(*static_cast<const T*>(r), n);
    }
  }
  static std::span<const std::string_view> Names(const void*) {
    if constexpr (HasFieldList<T>) {
      return std::span<const std::string_view>(FieldList<T>::kNames);
    } else if constexpr (HasFieldNames<T>) {
      return std::span<const std::string_view>(Fields<T>::kNames);
    } else {
      return {};
    }
  }
  static constexpr RecordOps kOps{&Get, &Names};
};

template <class V>
struct VectorOpsFor {
  static size_t Size(const void* l) { return static_cast<const V*>(l)->size(); }
  static Value At(const void* l, size_t i) { return ValueOf((*static_cast<const V*>(l))[i]); }
  static constexpr ListOps kOps{&Size, &At};
};

}  // namespace detail

template <class T>
Value ValueOf(const T& x) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return x;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(x);
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<long long>(x));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(x));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return Value::Ref(x);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return Value::Ref(std::string_view(x));
  } else if constexpr (std::is_same_v<D, TimePoint>) {
    return Value(x);
  } else if constexpr (detail::IsOptional<D>::value) {
    return x.has_value() ? ValueOf(*x) : Value();
  } else if constexpr (detail::IsVector<D>::value) {
    return Value::ListView(&x, &detail::VectorOpsFor<D>::kOps);
  } else if constexpr (detail::HasFields<D>) {
    return Value::RecordView(&x, &detail::RecordOpsFor<D>::kOps);
  } else {
    static_assert(sizeof(D) == 0, "no template Value for this type: specialise tmpl::Fields<T>");
  }
}

// Argument helpers for functions: the value of the expected kind, or an error naming the
// argument's position and what was given ("argument 1: expected int, got string").
Result<int64_t> IntArg(std::span<const Value> args, size_t i);
Result<std::string_view> StringArg(std::span<const Value> args, size_t i);

}  // namespace platform::tmpl
