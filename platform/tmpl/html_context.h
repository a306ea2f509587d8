// Where in an HTML document a point of the output lies, and how template text moves it.
// The escaper walks each template with these to learn the context of every action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/escape.h"
#include "platform/tmpl/node.h"

namespace platform::tmpl::detail {

enum class State : uint8_t {
  kText,
  kRcdata,       // title, textarea
  kTag,          // inside a tag, before an attribute name
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before '=' or the next attribute
  kBeforeValue,  // after '=', before the value
  kHtmlComment,
  kAttr,  // an ordinary attribute value
  kUrl,   // a URL attribute value
  kJs,
  kJsDqStr,
  kJsSqStr,
  kJsTmplLit,
  kJsRegexp,
  kJsBlockCmt,
  kJsLineCmt,
  kCss,
  kCssDqStr,
  kCssSqStr,
  kCssDqUrl,
  kCssSqUrl,
  kCssUrl,
  kCssBlockCmt,
};

enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };
enum class UrlPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  AttrKind attr = AttrKind::kPlain;
  Element element = Element::kNone;
  // The text ended inside an attribute name, which the next text could continue.
  bool name_open = false;

  bool operator==(const Context&) const = default;
  // A short readable form for error texts: "{attr value, URL, double-quoted}".
  std::string Describe() const;
  // A stable key naming the context in derived template names.
  std::string Key() const;
};

// Moves `c` across template text, appending to `out` the text as it is to be written (HTML
// comments removed). Fails where the text cannot be given a context.
Result<Context> TransitionText(Context c, std::string_view text, std::string* out);

// The escapers for an action's output at `c`, moving `c` to the context after the output.
// Fails for places where no value can be written safely.
Result<std::vector<Escaper>> EscapersFor(Context& c);

// The context that both may be treated as, or an error when they differ in a way that matters.
std::optional<Context> Join(const Context& a, const Context& b);

}  // namespace platform::tmpl::detail
