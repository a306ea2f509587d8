/*
 * Turns values into text in two forms: the plain one that actions print, and JSON whose strings
 * also escape quotes and HTML markup characters. Both switch on the value's kind and recurse into
 * lists and records, appending to a single string owned by the caller. Numbers and times go
 * through the same helpers in either form. There is no error result: a field that can't be read is
 * treated as nil.
 */
#include "platform/tmpl/print.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/text/ascii.h"

namespace platform::tmpl {
namespace {

// The longest int64_t, the minimum, takes 20 characters with its sign, so the buffer suffices and
// the error code needs no check.
void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Without a format, to_chars gives the shortest text that reads back as the same double: 0.1 stays
// "0.1", and 2.0 becomes "2", just like the int.
void AppendDouble(std::string& out, double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, TimePoint t) {
  // Floor rounds towards the past for times before the epoch too: half a second before it becomes
  // -1, where truncation would give 0.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out.append(buf, n);
}

// \uXXXX for a code unit below 0x10000.
void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out += text::kLowerHexDigits[(c >> 12) & 0xF];
  out += text::kLowerHexDigits[(c >> 8) & 0xF];
  out += text::kLowerHexDigits[(c >> 4) & 0xF];
  out += text::kLowerHexDigits[c & 0xF];
}

// Bytes for the fast path of AppendJsonStringContent. Those left out are not necessarily escaped:
// '#' and bytes from 0x80 up take the slow path and are mostly copied unchanged.
bool IsJsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == ';' || c == '(' ||
         c == ')' || c == '!' || c == '?';
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  AppendJsonStringContent(out, s);
  out += '"';
}

}  // namespace

void AppendJsonStringContent(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Copy the run of bytes that need no escape with one append.
    size_t run = i;
    while (run < s.size() && IsJsPlain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) return;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '=':
      case '+':
      case '/':
        AppendUnicodeEscape(out, c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script engines.
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // The loop's own ++i skips the third byte of the sequence E2 80 A8 or E2 80 A9.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Nil adds nothing, and strings are not quoted, even inside a list: 1, "a b" prints as [1 a b].
void AppendPrint(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kDouble:
      AppendDouble(out, v.AsDouble());
      return;
    case Value::Kind::kString:
      out += v.AsString();
      return;
    case Value::Kind::kTime:
      AppendTime(out, v.AsTime());
      return;
    case Value::Kind::kList: {
      out += '[';
      size_t n = v.ListSize();
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        AppendPrint(out, v.ListAt(i));
      }
      out += ']';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      // Maps print their keys, other records just the values in FieldNames order: {a:1 b:2}
      // against {1 2}.
      if (const ValueMap* map = v.AsMap()) {
        for (const auto& [key, value] : *map) {
          if (!first) out += ' ';
          first = false;
          out.append(key).append(":");
          AppendPrint(out, value);
        }
      } else {
        for (std::string_view name : v.FieldNames()) {
          if (!first) out += ' ';
          first = false;
          AppendPrint(out, v.Field(name).value_or(Value()));
        }
      }
      out += '}';
      return;
    }
  }
}

std::string Print(const Value& v) {
  std::string out;
  AppendPrint(out, v);
  return out;
}

void AppendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kDouble:
      // JSON has no infinity or NaN.
      if (std::isfinite(v.AsDouble())) {
        AppendDouble(out, v.AsDouble());
      } else {
        out += "null";
      }
      return;
    case Value::Kind::kString:
      AppendJsonString(out, v.AsString());
      return;
    case Value::Kind::kTime: {
      // JSON has no time type, so the printed form is written as a string.
      std::string text;
      AppendTime(text, v.AsTime());
      AppendJsonString(out, text);
      return;
    }
    case Value::Kind::kList: {
      out += '[';
      size_t n = v.ListSize();
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        AppendJson(out, v.ListAt(i));
      }
      out += ']';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      // Shared by both kinds of record, so that, unlike in AppendPrint, names are written for
      // either. Keys are escaped like string values.
      auto member = [&](std::string_view key, const Value& value) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        AppendJson(out, value);
      };
      if (const ValueMap* map = v.AsMap()) {
        for (const auto& [key, value] : *map) member(key, value);
      } else {
        for (std::string_view name : v.FieldNames()) member(name, v.Field(name).value_or(Value()));
      }
      out += '}';
      return;
    }
  }
}

}  // namespace platform::tmpl
