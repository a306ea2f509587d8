// Style: how template text moves the context inside a style element or a style attribute,
// through strings, comments and url() values.
#include <algorithm>
#include <string>

#include "platform/tmpl/html_chars.h"
#include "platform/tmpl/html_transitions.h"

namespace platform::tmpl::detail {

// Follows the same contract as StepScript: `i` must be below s.size() on entry and moves forward
// on success. Strings and comments advance in small steps, while a url() value is taken in one go
// up to its end or the end of the text.
Status StepStyle(Context& c, std::string_view s, size_t& i) {
  const char ch = s[i];
  switch (c.state) {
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
        // Each url() starts afresh; AfterUrlText depends on kNone to recognize the first URL text.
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
      // An escape as the last character takes `j` one past the end, hence the min. For `/img?id=`
      // the '?' moves c.url to kQueryOrFrag, which stays in force if the text stops here.
      c = AfterUrlText(c, s.substr(i, std::min(j, s.size()) - i));
      if (j >= s.size()) {  // the url() goes on past this text
        i = s.size();
        break;
      }
      c.state = State::kCss, c.url = UrlPart::kNone;
      // Steps over the end character. After a quoted URL that is the quote, and the ')' is then
      // read as ordinary style text.
      i = j + 1;
      break;
    }
    case State::kCssBlockCmt:
      if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kCss;
        i += 2;
      } else {
        ++i;
      }
      break;
    default:
      return platform::Fail(std::string("internal: unexpected state in script or style"));
  }
  return {};
}

}  // namespace platform::tmpl::detail
