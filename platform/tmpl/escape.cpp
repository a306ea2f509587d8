/*
 * Appends to `out` the form a value takes in one kind of place: HTML, an attribute name, a URL,
 * script or a style sheet. Escapers rewrite single bytes and keep the content, while
 * AttrNameFilter, UrlFilter and CssValueFilter accept a value or put kPlaceholder in its stead.
 * ClassifyAttr decides from an attribute's name what its value means, and AttrNameFilter relies on
 * it to refuse names that carry more than plain text. UrlFilter judges only the scheme and leaves
 * percent-encoding to UrlNormalize and UrlQueryEscape.
 */
#include "platform/tmpl/escape.h"

#include "platform/text/ascii.h"
#include "platform/text/url.h"

namespace platform::tmpl {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// REQUIRES: `lower` is already lower case, since only `s` is folded.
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

}  // namespace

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
        // Continues the outer loop, so ordinary bytes pile up in the run. For "a<b" the run "a" is
        // flushed at "<", then the reference is added, and "b" follows after the loop.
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
        // Everything else gets HtmlEscape's treatment one byte at a time, so quotes, markup
        // characters and NUL come out the same in both functions. "a b" becomes "a&#32;b".
        HtmlEscape(out, std::string_view(&c, 1));
    }
  }
}

AttrKind ClassifyAttr(std::string_view name) {
  // Namespaced and data- attributes are classified by their local part, as browsers and
  // script libraries may read them as the plain attribute.
  for (std::string_view prefix : {"data-", "xmlns:", "xlink:"}) {
    // At most one prefix is removed, and only when something follows it: "data-href" is judged as
    // "href", while a bare "data-" stays whole.
    if (name.size() > prefix.size() && EqualsLower(name.substr(0, prefix.size()), prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  // Any name that begins with "on" counts as an event handler, so handlers need no list that could
  // fall behind.
  if (name.size() >= 2 && text::AsciiToLower(name[0]) == 'o' && text::AsciiToLower(name[1]) == 'n')
    return AttrKind::kScript;
  if (EqualsLower(name, "style")) return AttrKind::kStyle;
  // This exact test has to come before the substring search below, where "srcdoc" would match
  // "src" and be taken for a URL.
  if (EqualsLower(name, "srcdoc")) return AttrKind::kHtml;
  static constexpr std::string_view kUrlAttrs[] = {
      "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
      "formaction", "href",    "icon",       "longdesc", "manifest", "poster",   "profile",
      "src",        "srcset",  "usemap",     "xmlns",    "ping",     "lowsrc",   "dynsrc"};
  for (std::string_view url : kUrlAttrs) {
    if (EqualsLower(name, url)) return AttrKind::kUrl;
  }
  // Catches custom names that suggest a URL, such as "data-imgsrc" or "thumbUrl".
  if (ContainsLower(name, "url") || ContainsLower(name, "uri") || ContainsLower(name, "src")) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

void AttrNameFilter(std::string& out, std::string_view s) {
  // One bad character rejects the whole name, as does an empty one; nothing is partly kept.
  // "Title" comes out as "title", but "onclick" becomes the placeholder.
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
  // A colon after a slash belongs to a path, so "/a:b" has no scheme and passes. "javascript:x"
  // has one that is not on the list and becomes "#ZgotmplZ".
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
  // Keeping "%" leaves existing escapes alone: "a%20b c" gives "a%20b%20c". Quotes and parentheses
  // are absent from the set, so they are encoded and cannot close a quoted attribute or a url().
  static constexpr std::string_view kKept = "!#$&*+,/:;=?@[]%";
  text::AppendPercentEncoded(out, s, [](char c) {
    return text::IsUnreserved(c) || kKept.find(c) != std::string_view::npos;
  });
}

void UrlQueryEscape(std::string& out, std::string_view s) {
  // Here "%" is encoded too, so a second pass changes the text again: "&" becomes "%26", then
  // "%2526".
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

void JsStringEscape(std::string& out, std::string_view s) { AppendJsonStringContent(out, s); }

void JsRegexpEscape(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";  // "//" would start a comment
    return;
  }
  // These have a meaning in a pattern and get a backslash to match literally: "a.b" becomes
  // "a\.b".
  static constexpr std::string_view kSpecial = ".*+?^$()[]{}|-";
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      AppendJsonStringContent(out, std::string_view(&c, 1));
    }
  }
}

void CssEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are copied so that multi-byte UTF-8 characters stay whole.
    if (c >= 0x80 || IsAlnum(static_cast<char>(c))) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    // The leading zero is dropped: a newline becomes \a, and "<" becomes \3c.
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
    // NUL needs its own test because kRefused is built from a C string literal and would end at a
    // NUL.
    if (c == '\0' || kRefused.find(c) != std::string_view::npos) ok = false;
  }
  // A backslash has already been refused, so these words cannot arrive spelled with CSS escapes.
  // "10px" passes unchanged, while "url(x)" has failed on its parenthesis.
  if (ok && (ContainsLower(s, "expression") || ContainsLower(s, "mozbinding"))) ok = false;
  if (ok) {
    out += s;
  } else {
    out += kPlaceholder;
  }
}

}  // namespace platform::tmpl
