#include "platform/tmpl/escape.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/text/ascii.h"
#include "platform/text/url.h"

namespace platform::tmpl {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (text::AsciiToLower(s[i]) != lower[i]) return false;
  }
  return true;
}

bool ContainsLower(std::string_view s, std::string_view lower) {
  if (lower.size() > s.size()) return false;
  for (size_t i = 0; i + lower.size() <= s.size(); ++i) {
    if (EqualsLower(s.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, TimePoint t) {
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

bool IsJsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == ';' || c == '(' ||
         c == ')' || c == '!' || c == '?';
}

// Appends s as the content of a JSON/script string: quotes, backslash, controls, the HTML
// specials and U+2028/U+2029 escaped.
void AppendJsStringContent(std::string& out, std::string_view s) {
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
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  AppendJsStringContent(out, s);
  out += '"';
}

}  // namespace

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

void HtmlEscape(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view ref;
    switch (s[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '\0':
        ref = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    out.append(s.data() + run, i - run);
    out.append(ref);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void HtmlUnquotedEscape(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kPlaceholder;
    return;
  }
  for (char c : s) {
    switch (c) {
      case ' ':
        out += "&#32;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\f':
        out += "&#12;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '=':
        out += "&#61;";
        break;
      case '`':
        out += "&#96;";
        break;
      default:
        HtmlEscape(out, std::string_view(&c, 1));
    }
  }
}

AttrKind ClassifyAttr(std::string_view name) {
  // Namespaced and data- attributes are classified by their local part, as browsers and
  // script libraries may read them as the plain attribute.
  for (std::string_view prefix : {"data-", "xmlns:", "xlink:"}) {
    if (name.size() > prefix.size() && EqualsLower(name.substr(0, prefix.size()), prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.size() >= 2 && text::AsciiToLower(name[0]) == 'o' && text::AsciiToLower(name[1]) == 'n')
    return AttrKind::kScript;
  if (EqualsLower(name, "style")) return AttrKind::kStyle;
  if (EqualsLower(name, "srcdoc")) return AttrKind::kHtml;
  static constexpr std::string_view kUrlAttrs[] = {
      "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
      "formaction", "href",    "icon",       "longdesc", "manifest", "poster",   "profile",
      "src",        "srcset",  "usemap",     "xmlns",    "ping",     "lowsrc",   "dynsrc"};
  for (std::string_view url : kUrlAttrs) {
    if (EqualsLower(name, url)) return AttrKind::kUrl;
  }
  if (ContainsLower(name, "url") || ContainsLower(name, "uri") || ContainsLower(name, "src")) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

void AttrNameFilter(std::string& out, std::string_view s) {
  bool ok = !s.empty() && ClassifyAttr(s) == AttrKind::kPlain;
  for (char c : s) ok = ok && (IsAlnum(c) || c == '-');
  if (ok) {
    for (char c : s) out += text::AsciiToLower(c);
  } else {
    out += kPlaceholder;
  }
}

void UrlFilter(std::string& out, std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = s.substr(0, colon);
    if (!EqualsLower(scheme, "http") && !EqualsLower(scheme, "https") &&
        !EqualsLower(scheme, "mailto")) {
      out += '#';
      out += kPlaceholder;
      return;
    }
  }
  out += s;
}

void UrlNormalize(std::string& out, std::string_view s) {
  static constexpr std::string_view kKept = "!#$&*+,/:;=?@[]%";
  text::AppendPercentEncoded(out, s, [](char c) {
    return text::IsUnreserved(c) || kKept.find(c) != std::string_view::npos;
  });
}

void UrlQueryEscape(std::string& out, std::string_view s) {
  text::AppendPercentEncoded(out, s, text::IsUnreserved);
}

void JsValueEscape(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      // Padded so that a sign or a word cannot join the script text around it
      // ("x-{{.}}" with -1 must not give "x--1").
      out += ' ';
      AppendJson(out, v);
      out += ' ';
      return;
    default:
      AppendJson(out, v);
  }
}

void JsStringEscape(std::string& out, std::string_view s) { AppendJsStringContent(out, s); }

void JsRegexpEscape(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";  // "//" would start a comment
    return;
  }
  static constexpr std::string_view kSpecial = ".*+?^$()[]{}|-";
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      AppendJsStringContent(out, std::string_view(&c, 1));
    }
  }
}

void CssEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || IsAlnum(static_cast<char>(c))) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    if (c >= 0x10) out += text::kLowerHexDigits[c >> 4];
    out += text::kLowerHexDigits[c & 0xF];
    // A hex escape runs on over hex digits and swallows one space: end it explicitly.
    if (i + 1 < s.size() && (text::HexDigitValue(s[i + 1]) >= 0 || s[i + 1] == ' ')) out += ' ';
  }
}

void CssValueFilter(std::string& out, std::string_view s) {
  static constexpr std::string_view kRefused = "\"'()/;@[\\]`{}<>&\n\r\f\t";
  bool ok = true;
  for (char c : s) {
    if (c == '\0' || kRefused.find(c) != std::string_view::npos) ok = false;
  }
  if (ok && (ContainsLower(s, "expression") || ContainsLower(s, "mozbinding"))) ok = false;
  if (ok) {
    out += s;
  } else {
    out += kPlaceholder;
  }
}

}  // namespace platform::tmpl
