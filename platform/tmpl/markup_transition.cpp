// Markup: how template text moves the context through text, tags, attribute names and values,
// comments and the elements whose content is not markup (script, style, title, textarea).
#include <cstdlib>
#include <string>

#include "platform/tmpl/html_chars.h"
#include "platform/tmpl/html_transitions.h"

namespace platform::tmpl::detail {
namespace {

Element ClassifyElement(std::string_view name) {
  for (Element e : {Element::kScript, Element::kStyle, Element::kTextarea, Element::kTitle}) {
    std::string_view n = ElementName(e);
    // Comparing the lengths demands the whole name, so "scripts" is not taken for script.
    if (name.size() == n.size() && StartsWithLower(name, 0, n)) return e;
  }
  return Element::kNone;
}

// Where the end tag of `e` starts in s ("</script" followed by space, '/', '>' or the end).
size_t FindEndTag(std::string_view s, Element e) {
  // `e` must not be kNone, whose empty name leaves nothing to match; InElement is called only with
  // an element set.
  std::string_view name = ElementName(e);
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (!StartsWithLower(s, i + 2, name)) continue;
    size_t after = i + 2 + name.size();
    // "</scripts>" is passed over because the name goes on. A text that stops right after the name
    // does count as the end tag.
    if (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

// Decodes the character references that can change how an attribute value's content is read
// (quotes, angle brackets, ampersand, numeric references); others stay as written.
std::string DecodeEntities(std::string_view s) {
  // The result only feeds the state tracking; InValue writes the value as it stood.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // A ';' more than 10 characters on is not taken as the end of a reference, and the '&' stays
    // literal.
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
      // For "&#x27;" the digits are "27" in base 16, giving 39, a single quote. "&#39;" gives the
      // same in base 10.
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0') code = v;
    }
    // An unrecognized reference still has -1 here. It and codes above ASCII stay undecoded: the
    // '&' is copied and the loop goes on with the next character.
    if (code < 0 || code > 0x7F) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(code);
    // Continues after the ';', so a value is decoded once: "&amp;quot;" becomes "&quot;" and not a
    // quote.
    i = semi;
  }
  return out;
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

// Called at the '>' of a tag. The fresh Context forgets the attributes but keeps the element, by
// which Step sends the content to InElement.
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

// Walks one text with a cursor, one Step at a time. A step may change the state without moving the
// cursor, leaving the character to the next step; the state it hands over to must then consume
// something, or Run would not end.
class TextWalker {
 public:
  TextWalker(std::string_view s, std::string* out) : s_(s), out_(out) {}

  Result<Context> Run(Context c) {
    while (i_ < s_.size()) {
      auto next = Step(c);
      if (!next) return next;
      c = *next;
    }
    // The name reached the end of the text. After "<a hr", a next text starting with "ef" fails in
    // AfterName, while one starting with '=' goes on normally.
    if (c.state == State::kAttrName) {
      c.state = State::kAfterName;
      c.name_open = true;
    }
    return c;
  }

 private:
  // Output is written through here. The HTML comment branches move the cursor directly instead,
  // which is how comments are dropped.
  void Copy(size_t n) {
    out_->append(s_.substr(i_, n));
    i_ += n;
  }

  Result<Context> Step(Context c) {
    // Values come first: inside the src value of a script tag the element is already set, but the
    // quote decides where the value ends.
    if (c.delim != Delim::kNone) return InValue(c);
    // The element is set from the tag's name on, so the tag states are excluded here; its content
    // starts after the '>'.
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
        // With no "-->" in this text the state stays kHtmlComment, and the following text is
        // dropped too until one is found.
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
    // So the '<' in "a < b" is text, and so is the one in "<!DOCTYPE", as '!' is no letter.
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
    // An end tag gets no element, so its '>' leads back to plain text.
    tag.element =
        end_tag ? Element::kNone : ClassifyElement(s_.substr(name_start, name_end - name_start));
    Copy(name_end - i_);
    return tag;
  }

  Result<Context> InTag(Context c) {
    char ch = s_[i_];
    // A '/' is passed over like white space and closes nothing: <script/> still enters the
    // script's content at the '>'.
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
    // A name that runs to the end of the text may be unfinished, so it is marked for Run to set
    // name_open.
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
    // The attribute had no value, as in <input checked>. The character is left for InTag, which
    // sees either '>' or the next name.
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
    // An unquoted value starts at this character, which is not consumed because it belongs to the
    // value.
    return StartValue(c, Delim::kSpace);
  }

  Result<Context> InValue(Context c) {
    // The end is looked for in the text as written, before decoding, so "&quot;" does not close a
    // double-quoted value.
    size_t end = c.delim == Delim::kDouble   ? s_.find('"', i_)
                 : c.delim == Delim::kSingle ? s_.find('\'', i_)
                                             : s_.find_first_of(" \t\n\f\r>", i_);
    size_t stop = end == std::string_view::npos ? s_.size() : end;
    auto inner = TransitionInner(c, DecodeEntities(s_.substr(i_, stop - i_)));
    if (!inner) return inner;
    Copy(stop - i_);
    if (end == std::string_view::npos) return *inner;
    // The character ending an unquoted value is left for InTag, since a '>' must also close the
    // tag.
    if (c.delim != Delim::kSpace) Copy(1);
    Context tag;
    tag.state = State::kTag;
    // Kept so that the '>' of <script src="x"> still leads into script content.
    tag.element = c.element;
    return tag;
  }

  Result<Context> InElement(Context c) {
    // The end tag is searched without regard to the content's state, so "</script" inside a
    // JavaScript string ends the element too.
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

}  // namespace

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

// Relies on c.attr, set by InTag when it read the name. The element is kept; URL and script
// progress start afresh for the new value.
Context StartValue(Context c, Delim delim) {
  c.state = ValueState(c.attr);
  c.delim = delim;
  c.url = UrlPart::kNone;
  c.js = JsCtx::kRegexp;
  c.name_open = false;
  return c;
}

// The Context is all that carries over between texts. On failure `out` may already hold part of
// the text.
Result<Context> TransitionMarkup(Context c, std::string_view text, std::string* out) {
  return TextWalker(text, out).Run(c);
}

}  // namespace platform::tmpl::detail
