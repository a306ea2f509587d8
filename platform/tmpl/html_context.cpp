// The HTML context: its readable form, the escapers an action gets in each context, and how two
// branches' contexts join. The transitions across template text live in the *_transition.cpp
// files (html_transitions.h).
#include "platform/tmpl/html_context.h"

#include <optional>

#include "platform/tmpl/html_transitions.h"

namespace platform::tmpl::detail {
namespace {

// Wording for error messages. The switch has no default, so a compiler that warns about unhandled
// enumerators can point out a state added without a name.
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

// The states in which the url field carries meaning: a URL attribute and the three forms of url()
// in a style.
bool IsUrlState(State s) {
  return s == State::kUrl || s == State::kCssDqUrl || s == State::kCssSqUrl || s == State::kCssUrl;
}

}  // namespace

// Builds text such as "{URL, double-quoted, query}" for error messages, naming a field only where
// it matters in the current state.
std::string Context::Describe() const {
  std::string out = "{";
  out += StateName(state);
  if (delim == Delim::kDouble) out += ", double-quoted";
  if (delim == Delim::kSingle) out += ", single-quoted";
  if (delim == Delim::kSpace) out += ", unquoted";
  if (IsUrlState(state)) {
    // Indexed by the enumerator's value, as are the two tables below, so their entries must stay
    // in the order in which the enumerators are declared.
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

// Encodes the context as one letter per field at a fixed position, 'a' for 0, 'b' for 1 and so on.
// Contexts that differ in one of these fields get different keys; a field added to Context must be
// added here as well if it is to tell keys apart.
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
  return TransitionMarkup(c, text, out);
}

// Carries a context across the content of an attribute value or element, where no markup is
// recognized. The loop does not advance i itself: the step functions have to move it forward, and
// the state is read again on each pass because a step may change it, for example on entering a
// string.
Result<Context> TransitionInner(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::kAttr:
      case State::kRcdata:
        // Text cannot change the context in these two states, so the rest need not be scanned.
        return c;
      case State::kUrl:
        // A URL takes the whole remainder in one go, so there is no further pass.
        return AfterUrlText(c, s.substr(i));
      case State::kJs:
      case State::kJsDqStr:
      case State::kJsSqStr:
      case State::kJsTmplLit:
      case State::kJsRegexp:
      case State::kJsBlockCmt:
      case State::kJsLineCmt:
        if (auto step = StepScript(c, s, i); !step) return Fail(step.error());
        break;
      case State::kCss:
      case State::kCssDqStr:
      case State::kCssSqStr:
      case State::kCssDqUrl:
      case State::kCssSqUrl:
      case State::kCssUrl:
      case State::kCssBlockCmt:
        if (auto step = StepStyle(c, s, i); !step) return Fail(step.error());
        break;
      default:
        return Fail(std::string("internal: unexpected state in script or style"));
    }
  }
  return c;
}

// Chooses the escapers for an action in context c and updates c to the context that follows the
// action. The list is in order of application, from the innermost language outwards: an action at
// the start of a double-quoted URL attribute gets kUrlFilter, kUrlNormalize and kHtml. An action
// that has no sound reading in its place is an error.
Result<std::vector<Escaper>> EscapersFor(Context& c) {
  std::vector<Escaper> esc;
  switch (c.state) {
    case State::kText:
    case State::kRcdata:
      return std::vector<Escaper>{Escaper::kHtml};
    case State::kHtmlComment:
      // Inside a comment the value is dropped, so nothing is left for a further escaper to work
      // on.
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
      // An action directly after the equals sign begins an unquoted value. The context first moves
      // into that value, so that the second switch picks escapers by the kind of attribute and
      // kHtmlUnquoted is added at the end.
      c = StartValue(c, Delim::kSpace);
      break;
    default:
      break;
  }
  switch (c.state) {
    case State::kAttr:
      // This escapes for the inner document, and the delimiter check at the end adds the pass for
      // the attribute. A < becomes a character reference, whose own & is then escaped by the
      // second pass. Other plain values need only that last pass.
      if (c.attr == AttrKind::kHtml) esc = {Escaper::kHtml};
      break;
    case State::kUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
      switch (c.url) {
        case UrlPart::kNone:
          // Only the start of a URL can name a scheme, so the filter runs here and not in the
          // later parts.
          esc = {Escaper::kUrlFilter, Escaper::kUrlNormalize};
          break;
        case UrlPart::kPreQuery:
          esc = {Escaper::kUrlNormalize};
          break;
        case UrlPart::kQueryOrFrag:
          esc = {Escaper::kUrlQuery};
          break;
        // Join produces this when branches end in different parts of a URL. The path keeps
        // reserved characters and the query encodes them, so no single choice would fit both.
        case UrlPart::kUnknown:
          return Fail(std::string("an action appears in an ambiguous context within a URL"));
      }
      // The URL stands inside a style, so the style escaping must cover the output of the URL
      // escapers.
      if (c.state != State::kUrl) esc.push_back(Escaper::kCss);
      break;
    case State::kJs:
      esc = {Escaper::kJsValue};
      // The action stands for a complete value, so a slash after it is a division sign and does
      // not begin a regular expression.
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
  // Runs last because the HTML parser decodes the attribute value before the script, style or URL
  // reader sees it. Where there is no attribute delimiter, nothing is added.
  if (c.delim == Delim::kDouble || c.delim == Delim::kSingle) esc.push_back(Escaper::kHtml);
  if (c.delim == Delim::kSpace) esc.push_back(Escaper::kHtmlUnquoted);
  return esc;
}

// Finds one context that can stand for the ends of both branches, or nullopt when the text after
// them would mean different things.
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
    // A branch that ends after a URL, script or style attribute name does not join with a plain
    // tag, since a value that follows would need different escaping in each case.
    if (x.attr == y.attr && x.element == y.element) {
      // If either branch ended in a name written by an action, the restriction on continuing that
      // name holds for the joined context.
      x.name_open = x.name_open || y.name_open;
      return x;
    }
    return std::nullopt;
  }
  Context x = a, y = b;
  // Sets js and url to the same values on both sides, so that the comparison shows whether the
  // contexts differ in anything else.
  x.js = y.js = JsCtx::kRegexp;
  x.url = y.url = UrlPart::kNone;
  if (x == y) {
    Context out = a;
    // A difference in these two fields is recorded rather than refused. Branches ending in the
    // path and in the query of the same URL join as kUnknown, and the template fails only if an
    // action follows while the part is still unknown.
    if (a.js != b.js) out.js = JsCtx::kUnknown;
    if (a.url != b.url) out.url = UrlPart::kUnknown;
    return out;
  }
  return std::nullopt;
}

}  // namespace platform::tmpl::detail
