#include "platform/tmpl/html_context.h"

#include <optional>

#include "platform/text/ascii.h"

namespace platform::tmpl::detail {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameChar(char c) {
  return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '"' && c != '\'';
}
bool IsJsWordChar(char c) {
  return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool StartsWithLower(std::string_view s, size_t i, std::string_view lower) {
  if (s.size() - i < lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    if (text::AsciiToLower(s[i + k]) != lower[k]) return false;
  }
  return true;
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    case Element::kNone:
      break;
  }
  return "";
}

Element ClassifyElement(std::string_view name) {
  for (Element e : {Element::kScript, Element::kStyle, Element::kTextarea, Element::kTitle}) {
    std::string_view n = ElementName(e);
    if (name.size() == n.size() && StartsWithLower(name, 0, n)) return e;
  }
  return Element::kNone;
}

// Where the end tag of `e` starts in s ("</script" followed by space, '/', '>' or the end).
size_t FindEndTag(std::string_view s, Element e) {
  std::string_view name = ElementName(e);
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (!StartsWithLower(s, i + 2, name)) continue;
    size_t after = i + 2 + name.size();
    if (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

// Decodes the character references that can change how an attribute value's content is read
// (quotes, angle brackets, ampersand, numeric references); others stay as written.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    long code = -1;
    if (ref == "quot") code = '"';
    if (ref == "apos") code = '\'';
    if (ref == "amp") code = '&';
    if (ref == "lt") code = '<';
    if (ref == "gt") code = '>';
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0') code = v;
    }
    if (code < 0 || code > 0x7F) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(code);
    i = semi;
  }
  return out;
}

bool IsRegexpPrecedingKeyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "break",  "case",  "continue", "delete", "do",   "else",  "finally", "in", "instanceof",
      "return", "throw", "try",      "typeof", "void", "yield", "await",   "new"};
  for (std::string_view k : kWords) {
    if (word == k) return true;
  }
  return false;
}

Context AfterUrlText(Context c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (!s.empty() && c.url == UrlPart::kNone) {
    c.url = UrlPart::kPreQuery;
  }
  return c;
}

// Moves c across s, where c is a state inside script, style, a URL or an attribute value.
Result<Context> TransitionInner(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.state) {
      case State::kAttr:
      case State::kRcdata:
        return c;
      case State::kUrl:
        return AfterUrlText(c, s.substr(i));
      case State::kJs:
        if (IsSpace(ch)) {
          ++i;
        } else if (ch == '"') {
          c.state = State::kJsDqStr, ++i;
        } else if (ch == '\'') {
          c.state = State::kJsSqStr, ++i;
        } else if (ch == '`') {
          c.state = State::kJsTmplLit, ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::kJsLineCmt, i += 2;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::kJsBlockCmt, i += 2;
        } else if (ch == '/') {
          if (c.js == JsCtx::kRegexp) {
            c.state = State::kJsRegexp;
          } else if (c.js == JsCtx::kDivOp) {
            c.js = JsCtx::kRegexp;
          } else {
            return Fail("'/' could start a division or regexp: " + std::string(s.substr(i, 32)));
          }
          ++i;
        } else if (IsJsWordChar(ch)) {
          size_t end = i;
          while (end < s.size() && IsJsWordChar(s[end])) ++end;
          c.js = IsRegexpPrecedingKeyword(s.substr(i, end - i)) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = end;
        } else if (ch == ')' || ch == ']') {
          c.js = JsCtx::kDivOp, ++i;
        } else if ((ch == '+' || ch == '-') && i + 1 < s.size() && s[i + 1] == ch) {
          c.js = JsCtx::kDivOp, i += 2;  // x++ / 2
        } else {
          c.js = JsCtx::kRegexp, ++i;  // after an operator or punctuation, a value starts
        }
        break;
      case State::kJsDqStr:
      case State::kJsSqStr:
      case State::kJsTmplLit: {
        char quote = c.state == State::kJsDqStr ? '"' : c.state == State::kJsSqStr ? '\'' : '`';
        if (ch == '\\') {
          i += 2;
        } else if (ch == quote) {
          c.state = State::kJs, c.js = JsCtx::kDivOp, ++i;
        } else if (quote == '`' && ch == '$' && i + 1 < s.size() && s[i + 1] == '{') {
          // A substitution written in the template itself: skip to its closing brace.
          int depth = 0;
          size_t j = i + 1;
          for (; j < s.size(); ++j) {
            if (s[j] == '{') ++depth;
            if (s[j] == '}' && --depth == 0) break;
          }
          if (j >= s.size())
            return Fail(std::string("unfinished substitution in a JS template literal"));
          i = j + 1;
        } else {
          ++i;
        }
        break;
      }
      case State::kJsRegexp:
        if (ch == '\\') {
          i += 2;
        } else if (ch == '[') {
          size_t close = i + 1;
          while (close < s.size() && s[close] != ']') close += s[close] == '\\' ? 2 : 1;
          if (close >= s.size())
            return Fail(std::string("unfinished character class in a JS regexp"));
          i = close + 1;
        } else if (ch == '/') {
          c.state = State::kJs, c.js = JsCtx::kDivOp, ++i;
        } else {
          ++i;
        }
        break;
      case State::kJsBlockCmt:
      case State::kCssBlockCmt:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.state = c.state == State::kJsBlockCmt ? State::kJs : State::kCss;
          i += 2;
        } else {
          ++i;
        }
        break;
      case State::kJsLineCmt:
        if (ch == '\n' || ch == '\r') c.state = State::kJs;
        ++i;
        break;
      case State::kCss:
        if (ch == '"') {
          c.state = State::kCssDqStr, ++i;
        } else if (ch == '\'') {
          c.state = State::kCssSqStr, ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::kCssBlockCmt, i += 2;
        } else if (StartsWithLower(s, i, "url(") && (i == 0 || !IsJsWordChar(s[i - 1]))) {
          i += 4;
          while (i < s.size() && IsSpace(s[i])) ++i;
          c.url = UrlPart::kNone;
          if (i < s.size() && s[i] == '"') {
            c.state = State::kCssDqUrl, ++i;
          } else if (i < s.size() && s[i] == '\'') {
            c.state = State::kCssSqUrl, ++i;
          } else {
            c.state = State::kCssUrl;
          }
        } else {
          ++i;
        }
        break;
      case State::kCssDqStr:
      case State::kCssSqStr: {
        char quote = c.state == State::kCssDqStr ? '"' : '\'';
        if (ch == '\\') {
          i += 2;
        } else if (ch == quote) {
          c.state = State::kCss, ++i;
        } else {
          ++i;
        }
        break;
      }
      case State::kCssDqUrl:
      case State::kCssSqUrl:
      case State::kCssUrl: {
        char end = c.state == State::kCssDqUrl ? '"' : c.state == State::kCssSqUrl ? '\'' : ')';
        size_t j = i;
        while (j < s.size() && s[j] != end) j += s[j] == '\\' ? 2 : 1;
        c = AfterUrlText(c, s.substr(i, std::min(j, s.size()) - i));
        if (j >= s.size()) return c;
        c.state = State::kCss, c.url = UrlPart::kNone;
        i = j + 1;
        break;
      }
      default:
        return Fail(std::string("internal: unexpected state in script or style"));
    }
  }
  return c;
}

// The state an attribute value of kind `attr` starts in.
State ValueState(AttrKind attr) {
  switch (attr) {
    case AttrKind::kScript:
      return State::kJs;
    case AttrKind::kStyle:
      return State::kCss;
    case AttrKind::kUrl:
      return State::kUrl;
    case AttrKind::kPlain:
    case AttrKind::kHtml:
      break;
  }
  return State::kAttr;
}

Context StartValue(Context c, Delim delim) {
  c.state = ValueState(c.attr);
  c.delim = delim;
  c.url = UrlPart::kNone;
  c.js = JsCtx::kRegexp;
  c.name_open = false;
  return c;
}

Context EnterTagBody(Context c) {
  Context out;
  out.element = c.element;
  switch (c.element) {
    case Element::kScript:
      out.state = State::kJs;
      break;
    case Element::kStyle:
      out.state = State::kCss;
      break;
    case Element::kTextarea:
    case Element::kTitle:
      out.state = State::kRcdata;
      break;
    case Element::kNone:
      out.state = State::kText;
      break;
  }
  return out;
}

class TextWalker {
 public:
  TextWalker(std::string_view s, std::string* out) : s_(s), out_(out) {}

  Result<Context> Run(Context c) {
    while (i_ < s_.size()) {
      auto next = Step(c);
      if (!next) return next;
      c = *next;
    }
    if (c.state == State::kAttrName) {
      c.state = State::kAfterName;
      c.name_open = true;
    }
    return c;
  }

 private:
  void Copy(size_t n) {
    out_->append(s_.substr(i_, n));
    i_ += n;
  }

  Result<Context> Step(Context c) {
    if (c.delim != Delim::kNone) return InValue(c);
    if (c.element != Element::kNone &&
        (c.state != State::kTag && c.state != State::kAttrName && c.state != State::kAfterName &&
         c.state != State::kBeforeValue)) {
      return InElement(c);
    }
    switch (c.state) {
      case State::kText:
        return InText(c);
      case State::kHtmlComment: {
        size_t end = s_.find("-->", i_);
        if (end == std::string_view::npos) {
          i_ = s_.size();
          return c;
        }
        i_ = end + 3;
        c.state = State::kText;
        return c;
      }
      case State::kTag:
        return InTag(c);
      case State::kAttrName:
      case State::kAfterName:
        return AfterName(c);
      case State::kBeforeValue:
        return BeforeValue(c);
      default:
        return Fail(std::string("internal: unexpected state in markup"));
    }
  }

  Result<Context> InText(Context c) {
    size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) {
      Copy(s_.size() - i_);
      return c;
    }
    Copy(lt - i_);
    if (s_.substr(i_, 4) == "<!--") {
      i_ += 4;
      c.state = State::kHtmlComment;
      return c;
    }
    bool end_tag = i_ + 1 < s_.size() && s_[i_ + 1] == '/';
    size_t name_start = i_ + (end_tag ? 2 : 1);
    if (name_start >= s_.size() || !IsAsciiAlpha(s_[name_start])) {
      Copy(1);  // a '<' that starts no tag is text
      return c;
    }
    size_t name_end = name_start;
    while (name_end < s_.size() && !IsSpace(s_[name_end]) && s_[name_end] != '>' &&
           s_[name_end] != '/') {
      ++name_end;
    }
    Context tag;
    tag.state = State::kTag;
    tag.element =
        end_tag ? Element::kNone : ClassifyElement(s_.substr(name_start, name_end - name_start));
    Copy(name_end - i_);
    return tag;
  }

  Result<Context> InTag(Context c) {
    char ch = s_[i_];
    if (IsSpace(ch) || ch == '/') {
      Copy(1);
      return c;
    }
    if (ch == '>') {
      Copy(1);
      return EnterTagBody(c);
    }
    size_t end = i_;
    while (end < s_.size() && IsNameChar(s_[end])) ++end;
    if (end == i_) {
      // A stray quote or '=' where a name should be: part of a broken name, as browsers read it.
      ++end;
    }
    c.attr = ClassifyAttr(s_.substr(i_, end - i_));
    c.state = end == s_.size() ? State::kAttrName : State::kAfterName;
    c.name_open = false;
    Copy(end - i_);
    return c;
  }

  Result<Context> AfterName(Context c) {
    char ch = s_[i_];
    if (c.name_open && IsNameChar(ch)) {
      return Fail(std::string("an attribute name is split by an action or a branch"));
    }
    c.name_open = false;
    if (IsSpace(ch)) {
      Copy(1);
      c.state = State::kAfterName;
      return c;
    }
    if (ch == '=') {
      Copy(1);
      c.state = State::kBeforeValue;
      return c;
    }
    c.state = State::kTag;
    c.attr = AttrKind::kPlain;
    return c;
  }

  Result<Context> BeforeValue(Context c) {
    char ch = s_[i_];
    if (IsSpace(ch)) {
      Copy(1);
      return c;
    }
    if (ch == '"' || ch == '\'') {
      Copy(1);
      return StartValue(c, ch == '"' ? Delim::kDouble : Delim::kSingle);
    }
    if (ch == '>') {
      c.state = State::kTag;
      c.attr = AttrKind::kPlain;
      return c;
    }
    return StartValue(c, Delim::kSpace);
  }

  Result<Context> InValue(Context c) {
    size_t end = c.delim == Delim::kDouble   ? s_.find('"', i_)
                 : c.delim == Delim::kSingle ? s_.find('\'', i_)
                                             : s_.find_first_of(" \t\n\f\r>", i_);
    size_t stop = end == std::string_view::npos ? s_.size() : end;
    auto inner = TransitionInner(c, DecodeEntities(s_.substr(i_, stop - i_)));
    if (!inner) return inner;
    Copy(stop - i_);
    if (end == std::string_view::npos) return *inner;
    if (c.delim != Delim::kSpace) Copy(1);
    Context tag;
    tag.state = State::kTag;
    tag.element = c.element;
    return tag;
  }

  Result<Context> InElement(Context c) {
    size_t end = FindEndTag(s_.substr(i_), c.element);
    size_t stop = end == std::string_view::npos ? s_.size() : i_ + end;
    auto inner = TransitionInner(c, s_.substr(i_, stop - i_));
    if (!inner) return inner;
    Copy(stop - i_);
    if (end == std::string_view::npos) return *inner;
    // "</name": the element ends whatever state its content was in.
    Copy(2 + ElementName(c.element).size());
    Context tag;
    tag.state = State::kTag;
    return tag;
  }

  std::string_view s_;
  std::string* out_;
  size_t i_ = 0;
};

std::string_view StateName(State s) {
  switch (s) {
    case State::kText:
      return "text";
    case State::kRcdata:
      return "RCDATA";
    case State::kTag:
      return "tag";
    case State::kAttrName:
      return "attribute name";
    case State::kAfterName:
      return "after attribute name";
    case State::kBeforeValue:
      return "before attribute value";
    case State::kHtmlComment:
      return "HTML comment";
    case State::kAttr:
      return "attribute value";
    case State::kUrl:
      return "URL";
    case State::kJs:
      return "script";
    case State::kJsDqStr:
      return "script string (\")";
    case State::kJsSqStr:
      return "script string (')";
    case State::kJsTmplLit:
      return "script template literal";
    case State::kJsRegexp:
      return "script regexp";
    case State::kJsBlockCmt:
      return "script block comment";
    case State::kJsLineCmt:
      return "script line comment";
    case State::kCss:
      return "style";
    case State::kCssDqStr:
      return "style string (\")";
    case State::kCssSqStr:
      return "style string (')";
    case State::kCssDqUrl:
      return "style url(\")";
    case State::kCssSqUrl:
      return "style url(')";
    case State::kCssUrl:
      return "style url()";
    case State::kCssBlockCmt:
      return "style comment";
  }
  return "?";
}

bool IsUrlState(State s) {
  return s == State::kUrl || s == State::kCssDqUrl || s == State::kCssSqUrl || s == State::kCssUrl;
}

}  // namespace

std::string Context::Describe() const {
  std::string out = "{";
  out += StateName(state);
  if (delim == Delim::kDouble) out += ", double-quoted";
  if (delim == Delim::kSingle) out += ", single-quoted";
  if (delim == Delim::kSpace) out += ", unquoted";
  if (IsUrlState(state)) {
    static constexpr std::string_view kParts[] = {"start", "path", "query", "unknown part"};
    out += ", ";
    out += kParts[static_cast<int>(url)];
  }
  if (state == State::kJs) {
    static constexpr std::string_view kJs[] = {"expecting value", "after value", "ambiguous"};
    out += ", ";
    out += kJs[static_cast<int>(js)];
  }
  if (element != Element::kNone) {
    out += ", in <";
    out += ElementName(element);
    out += ">";
  }
  if (state == State::kTag || state == State::kAttrName || state == State::kAfterName ||
      state == State::kBeforeValue) {
    static constexpr std::string_view kAttr[] = {"", ", script attribute", ", style attribute",
                                                 ", URL attribute", ", document attribute"};
    out += kAttr[static_cast<int>(attr)];
  }
  out += "}";
  return out;
}

std::string Context::Key() const {
  std::string k;
  for (int v : {static_cast<int>(state), static_cast<int>(delim), static_cast<int>(url),
                static_cast<int>(js), static_cast<int>(attr), static_cast<int>(element),
                static_cast<int>(name_open)}) {
    k += static_cast<char>('a' + v);
  }
  return k;
}

Result<Context> TransitionText(Context c, std::string_view text, std::string* out) {
  return TextWalker(text, out).Run(c);
}

Result<std::vector<Escaper>> EscapersFor(Context& c) {
  std::vector<Escaper> esc;
  switch (c.state) {
    case State::kText:
    case State::kRcdata:
      return std::vector<Escaper>{Escaper::kHtml};
    case State::kHtmlComment:
      return std::vector<Escaper>{Escaper::kElide};
    case State::kTag:
    case State::kAfterName:
      if (c.name_open) return Fail(std::string("an action continues an attribute name"));
      // A whole attribute name: filtered to plain names, and it may not be continued by text.
      c.state = State::kAfterName;
      c.attr = AttrKind::kPlain;
      c.name_open = true;
      return std::vector<Escaper>{Escaper::kAttrName};
    case State::kAttrName:
      return Fail(std::string("an action continues an attribute name"));
    case State::kBeforeValue:
      c = StartValue(c, Delim::kSpace);
      break;
    default:
      break;
  }
  switch (c.state) {
    case State::kAttr:
      if (c.attr == AttrKind::kHtml) esc = {Escaper::kHtml};
      break;
    case State::kUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
      switch (c.url) {
        case UrlPart::kNone:
          esc = {Escaper::kUrlFilter, Escaper::kUrlNormalize};
          break;
        case UrlPart::kPreQuery:
          esc = {Escaper::kUrlNormalize};
          break;
        case UrlPart::kQueryOrFrag:
          esc = {Escaper::kUrlQuery};
          break;
        case UrlPart::kUnknown:
          return Fail(std::string("an action appears in an ambiguous context within a URL"));
      }
      if (c.state != State::kUrl) esc.push_back(Escaper::kCss);
      break;
    case State::kJs:
      esc = {Escaper::kJsValue};
      c.js = JsCtx::kDivOp;
      break;
    case State::kJsDqStr:
    case State::kJsSqStr:
      esc = {Escaper::kJsString};
      break;
    case State::kJsRegexp:
      esc = {Escaper::kJsRegexp};
      break;
    case State::kJsTmplLit:
      return Fail(std::string("an action inside a JS template literal is not supported"));
    case State::kJsBlockCmt:
    case State::kJsLineCmt:
    case State::kCssBlockCmt:
      return std::vector<Escaper>{Escaper::kElide};
    case State::kCss:
      esc = {Escaper::kCssValue};
      break;
    case State::kCssDqStr:
    case State::kCssSqStr:
      esc = {Escaper::kCss};
      break;
    default:
      return Fail("an action appears in context " + c.Describe());
  }
  if (c.delim == Delim::kDouble || c.delim == Delim::kSingle) esc.push_back(Escaper::kHtml);
  if (c.delim == Delim::kSpace) esc.push_back(Escaper::kHtmlUnquoted);
  return esc;
}

std::optional<Context> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  // <input {{if .C}}checked{{end}}>: a finished name and a plain tag meet before the next name.
  auto as_after_name = [](Context c) {
    if (c.state == State::kTag) {
      c.state = State::kAfterName;
      c.attr = AttrKind::kPlain;
    }
    return c;
  };
  if ((a.state == State::kTag && b.state == State::kAfterName) ||
      (a.state == State::kAfterName && b.state == State::kTag)) {
    Context x = as_after_name(a), y = as_after_name(b);
    if (x.attr == y.attr && x.element == y.element) {
      x.name_open = x.name_open || y.name_open;
      return x;
    }
    return std::nullopt;
  }
  Context x = a, y = b;
  x.js = y.js = JsCtx::kRegexp;
  x.url = y.url = UrlPart::kNone;
  if (x == y) {
    Context out = a;
    if (a.js != b.js) out.js = JsCtx::kUnknown;
    if (a.url != b.url) out.url = UrlPart::kUnknown;
    return out;
  }
  return std::nullopt;
}

}  // namespace platform::tmpl::detail
