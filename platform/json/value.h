// A JSON document as a plain tree, for small files read once (configuration), where the record
// reader of reader.h does not fit: nested arrays and objects of any shape.
//
// Thread safety: a Value is a plain value; ParseValue is pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> items;                            // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject, in document order

  // The destructor is defined in value.cpp, where Value is complete: the members' types name
  // Value itself, and clang 16 with libstdc++ 12 refuses to define it inside the class.
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  ~Value();
};

// "null", "boolean", "number", "string", "array", "object".
const char* KindName(Value::Kind kind);

// Parses one JSON text (RFC 8259; white space around it allowed, nothing else after it). Fails
// with "line L, column C: <reason>".
Result<Value> ParseValue(std::string_view text);

}  // namespace platform::json
