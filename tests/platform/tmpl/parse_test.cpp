// The language as the parser reads it: each case gives a template and the tree it parses to,
// written back in a compact canonical form, or the exact error with its line.
#include "platform/tmpl/parse.h"

#include <gtest/gtest.h>

#include "platform/tmpl/escape.h"
#include "platform/tmpl/set.h"

namespace platform::tmpl {
namespace {

using detail::Arg;
using detail::Node;
using detail::NodeList;
using detail::Pipeline;

// Arguments can hold a parenthesised pipeline and pipelines hold arguments, so the two functions
// call each other and one must be declared ahead.
std::string Summary(const Pipeline& p);

// An argument is written as its base followed by its field chain. The variable $ with field A
// gives "$.A", and a parenthesised call with two fields gives "(any .).X.Y".
std::string Summary(const Arg& a) {
  std::string out;
  switch (a.kind) {
    case Arg::Kind::kDot:
      // A dot with fields starts out empty because the loop at the end puts a "." before each
      // field. Reg and Nota give ".Reg.Nota", where a leading dot here would give "..Reg.Nota".
      out = a.fields.empty() ? "." : "";
      break;
    case Arg::Kind::kVariable:
    case Arg::Kind::kFunc:
      out = a.name;
      break;
    case Arg::Kind::kLiteral:
      // Strings are quoted but their content is not escaped again, so an escaped quote or newline
      // in the template appears in the summary as the character itself.
      out = a.literal.kind() == Value::Kind::kString ? "\"" + Print(a.literal) + "\""
            : a.literal.IsNil()                      ? "nil"
                                                     : Print(a.literal);
      // The suffix tells a double from an integer with the same digits: 1e3 becomes 1000f while
      // 1_000 becomes 1000.
      if (a.literal.kind() == Value::Kind::kDouble) out += "f";
      break;
    case Arg::Kind::kPipe:
      out = "(" + Summary(*a.pipe) + ")";
      break;
  }
  for (const auto& f : a.fields) out += "." + f;
  return out;
}

// Declared variables come first, then the operator, then the commands joined by " | " and their
// arguments by spaces, as in "$i, $v := .L".
std::string Summary(const Pipeline& p) {
  std::string out;
  for (size_t i = 0; i < p.decls.size(); ++i) out += (i ? ", " : "") + p.decls[i];
  // The assign flag is all that separates changing an existing variable from declaring a new one,
  // so it has to be visible in the summary.
  if (!p.decls.empty()) out += p.assign ? " = " : " := ";
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    if (i) out += " | ";
    for (size_t j = 0; j < p.cmds[i].args.size(); ++j)
      out += (j ? " " : "") + Summary(p.cmds[i].args[j]);
  }
  return out;
}

// Blocks recurse into their own lists. The switch has no default, so a node kind without a case
// here would add nothing to the summary.
std::string Summary(const NodeList& list) {
  std::string out;
  for (const auto& n : list) {
    switch (n->kind) {
      case Node::Kind::kText:
        // Each text node gets its own quotes, which shows where the parser split the text: "a" and
        // "b" around a removed comment stay two nodes.
        out += "\"" + n->source + "\"";
        break;
      case Node::Kind::kAction:
        out += "{{" + Summary(*n->pipe) + "}}";
        break;
      case Node::Kind::kIf:
      case Node::Kind::kRange:
      case Node::Kind::kWith: {
        std::string word = n->kind == Node::Kind::kIf      ? "if"
                           : n->kind == Node::Kind::kRange ? "range"
                                                           : "with";
        out += "{{" + word + " " + Summary(*n->pipe) + "}}" + Summary(n->list);
        // An else branch without nodes is left out, so it reads the same as no else. An "else if"
        // has no form of its own and appears as an if nested in the else list.
        if (!n->else_list.empty()) out += "{{else}}" + Summary(n->else_list);
        out += "{{end}}";
        break;
      }
      case Node::Kind::kTemplate:
        // A call without an argument has a null pipe, so the pointer is tested before it is
        // followed.
        out += "{{template \"" + n->name + "\"" + (n->pipe ? " " + Summary(*n->pipe) : "") + "}}";
        break;
      case Node::Kind::kBreak:
        out += "{{break}}";
        break;
      case Node::Kind::kContinue:
        out += "{{continue}}";
        break;
    }
  }
  return out;
}

// A function table like an application's: one function with a declared arity, one variadic.
FuncMap TestFuncs() {
  FuncMap funcs;
  // The function bodies do nothing because the parser expectations depend only on the names and
  // the declared argument counts.
  funcs["two"] = {[](std::span<const Value>) -> Result<Value> { return Value(); }, 2};
  funcs["any"] = {[](std::span<const Value>) -> Result<Value> { return Value(); }, Func::kVariadic};
  return funcs;
}

struct TreeCase {
  const char* text;
  const char* want;  // the trees, "name=summary" joined by "; "
};

TEST(TmplParseTest, Trees) {
  // The main tree comes first and defined templates follow it. A block yields both a call in place
  // and a tree of its own. The space decides about a dash: {{-2}} is a negative number, while {{-
  // 3 -}} trims and holds 3. In the row ending in " -}}" the action was already closed, so those
  // characters are plain text.
  const TreeCase cases[] = {
      {"", "t="},
      {"plain text", "t=\"plain text\""},
      {"{{.}}", "t={{.}}"},
      {"a{{.Reg.Nota}}b", "t=\"a\"{{.Reg.Nota}}\"b\""},
      {"{{$}}{{$.A}}", "t={{$}}{{$.A}}"},
      {"{{$x := .A}}{{$x.B}}{{$x = 2}}", "t={{$x := .A}}{{$x.B}}{{$x = 2}}"},
      {"{{.A | printf \"%s\" | len}}", "t={{.A | printf \"%s\" | len}}"},
      {"{{two (len .A) 3}}", "t={{two (len .A) 3}}"},
      {"{{(any .).X.Y}}", "t={{(any .).X.Y}}"},
      {"{{\"q\\\"\\n\"}}{{`raw\\n`}}", "t={{\"q\"\n\"}}{{\"raw\\n\"}}"},
      {"{{1}}{{-2}}{{0x1F}}{{1_000}}{{1.5}}{{1e3}}{{true}}{{nil}}",
       "t={{1}}{{-2}}{{31}}{{1000}}{{1.5f}}{{1000f}}{{true}}{{nil}}"},
      {"{{if .A}}x{{else if .B}}y{{else}}z{{end}}",
       "t={{if .A}}\"x\"{{else}}{{if .B}}\"y\"{{else}}\"z\"{{end}}{{end}}"},
      {"{{range $i, $v := .L}}{{$i}}{{if $v}}{{break}}{{end}}{{continue}}{{else}}none{{end}}",
       "t={{range $i, $v := .L}}{{$i}}{{if "
       "$v}}{{break}}{{end}}{{continue}}{{else}}\"none\"{{end}}"},
      {"{{with $x := .A}}{{$x}}{{else with .B}}b{{end}}",
       "t={{with $x := .A}}{{$x}}{{else}}{{with .B}}\"b\"{{end}}{{end}}"},
      {"{{define \"d\"}}D{{.}}{{end}}x{{template \"d\" .}}",
       "t=\"x\"{{template \"d\" .}}; d=\"D\"{{.}}"},
      {"{{block \"b\" .A}}B{{end}}", "t={{template \"b\" .A}}; b=\"B\""},
      // Trim markers eat the white space beside them, comments vanish.
      {"a  {{- .}} \n b {{.}} -}}", "t=\"a\"{{.}}\" \n b \"{{.}}\" -}}\""},
      {"a \n{{- /* note */ -}}\n b", "t=\"a\"\"b\""},
      {"x{{/* multi\nline */}}y", "t=\"x\"\"y\""},
      {"{{- 3 -}}", "t={{3}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FuncMap funcs = TestFuncs();
    auto trees = detail::ParseTemplate("t", c.text, funcs);
    // The assertion stops the test here on a parse error, since the trees are dereferenced below.
    ASSERT_TRUE(trees.has_value()) << trees.error().message();
    std::string got;
    for (const auto& tree : *trees) {
      if (!got.empty()) got += "; ";
      got += tree->name + "=" + Summary(tree->root);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TmplParseTest, ErrorsNameTheTemplateAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{nope}}", "template: t:1: function \"nope\" not defined"},
      {"a\n\nb {{.A", "template: t:3: unclosed action"},
      {"{{.A}\n}", "template: t:1: unexpected \"}\" in command"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"x\n{{/* open", "template: t:2: unclosed comment"},
      {"\n{{if .A}}x", "template: t:2: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{range}}{{end}}", "template: t:1: missing value for range"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{define \"x\"}}{{end}}{{end}}",
       "template: t:1: unexpected <define> in command"},
      {"\n\n{{two 1}}", "template: t:3: wrong number of args for two: want 2 got 1"},
      {"{{1 | two 2 3}}", "template: t:1: wrong number of args for two: want 2 got 3"},
      {"{{not}}", "template: t:1: wrong number of args for not: want 1 got 0"},
      {"{{.A 1}}", "template: t:1: can't give argument to non-function .A"},
      {"{{1 | .A}}", "template: t:1: can't give argument to non-function .A"},
      {"{{0x}}", "template: t:1: bad number syntax: \"0x\""},
      {"{{99999999999999999999}}", "template: t:1: bad number syntax: \"99999999999999999999\""},
      {"{{template .A}}", "template: t:1: unexpected <.A> in template clause"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{\"a\".B}}", "template: t:1: unexpected . after term quoted string"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    FuncMap funcs = TestFuncs();
    auto trees = detail::ParseTemplate("t", text, funcs);
    ASSERT_FALSE(trees.has_value());
    EXPECT_EQ(trees.error().message(), want);
  }
  // Nesting is bounded, so that hostile text cannot exhaust the stack.
  FuncMap funcs;
  // The parentheses balance, so depth is the only thing wrong with this text.
  std::string parens = "{{" + std::string(1000, '(') + "1" + std::string(1000, ')') + "}}";
  auto deep = detail::ParseTemplate("t", parens, funcs);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "template: t:1: nesting too deep");
  std::string ifs;
  // None of these blocks is closed, so expecting the depth error and not an unexpected EOF shows
  // that the limit applies on the way down, before the end of the text is reached.
  for (int i = 0; i < 1000; ++i) ifs += "{{if 1}}";
  deep = detail::ParseTemplate("t", ifs, funcs);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "template: t:1: nesting too deep");
}

TEST(TmplSetTest, NamespaceAndLifecycle) {
  auto set = Set::New();
  EXPECT_TRUE(set->Lookup(""));  // the root
  ASSERT_TRUE(set->Funcs(TestFuncs()).has_value());
  ASSERT_TRUE(set->Parse("a.html", "A{{define \"part\"}}P{{end}}").has_value());
  // The part called here was defined inside a.html, which works because all files parsed into one
  // set share its names.
  ASSERT_TRUE(set->Parse("b.html", "{{two 1 2}}{{template \"part\"}}").has_value());
  // The names are expected in sorted order and include the root and the nested define. The extra
  // parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"", "a.html", "b.html", "part"}));

  // Functions come before parsing: templates already resolved theirs.
  EXPECT_FALSE(set->Funcs(TestFuncs()).has_value());

  // A failed parse adds nothing, not even the templates defined before the error.
  auto bad = set->Parse("c.html", "{{define \"q\"}}{{end}}{{if}}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "template: c.html:1: missing value for if");
  EXPECT_FALSE(set->Lookup("c.html"));
  // The define of q was complete before the error, so its absence shows that trees are added only
  // once the whole text has parsed.
  EXPECT_FALSE(set->Lookup("q"));

  // A blank redefinition keeps the body; a real one replaces it.
  ASSERT_TRUE(set->Parse("d.html", "{{define \"part\"}}  {{end}}").has_value());
  StringSink out;
  ASSERT_TRUE(set->Execute(out, "part", Value()).has_value());
  // The body in d.html is only white space, so the P from a.html must still be there.
  EXPECT_EQ(out.str(), "P");
  // This check has to follow the execution above, since it is the execution that closes the set to
  // further parsing.
  EXPECT_FALSE(set->Parse("e.html", "x").has_value()) << "parsing after an execution";
}

TEST(TmplSetTest, RedefinitionReplacesBeforeExecution) {
  auto set = Set::New();
  ASSERT_TRUE(set->Parse("a", "{{define \"p\"}}old{{end}}").has_value());
  // Both bodies have real content, so the later parse wins. The replacement is possible only
  // because nothing in the set has been executed yet.
  ASSERT_TRUE(set->Parse("b", "{{define \"p\"}}new{{end}}").has_value());
  StringSink out;
  ASSERT_TRUE(set->Execute(out, "p", Value()).has_value());
  EXPECT_EQ(out.str(), "new");
}

}  // namespace
}  // namespace platform::tmpl
