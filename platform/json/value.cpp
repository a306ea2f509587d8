/*
 * Turns JSON text into a Value tree by letting Boost.JSON parse the whole text, then copying its
 * result node by node, so no Boost type reaches callers. A failure at any step becomes a message
 * with the line and column where parsing stopped. Boost.JSON itself is compiled here through
 * src.hpp, which must be included in just one source file of a program.
 */
#include "platform/json/value.h"

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value.hpp>

namespace platform::json {
namespace {

Value Convert(const boost::json::value& in) {
  Value out;
  switch (in.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      out.kind = Value::Kind::kBool;
      out.boolean = in.get_bool();
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out.kind = Value::Kind::kNumber;
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      out.number = in.to_number<double>();
      break;
    case boost::json::kind::string:
      out.kind = Value::Kind::kString;
      out.string = std::string(in.get_string());
      break;
    case boost::json::kind::array:
      out.kind = Value::Kind::kArray;
      for (const auto& item : in.get_array()) out.items.push_back(Convert(item));
      break;
    case boost::json::kind::object:
      out.kind = Value::Kind::kObject;
      for (const auto& member : in.get_object()) {
        out.members.emplace_back(std::string(member.key()), Convert(member.value()));
      }
      break;
  }
  return out;
}

// 1-based line and column of byte `offset` in `text`.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Value::~Value() = default;

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Result<Value> ParseValue(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  size_t used = parser.write_some(text.data(), text.size(), ec);
  // write_some stops without an error once the value is complete; "{} x" leaves used at 3 and is
  // reported at column 4.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  // Only finish tells the parser that no more input follows: it completes a bare "12" and rejects
  // a cut-off "[1,", reported at column 4.
  if (!ec) parser.finish(ec);
  if (ec) return Fail(Position(text, used) + ": " + ec.message());
  return Convert(parser.release());
}

}  // namespace platform::json
