// Contextual escaping: for each context, hostile values and the exact bytes written, then the
// templates whose contexts cannot be worked out.
#include <gtest/gtest.h>

#include "platform/tmpl/set.h"

namespace platform::tmpl {
namespace {

// One table row: the template text, the value it is executed with, and the output expected byte
// for byte.
struct EscapeCase {
  const char* text;
  Value data;
  const char* want;
};

// Runs text as a template named "t", the name seen in the expected errors. A new set for each call
// keeps one outcome from reaching the next. error is assigned on both paths and is empty on
// success, so callers can reuse one string.
std::string Render(std::string_view text, const Value& data, std::string* error) {
  auto set = Set::New();
  auto parsed = set->Parse("t", text);
  if (!parsed) {
    *error = parsed.error().message();
    return "";
  }
  StringSink out;
  auto s = set->Execute(out, "t", data);
  *error = s ? "" : s.error().message();
  return out.str();
}

void RunTable(std::span<const EscapeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with " +
                 (c.data.kind() == Value::Kind::kString ? std::string(c.data.AsString())
                                                        : std::string(c.data.KindName())));
    std::string error;
    std::string out = Render(c.text, c.data, &error);
    // Checked without stopping, so a failing row shows its error message beside the wrong output
    // and the later rows still run.
    EXPECT_EQ(error, "");
    EXPECT_EQ(out, c.want);
  }
}

// A value is text, not markup, so an ampersand that already begins an entity is escaped again. NUL
// becomes U+FFFD, the bytes EF BF BD; that input is built with an explicit length because a plain
// literal would end at the NUL. The textarea row opens in capitals and closes in small letters, so
// element names must match in either case.
TEST(TmplEscapeTest, HtmlText) {
  const EscapeCase cases[] = {
      {"<p>{{.}}</p>", Value("<script>alert(1)</script>"),
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", Value("\"'&amp;"), "<p>&#34;&#39;&amp;amp;</p>"},
      {"<p>{{.}}</p>", Value(std::string("a\0b", 3)),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<p>{{.}}</p>", Value("<!--"), "<p>&lt;!--</p>"},
      {"<p>{{.}}</p>", Value(42), "<p>42</p>"},
      // Explicit html in the pipeline is not applied twice.
      {"<p>{{. | html}}</p>", Value("<b>"), "<p>&lt;b&gt;</p>"},
      // After an element with raw content closes, text rules apply again.
      {"<script>var a;</script ><b>{{.}}</b>", Value("<i>"),
       "<script>var a;</script ><b>&lt;i&gt;</b>"},
      {"<title>{{.}}</title>", Value("</title><script>alert(1)</script>"),
       "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"<TEXTAREA>{{.}}</textarea>", Value("</textarea><b>"),
       "<TEXTAREA>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      // Comments in the template are removed, with whatever is written inside them.
      {"a<!-- secret {{.}} -->b<!---->c", Value("x"), "abc"},
  };
  RunTable(cases);
}

// Quoting decides how much is escaped. Without quotes a blank would end the value, so blanks, '='
// and '`' become character references too, and "x onfocus=alert(1)" stays one value. ZgotmplZ is
// the filler for a value that cannot be made to fit. An action in the name position may write
// title but not onclick, style or href, whose values need rules of their own.
TEST(TmplEscapeTest, AttributeValues) {
  const EscapeCase cases[] = {
      {"<input value=\"{{.}}\">", Value("\"><script>alert(1)</script>"),
       "<input value=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<input value='{{.}}'>", Value("' onfocus='alert(1)"),
       "<input value='&#39; onfocus=&#39;alert(1)'>"},
      {"<input value={{.}}>", Value("x onfocus=alert(1)"),
       "<input value=x&#32;onfocus&#61;alert(1)>"},
      {"<input value={{.}}>", Value("a>b`c"), "<input value=a&gt;b&#96;c>"},
      // An empty unquoted value would let the next attribute become this one's value.
      {"<input value={{.}} title=x>", Value(""), "<input value=ZgotmplZ title=x>"},
      {"<input value=\"{{.}}\">", Value(""), "<input value=\"\">"},
      // srcdoc holds a document: the value is escaped for it and again for the attribute.
      {"<iframe srcdoc=\"{{.}}\">", Value("<script>alert(1)</script>"),
       "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\">"},
      // Attribute names written by an action: plain names only.
      {"<a {{.}}=\"x\">", Value("title"), "<a title=\"x\">"},
      {"<a {{.}}=\"x\">", Value("onclick"), "<a ZgotmplZ=\"x\">"},
      {"<a {{.}}=\"x\">", Value("style"), "<a ZgotmplZ=\"x\">"},
      {"<a {{.}}=\"x\">", Value("href"), "<a ZgotmplZ=\"x\">"},
      {"<a {{.}}>", Value("x=y"), "<a ZgotmplZ>"},
      {"<input {{if .}}checked{{end}}>", Value(true), "<input checked>"},
  };
  RunTable(cases);
}

// At the start of a URL the value could choose the scheme, so one that is not allowed turns the
// whole value into #ZgotmplZ, whatever its case or the blanks, tabs and line breaks in it. An
// escape already present, such as %41, is kept and not encoded twice. In a query "a&b=c#d" has to
// remain one parameter, so its '&', '=' and '#' become %26, %3D and %23.
TEST(TmplEscapeTest, Urls) {
  const EscapeCase cases[] = {
      {"<a href=\"{{.}}\">", Value("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("JAVASCRIPT:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("JaVaScRiPt:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("  javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("\tjava\nscript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("&#106;avascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("vbscript:x"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("data:text/html,<script>"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value(":x"), "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", Value("javascript:x"), "<img src=\"#ZgotmplZ\">"},
      {"<button formaction='{{.}}'>", Value("javascript:x"), "<button formaction='#ZgotmplZ'>"},
      {"<form action={{.}}>", Value("javascript:x"), "<form action=#ZgotmplZ>"},
      {"<div data-url=\"{{.}}\">", Value("javascript:x"), "<div data-url=\"#ZgotmplZ\">"},
      // Allowed schemes pass, normalised.
      {"<a href=\"{{.}}\">", Value("HTTPS://ex.com/a b?q=<x>"),
       "<a href=\"HTTPS://ex.com/a%20b?q=%3Cx%3E\">"},
      {"<a href=\"{{.}}\">", Value("mailto:a@b.c"), "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{.}}\">", Value("/rel/x?y=1&z=%41"), "<a href=\"/rel/x?y=1&amp;z=%41\">"},
      {"<a href=\"{{.}}\">", Value("\"><script>"), "<a href=\"%22%3E%3Cscript%3E\">"},
      {"<a href={{.}}>", Value("/a b"), "<a href=/a%20b>"},
      // Later in the URL the value cannot name a scheme; in the query it is encoded whole.
      {"<a href=\"/u/{{.}}\">", Value("javascript:x"), "<a href=\"/u/javascript:x\">"},
      {"<a href=\"/s?q={{.}}\">", Value("a&b=c#d \"e"), "<a href=\"/s?q=a%26b%3Dc%23d%20%22e\">"},
      {"<a href=\"/s#{{.}}\">", Value("x/y"), "<a href=\"/s#x%2Fy\">"},
  };
  RunTable(cases);
}

TEST(TmplEscapeTest, Script) {
  ValueMap rec;
  rec["a"] = Value("</script>");
  rec["b"] = Value(std::vector<Value>{Value(1), Value(true), Value()});
  // In the division row the value is the string "1", not a number: the first action writes it in
  // quotes, the second puts it bare into the regexp.
  const EscapeCase cases[] = {
      {"<script>var v = {{.}};</script>", Value("</script><script>alert(1)</script>"),
       "<script>var v = "
       "\"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript\\u003e\";</"
       "script>"},
      {"<script>var v = {{.}};</script>", Value("\"; alert(1); \""),
       "<script>var v = \"\\u0022; alert(1); \\u0022\";</script>"},
      {"<script>var v = {{.}};</script>", Value(-42), "<script>var v =  -42 ;</script>"},
      {"<script>var v = {{.}};</script>", Value(true), "<script>var v =  true ;</script>"},
      {"<script>var v = {{.}};</script>", Value(), "<script>var v =  null ;</script>"},
      {"<script>var v = {{.}};</script>", Value(rec),
       "<script>var v = {\"a\":\"\\u003c\\u002fscript\\u003e\",\"b\":[1,true,null]};</script>"},
      // Inside string literals: string content, either quote.
      {"<script>var s = \"{{.}}\";</script>", Value("\"; alert(1); //"),
       "<script>var s = \"\\u0022; alert(1); \\u002f\\u002f\";</script>"},
      {"<script>var s = '{{.}}';</script>", Value("'\\\n</script>"),
       "<script>var s = '\\u0027\\\\\\n\\u003c\\u002fscript\\u003e';</script>"},
      {"<script>var r = /{{.}}/i;</script>", Value(".*(x)"),
       "<script>var r = /\\.\\*\\(x\\)/i;</script>"},
      {"<script>var r = /{{.}}/;</script>", Value(""), "<script>var r = /(?:)/;</script>"},
      // A '/' after a value divides; after return it starts a regexp.
      {"<script>x = a / {{.}}; return /{{.}}/</script>", Value("1"),
       "<script>x = a / \"1\"; return /1/</script>"},
      // Event handlers: script inside an attribute, then HTML-escaped for the attribute.
      {"<a onclick=\"f({{.}})\">", Value("');alert(1)//"),
       "<a onclick=\"f(&#34;\\u0027);alert(1)\\u002f\\u002f&#34;)\">"},
      {"<a ONMOUSEOVER='f(\"{{.}}\")'>", Value("\"+alert(1)+\""),
       "<a ONMOUSEOVER='f(\"\\u0022\\u002balert(1)\\u002b\\u0022\")'>"},
      {"<a onclick={{.}}>", Value("x y"), "<a onclick=&#34;x&#32;y&#34;>"},
      // Comments in script drop the value.
      {"<script>// {{.}}\nvar x = 1; /* {{.}} */</script>", Value("\nalert(1)"),
       "<script>// \nvar x = 1; /*  */</script>"},
  };
  RunTable(cases);
}

// Outside quotes a style value passes only if it is plain, like red, #fff or 10.5px; otherwise the
// filler replaces all of it. A backslash is refused because it can spell a letter: r\65 d reads as
// red. "EXPRESSION alert" is refused without any bracket, so the word itself counts, in either
// case.
TEST(TmplEscapeTest, Style) {
  // Inside quotes special characters become hex escapes, with a blank after them where the next
  // character could be taken for a hex digit: "Arial Black" gives Arial\20 Black, as B is one. In
  // url() the URL step runs first: a double quote becomes %22, then its '%' is style-escaped,
  // giving \25 22.
  const EscapeCase cases[] = {
      {"<style>p { color: {{.}} }</style>", Value("red"), "<style>p { color: red }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("#fff"), "<style>p { color: #fff }</style>"},
      {"<style>p { width: {{.}} }</style>", Value("10.5px"), "<style>p { width: 10.5px }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("expression(alert(1))"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("EXPRESSION alert"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("red; background: url(javascript:x)"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("red} body {"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("</style><script>alert(1)</script>"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", Value("r\\65 d"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.}}\">", Value("blue"), "<p style=\"color: blue\">"},
      {"<p style=\"color: {{.}}\">", Value("x\" onclick=\"alert(1)"),
       "<p style=\"color: ZgotmplZ\">"},
      {"<p style='x: {{.}}'>", Value("url(http://x)"), "<p style='x: ZgotmplZ'>"},
      // Strings: style escapes.
      {"<style>p { font-family: \"{{.}}\" }</style>", Value("a\"}</style>"),
       "<style>p { font-family: \"a\\22\\7d\\3c\\2fstyle\\3e\" }</style>"},
      {"<style>p { font-family: '{{.}}' }</style>", Value("Arial Black"),
       "<style>p { font-family: 'Arial\\20 Black' }</style>"},
      // url(): a URL, then style-escaped.
      {"<p style=\"background: url({{.}})\">", Value("javascript:alert(1)"),
       "<p style=\"background: url(\\23ZgotmplZ)\">"},
      {"<p style=\"background: url('{{.}}')\">", Value("JavaScript:x"),
       "<p style=\"background: url('\\23ZgotmplZ')\">"},
      {"<style>a { background: url(\"/img/{{.}}\") }</style>", Value("a\").b"),
       "<style>a { background: url(\"/img/a\\25 22\\25 29\\2e b\") }</style>"},
  };
  RunTable(cases);
}

// The context belongs to the call, not to the template: "v" holds a single action, and the same
// value comes out as the URL filler, as a quoted script string escaped for its attribute, and as
// plain text.
TEST(TmplEscapeTest, CalledTemplatesTakeTheContextOfEachCall) {
  const char* text =
      "{{define \"v\"}}{{.}}{{end}}"
      "<a href=\"{{template \"v\" .}}\" onclick=\"f({{template \"v\" .}})\">{{template \"v\" "
      ".}}</a>";
  std::string error;
  EXPECT_EQ(
      Render(text, Value("javascript:x<"), &error),
      "<a href=\"#ZgotmplZ\" onclick=\"f(&#34;javascript:x\\u003c&#34;)\">javascript:x&lt;</a>");
  EXPECT_EQ(error, "");

  // A callee may leave the context elsewhere: the caller continues from there.
  EXPECT_EQ(Render("{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">x</a>",
                   Value("javascript:x"), &error),
            "<a href=\"#ZgotmplZ\">x</a>");
  EXPECT_EQ(error, "");

  // Recursion that comes back to where it started.
  EXPECT_EQ(Render("{{define \"r\"}}{{if .}}<b>{{template \"r\" "
                   "false}}</b>{{end}}{{end}}{{template \"r\" true}}",
                   Value(), &error),
            "<b></b>");
  EXPECT_EQ(error, "");
}

// Branches must end in the same context, because the text after them is escaped one way for all
// paths; a missing else counts as an empty branch. A loop body must also end where it began, since
// the next pass starts there. After an optional "/x?" an action may stand at the start of the URL
// or in its query, and a '/' divides after x but starts a regexp after an opening bracket.
TEST(TmplEscapeTest, ContextsThatCannotBeWorkedOut) {
  // Whole messages are compared, line number included: the row that begins with a line break
  // reports t:2.
  const std::pair<const char*, const char*> cases[] = {
      {"{{if .}}<a href=\"{{end}}x\">",
       "template: t:1: {{if}} branches end in different contexts: {URL, double-quoted, start}, "
       "{text}"},
      {"<a {{if .}}title=\"x{{else}}title='x{{end}}\">",
       "template: t:1: {{if}} branches end in different contexts: {attribute value, "
       "double-quoted}, "
       "{attribute value, single-quoted}"},
      {"<script>{{with .}}\"{{end}}</script>",
       "template: t:1: {{with}} branches end in different contexts: {script string (\"), in "
       "<script>}, {script, expecting value, in <script>}"},
      {"\n{{range .}}<p title=\"{{.}}{{end}}",
       "template: t:2: on range loop re-entry: {{range}} branches end in different contexts: "
       "{text}, "
       "{attribute value, double-quoted}"},
      // A {{break}} leaves the loop in its own context, which must agree with the body's end.
      {"{{range .}}{{if .}}{{break}}{{end}}<a href=\"{{end}}\">",
       "template: t:1: {{range}} branches end in different contexts: {URL, double-quoted, start}, "
       "{text}"},
      {"<a href=\"{{.}}",
       "template: t: \"t\" ends in a non-text context: {URL, double-quoted, start}"},
      {"<a href=\"{{if .}}/x?{{end}}{{.}}\">",
       "template: t:1: an action appears in an ambiguous context within a URL"},
      {"<script>{{if .}}x{{else}}({{end}} / 2</script>",
       "template: t:1: '/' could start a division or regexp: / 2"},
      {"<script>var s = `{{.}}`;</script>",
       "template: t:1: an action inside a JS template literal is not supported"},
      {"<a on{{.}}=\"x\">", "template: t:1: an action continues an attribute name"},
      {"<a {{.}}click=\"x\">",
       "template: t:1: an attribute name is split by an action or a branch"},
      {"{{define \"r\"}}{{template \"r\" .}}<b{{end}}{{template \"r\" .}}",
       "template: t: cannot compute output context for template r: it ends in {tag} when it starts "
       "in {text}"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    // Several rows begin with ordinary text, yet the output must be empty, so the error has to be
    // found before the first byte is written.
    EXPECT_EQ(Render(text, Value(std::vector<Value>{Value(1)}), &error), "");
    EXPECT_EQ(error, want);
  }
}

// The values false and true take different branches, but both runs must fail with the same
// message: the outcome depends on the template, not on the data.
TEST(TmplEscapeTest, PreparationOutcomeIsKept) {
  auto set = Set::New();
  // Parse accepts this text; the conflict between its branches comes out only in Execute.
  ASSERT_TRUE(set->Parse("bad", "{{if .}}<a href=\"{{end}}\">").has_value());
  ASSERT_TRUE(set->Parse("good", "<p>{{.}}</p>").has_value());
  StringSink out;
  auto first = set->Execute(out, "bad", Value(false));
  auto second = set->Execute(out, "bad", Value(true));
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().message(), second.error().message());
  // A failed template does not spoil the others.
  ASSERT_TRUE(set->Execute(out, "good", Value("<")).has_value());
  // The sink is shared by all three runs, so this also shows that the failed ones wrote nothing.
  EXPECT_EQ(out.str(), "<p>&lt;</p>");
}

}  // namespace
}  // namespace platform::tmpl
