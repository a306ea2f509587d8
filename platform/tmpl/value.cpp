/*
 * Builds values that own their string, list or map, and answers questions about a value's kind.
 * Each owning constructor moves its argument into a shared object, points ptr_ at it and leaves
 * keep_ to hold it alive; lists and maps also get a table of functions for reading them. The
 * address of the map table marks a record as map-backed, which AsMap and Truth rely on.
 */
#include "platform/tmpl/value.h"

#include <string>

namespace platform::tmpl {
namespace {

struct OwnedList {
  static size_t Size(const void* l) { return static_cast<const std::vector<Value>*>(l)->size(); }
  // Does no range check; `i` must be below Size.
  static Value At(const void* l, size_t i) {
    return (*static_cast<const std::vector<Value>*>(l))[i];
  }
  static constexpr ListOps kOps{&Size, &At};
};

struct OwnedMap {
  static std::optional<Value> Get(const void* m, std::string_view name) {
    const auto& map = *static_cast<const ValueMap*>(m);
    auto it = map.find(name);
    // A missing key reads as absent, as optional fields do.
    return it == map.end() ? Value() : it->second;
  }
  static std::span<const std::string_view> Names(const void*) { return {}; }
  static constexpr RecordOps kOps{&Get, &Names};
};

}  // namespace

Value::Value(std::string s) : kind_(Kind::kString) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  // Taken from the shared string, not from `s`: a short string may store its characters inside the
  // object, so moving it changes their address.
  ptr_ = owned->data();
  u_.len = owned->size();
  keep_ = std::move(owned);
}

Value::Value(std::vector<Value> list) : kind_(Kind::kList) {
  auto owned = std::make_shared<const std::vector<Value>>(std::move(list));
  ptr_ = owned.get();
  ops_ = &OwnedList::kOps;
  keep_ = std::move(owned);
}

Value::Value(ValueMap map) : kind_(Kind::kRecord) {
  auto owned = std::make_shared<const ValueMap>(std::move(map));
  ptr_ = owned.get();
  ops_ = &OwnedMap::kOps;
  keep_ = std::move(owned);
}

// Other records share kRecord but keep something else behind ptr_; comparing the table is what
// makes the cast valid.
const ValueMap* Value::AsMap() const {
  return kind_ == Kind::kRecord && ops_ == &OwnedMap::kOps ? static_cast<const ValueMap*>(ptr_)
                                                           : nullptr;
}

// Strings count by length alone, so "0" and "false" are true. A NaN is true too, since it differs
// from 0.
bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return u_.b;
    case Kind::kInt:
      return u_.i != 0;
    case Kind::kDouble:
      return u_.d != 0;
    case Kind::kString:
      return u_.len != 0;
    case Kind::kList:
      return ListSize() != 0;
    case Kind::kTime:
      return true;
    case Kind::kRecord:
      if (ops_ == &OwnedMap::kOps) return !static_cast<const ValueMap*>(ptr_)->empty();
      return true;
  }
  return false;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kTime:
      return "time";
    case Kind::kRecord:
      return "record";
  }
  return "?";
}

namespace {
// `i` counts from zero, the message from one: i = 1 with a string where an int is wanted gives
// "argument 2: expected int, got string". A null `got` means the argument is absent.
Error ArgError(size_t i, std::string_view want, const Value* got) {
  std::string text = "argument " + std::to_string(i + 1) + ": expected " + std::string(want);
  text += got ? ", got " + std::string(got->KindName()) : ", got nothing";
  return Error(std::move(text));
}
}  // namespace

// Converts nothing, so a double such as 3.0 is refused. The count is checked first, which keeps
// args[i] in range.
Result<int64_t> IntArg(std::span<const Value> args, size_t i) {
  if (i >= args.size()) return Fail(ArgError(i, "int", nullptr));
  if (args[i].kind() != Value::Kind::kInt) return Fail(ArgError(i, "int", &args[i]));
  return args[i].AsInt();
}

// The result is a view, not a copy, so the argument's characters must outlive its use.
Result<std::string_view> StringArg(std::span<const Value> args, size_t i) {
  if (i >= args.size()) return Fail(ArgError(i, "string", nullptr));
  if (args[i].kind() != Value::Kind::kString) return Fail(ArgError(i, "string", &args[i]));
  return args[i].AsString();
}

}  // namespace platform::tmpl
