/*
 * Supplies the functions that templates call by name, each taking its operands as a span of values
 * and returning a value or an error. The comparisons are layered: Compare orders two operands,
 * Equal adds nil and booleans, and the named comparisons only interpret the result. print and the
 * html, js and urlquery escapers build their text with AppendSprint, so they join operands alike.
 * MakeBuiltins ties names to bodies, and Builtins hands out that one table.
 */
#include <cmath>
#include <ctime>

#include "platform/text/ascii.h"
#include "platform/tmpl/escape.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/print.h"

namespace platform::tmpl::detail {
namespace {

using Args = std::span<const Value>;

bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kDouble;
}
// REQUIRES: IsNumber(v), because whatever is not an int is read as a double.
double AsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsDouble();
}

Error Incompatible(const Value& a, const Value& b) {
  return Error("incompatible types for comparison: " + std::string(a.KindName()) + " and " +
               std::string(b.KindName()));
}

// -1, 0, 1; or an error for kinds without an order.
Result<int> Compare(const Value& a, const Value& b) {
  // Two ints are compared as ints because a double cannot tell large neighbours apart:
  // 9007199254740993 and 9007199254740992 would convert to the same value.
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  }
  if (IsNumber(a) && IsNumber(b)) {
    double x = AsNumber(a), y = AsNumber(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Tested only after the numeric case, so that an int and a double, which differ in kind, can
  // still be compared.
  if (a.kind() != b.kind()) return Fail(Incompatible(a, b));
  switch (a.kind()) {
    case Value::Kind::kString: {
      // Strings are ordered byte by byte, without regard to locale or case, so "Z" sorts before
      // "a".
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Value::Kind::kTime:
      return a.AsTime() < b.AsTime() ? -1 : a.AsTime() > b.AsTime() ? 1 : 0;
    default:
      return Fail("invalid type for comparison: " + std::string(a.KindName()));
  }
}

// Nil equals only nil, and comparing it with another kind gives false rather than an error.
// Booleans are settled here because Compare has no order for them; two lists or two records still
// end in its error.
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) {
    return a.AsBool() == b.AsBool();
  }
  auto c = Compare(a, b);
  if (!c) return Fail(c.error());
  return *c == 0;
}

// True when the first operand equals at least one of the others: 1 against 2 and 1 gives true. The
// scan stops at the first match, so an incompatible operand fails the call only if it comes before
// that match.
Result<Value> Eq(Args args) {
  if (args.size() < 2) return Fail("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    auto eq = Equal(args[0], args[i]);
    if (!eq) return Fail(eq.error());
    if (*eq) return Value(true);
  }
  return Value(false);
}

Result<Value> Ne(Args args) {
  auto eq = Equal(args[0], args[1]);
  if (!eq) return Fail(eq.error());
  return Value(!*eq);
}

// Builds a comparison from a predicate on Compare's -1, 0 or 1; "le", for instance, accepts -1 and
// 0. Equal is bypassed, so nil and booleans are errors here although eq accepts them.
template <class Pred>
Function Ordered(Pred pred) {
  return [pred](Args args) -> Result<Value> {
    auto c = Compare(args[0], args[1]);
    if (!c) return Fail(c.error());
    return Value(pred(*c));
  };
}

Result<Value> Not(Args args) { return Value(!args[0].Truth()); }

Result<Value> Len(Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kString:
      // The length is in bytes, not characters: "é" in UTF-8 counts as 2.
      return Value(static_cast<int64_t>(v.AsString().size()));
    case Value::Kind::kList:
      return Value(static_cast<int64_t>(v.ListSize()));
    case Value::Kind::kRecord:
      // A record that is not backed by a map has no size to report and falls through to the error.
      if (const ValueMap* map = v.AsMap()) return Value(static_cast<int64_t>(map->size()));
      [[fallthrough]];
    default:
      return Fail("len of " + std::string(v.KindName()));
  }
}

// Applies the keys from left to right, each to the result of the one before: a list, 2 and "name"
// give the field "name" of the list's third element. With no keys the operand itself is returned.
Result<Value> Index(Args args) {
  if (args.empty()) return Fail("index of nothing");
  Value v = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    if (v.kind() == Value::Kind::kList) {
      if (key.kind() != Value::Kind::kInt)
        return Fail("cannot index list with " + std::string(key.KindName()));
      // The sign is tested first, because a negative index cast to unsigned would turn into a huge
      // one.
      if (key.AsInt() < 0 || static_cast<uint64_t>(key.AsInt()) >= v.ListSize()) {
        return Fail("index out of range: " + std::to_string(key.AsInt()));
      }
      v = v.ListAt(static_cast<size_t>(key.AsInt()));
    } else if (v.kind() == Value::Kind::kRecord) {
      if (key.kind() != Value::Kind::kString)
        return Fail("cannot index record with " + std::string(key.KindName()));
      auto field = v.Field(key.AsString());
      if (!field) return Fail("no field \"" + std::string(key.AsString()) + "\"");
      v = *field;
    } else if (v.IsNil()) {
      return Fail("index of absent value");
    } else {
      return Fail("cannot index " + std::string(v.KindName()));
    }
  }
  return v;
}

// Operands joined by a space where neither side is text.
void AppendSprint(std::string& out, Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // One string neighbour is enough to suppress the space: 1, 2, "a", 3 prints as "1 2a3".
    if (i > 0 && args[i - 1].kind() != Value::Kind::kString &&
        args[i].kind() != Value::Kind::kString) {
      out += ' ';
    }
    AppendPrint(out, args[i]);
  }
}

Result<Value> PrintFn(Args args) {
  std::string out;
  AppendSprint(out, args);
  return Value(std::move(out));
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control-character test below,
  // so UTF-8 text is copied intact. A control byte such as 0x1B becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += text::kLowerHexDigits[c >> 4];
          out += text::kLowerHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Result<Value> Printf(Args args) {
  auto format = StringArg(args, 0);
  if (!format) return Fail(format.error().Wrap("printf"));
  std::string out;
  // Operand 0 is the format itself, so the values start at 1.
  size_t next = 1;
  std::string_view f = *format;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // Steps onto the verb, which is the single byte after "%". Flags, widths and precisions are
    // not parsed, so "%5d" is rejected with "5" as an unknown verb.
    if (++i == f.size()) return Fail("printf: format ends with %");
    char verb = f[i];
    // "%%" is handled before the operand check because it consumes no operand.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) return Fail(std::string("printf: missing argument for %") + verb);
    const Value& arg = args[next++];
    switch (verb) {
      case 'd':
        if (arg.kind() != Value::Kind::kInt) {
          return Fail("printf: %d needs an int, got " + std::string(arg.KindName()));
        }
        AppendPrint(out, arg);
        break;
      case 's':
      case 'v':
        AppendPrint(out, arg);
        break;
      case 'q':
        AppendQuoted(out, Print(arg));
        break;
      default:
        return Fail(std::string("printf: unknown verb %") + verb);
    }
  }
  // Surplus operands are an error just as missing ones are, so the format and its operands must
  // match exactly.
  if (next != args.size()) return Fail("printf: too many arguments");
  return Value(std::move(out));
}

Result<Value> FormatTime(Args args) {
  if (args[0].kind() != Value::Kind::kTime) {
    return Fail("formatTime: argument 1: expected time, got " + std::string(args[0].KindName()));
  }
  auto layout = StringArg(args, 1);
  if (!layout) return Fail(layout.error().Wrap("formatTime"));
  // Flooring picks the second that contains the instant, before 1970 too: half a second before the
  // epoch belongs to second -1, not 0. The result is then shown in the process's local time zone,
  // unlike the UTC text of AppendUtcMicros.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(args[0].AsTime()));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out(layout->size() * 4 + 64, '\0');
  // strftime needs a NUL-terminated format, which a view does not promise, hence the copy.
  std::string fmt(*layout);
  size_t n = fmt.empty() ? 0 : std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
  out.resize(n);
  return Value(std::move(out));
}

// The escaping function is a template argument, so each one yields a plain function that fits the
// table. Operands are joined first and escaped as one text.
template <void (*Escape)(std::string&, std::string_view)>
Result<Value> Escaper(Args args) {
  std::string text;
  AppendSprint(text, args);
  std::string out;
  Escape(out, text);
  return Value(std::move(out));
}

// and/or are evaluated by the executor; these bodies serve direct calls only.
Result<Value> And(Args args) {
  for (const Value& v : args) {
    if (!v.Truth()) return v;
  }
  return args.back();
}
Result<Value> Or(Args args) {
  for (const Value& v : args) {
    if (v.Truth()) return v;
  }
  return args.back();
}

// The number beside a body is its operand count. Bodies with a fixed count index `args` without
// checking its size, so the number must cover what they read; Eq and Index, being variadic, check
// for themselves.
FuncMap MakeBuiltins() {
  FuncMap m;
  m["and"] = {And, Func::kVariadic};
  m["or"] = {Or, Func::kVariadic};
  m["not"] = {Not, 1};
  m["eq"] = {Eq, Func::kVariadic};
  m["ne"] = {Ne, 2};
  m["lt"] = {Ordered([](int c) { return c < 0; }), 2};
  m["le"] = {Ordered([](int c) { return c <= 0; }), 2};
  m["gt"] = {Ordered([](int c) { return c > 0; }), 2};
  m["ge"] = {Ordered([](int c) { return c >= 0; }), 2};
  m["len"] = {Len, 1};
  m["index"] = {Index, Func::kVariadic};
  m["print"] = {PrintFn, Func::kVariadic};
  m["printf"] = {Printf, Func::kVariadic};
  m["formatTime"] = {FormatTime, 2};
  m["html"] = {Escaper<&HtmlEscape>, Func::kVariadic};
  m["js"] = {Escaper<&JsStringEscape>, Func::kVariadic};
  m["urlquery"] = {Escaper<&UrlQueryEscape>, Func::kVariadic};
  return m;
}

}  // namespace

const FuncMap& Builtins() {
  // A function-local static is built once, on the first call, even when threads race for it; the
  // reference stays valid afterwards.
  static const FuncMap builtins = MakeBuiltins();
  return builtins;
}

}  // namespace platform::tmpl::detail
