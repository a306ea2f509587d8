// Script: how template text moves the context inside a script element or an event-handler
// attribute. It tracks strings, template literals, regular expressions and comments, and
// whether a '/' would start a regular expression or a division.
#include <string>

#include "platform/tmpl/html_chars.h"
#include "platform/tmpl/html_transitions.h"

namespace platform::tmpl::detail {
namespace {

// After one of these words an expression must follow, so a '/' opens a regular expression, as in
// `return /x/`; after other words, as in `total / 2`, it divides.
bool IsRegexpPrecedingKeyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "break",  "case",  "continue", "delete", "do",   "else",  "finally", "in", "instanceof",
      "return", "throw", "try",      "typeof", "void", "yield", "await",   "new"};
  for (std::string_view k : kWords) {
    if (word == k) return true;
  }
  return false;
}

}  // namespace

// Consumes one token or character of `s` at `i`, which must be below s.size(), and updates `c` to
// match. Each successful call advances `i`, so a caller can loop until the text ends; an escape at
// the very end can leave `i` one past s.size().
Status StepScript(Context& c, std::string_view s, size_t& i) {
  const char ch = s[i];
  switch (c.state) {
    case State::kJs:
      if (IsSpace(ch)) {
        // Leaves c.js alone, so in `a / b` the '/' still sees the kDivOp set by `a`.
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
          // The division is consumed and its right operand comes next, where another '/' would
          // start a regular expression.
          c.js = JsCtx::kRegexp;
        } else {
          return platform::Fail("'/' could start a division or regexp: " +
                                std::string(s.substr(i, 32)));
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
        // Taken as a pair: a lone '+' reaches the last branch, which sets kRegexp.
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
        // A finished string is a value, so a '/' after it divides.
        c.state = State::kJs, c.js = JsCtx::kDivOp, ++i;
      } else if (quote == '`' && ch == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        // A substitution written in the template itself: skip to its closing brace.
        int depth = 0;
        // Starts on the '{' itself, so depth is 1 before any '}' is met. In `${f({a:1})}x` it runs
        // 1, 2, 1, 0 and scanning resumes at `x`. The closing brace has to be in this same piece
        // of text.
        size_t j = i + 1;
        for (; j < s.size(); ++j) {
          if (s[j] == '{') ++depth;
          if (s[j] == '}' && --depth == 0) break;
        }
        if (j >= s.size())
          return platform::Fail(std::string("unfinished substitution in a JS template literal"));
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
        // A '/' inside a class does not end the expression, as in `/[/]/`, so the class is skipped
        // whole.
        size_t close = i + 1;
        while (close < s.size() && s[close] != ']') close += s[close] == '\\' ? 2 : 1;
        if (close >= s.size())
          return platform::Fail(std::string("unfinished character class in a JS regexp"));
        i = close + 1;
      } else if (ch == '/') {
        // Flags need no handling here: the `g` of `/a/g` is read as a word, which also leaves
        // kDivOp.
        c.state = State::kJs, c.js = JsCtx::kDivOp, ++i;
      } else {
        ++i;
      }
      break;
    case State::kJsBlockCmt:
      if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        // Keeps c.js, so a comment between a value and a '/' does not change what the '/' means.
        c.state = State::kJs;
        i += 2;
      } else {
        ++i;
      }
      break;
    case State::kJsLineCmt:
      if (ch == '\n' || ch == '\r') c.state = State::kJs;
      ++i;
      break;
    default:
      return platform::Fail(std::string("internal: unexpected state in script or style"));
  }
  return {};
}

}  // namespace platform::tmpl::detail
