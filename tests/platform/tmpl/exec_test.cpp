// Execution: what each construct writes for given data, and how failures are reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "platform/tmpl/set.h"

namespace platform::tmpl {
namespace {

using namespace std::chrono_literals;

// A quantity of 0 counts as false in a template, which the range tests use to skip or fail on one
// item.
struct Item {
  std::string name;
  int64_t qty;
};

// Both optionals are absent unless a test sets them, and an absent one reaches the template as a
// nil value.
struct Record {
  std::string id;
  std::optional<int> nota;
  std::optional<std::string> texto;
  TimePoint criado;
  std::vector<Item> items;
  std::vector<std::string> tags;
};

}  // namespace

// The declarative form: a table of members.
template <>
struct Fields<Item> {
  // Pairs the name used in templates with the member it reads. The unnamed namespace is closed
  // around these specializations because they must be declared in a namespace that encloses the
  // primary template.
  static constexpr auto kList = std::tuple{Field{"Name", &Item::name}, Field{"Qty", &Item::qty}};
};

// The computed form: a Get function (and no kNames, so the record prints as "{}").
template <>
struct Fields<Record> {
  // Returning nullopt means that the record has no such field, which ends the execution with an
  // error. An absent optional is different: the field exists and its value is nil, which prints as
  // nothing.
  static std::optional<Value> Get(const Record& r, std::string_view f) {
    if (f == "ID") return ValueOf(r.id);
    if (f == "Nota") return ValueOf(r.nota);
    if (f == "Texto") return ValueOf(r.texto);
    if (f == "Criado") return ValueOf(r.criado);
    if (f == "Items") return ValueOf(r.items);
    if (f == "Tags") return ValueOf(r.tags);
    return std::nullopt;
  }
};

namespace {

// Functions of the kind an application registers: a list builder and a comparison that
// accepts an absent first argument.
FuncMap AppFuncs() {
  FuncMap funcs;
  // The number after the function is its argument count. A call that does not match it, such as
  // "seq 1", fails with "want 2 got 1" and the body is not entered, so args[0] and args[1] exist
  // here.
  funcs["seq"] = {[](std::span<const Value> args) -> Result<Value> {
                    auto a = IntArg(args, 0);
                    if (!a) return Fail(a.error());
                    auto b = IntArg(args, 1);
                    if (!b) return Fail(b.error());
                    std::vector<Value> out;
                    // Both ends are included: 1 and 3 give three values, while 3 and 1 give an
                    // empty list, which sends a range to its else branch.
                    for (int64_t i = *a; i <= *b; ++i) out.emplace_back(i);
                    return Value(std::move(out));
                  },
                  2};
  funcs["noteEq"] = {[](std::span<const Value> args) -> Result<Value> {
                       // The nil test comes before the conversion to int, so an absent note
                       // compares as false instead of going through IntArg. The second argument is
                       // not looked at in that case.
                       if (args[0].IsNil()) return Value(false);
                       auto a = IntArg(args, 0);
                       if (!a) return Fail(a.error());
                       auto b = IntArg(args, 1);
                       if (!b) return Fail(b.error());
                       return Value(*a == *b);
                     },
                     2};
  // The next two fail in different ways, one by returning an error and one by throwing. Both must
  // come out of Execute as "error calling" followed by the function name and the text.
  funcs["fail"] = {[](std::span<const Value>) -> Result<Value> { return Fail("boom"); }, 0};
  funcs["throws"] = {
      [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("bad"); }, 0};
  return funcs;
}

class TmplExecTest : public testing::Test {
 protected:
  void SetUp() override {
    // Times print in local time: fix the zone so the expectations hold anywhere.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ now; localtime_r is not required to look at it again
    // by itself.
    tzset();
    full_.id = "r1";
    full_.nota = 7;
    full_.texto = "ok";
    full_.criado =
        TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 5)) + 13h + 4min + 5s;
    // The zero for "ink" sits in the middle, so a loop that skips, stops or fails there shows what
    // happens before and after it.
    full_.items = {{"pen", 2}, {"ink", 0}, {"pad", 5}};
    full_.tags = {"a", "b"};
    // Everything else in empty_ keeps its default: no optionals and empty lists.
    empty_.id = "r2";
  }

  // Output and error text ("" on success) of executing `text` as "t".
  std::pair<std::string, std::string> Run(std::string_view text, const Value& data) {
    // A new set for each run keeps the templates defined by one case out of the next.
    auto set = Set::New();
    EXPECT_TRUE(set->Funcs(AppFuncs()).has_value());
    auto parsed = set->Parse("t", text);
    // Errors from parsing and from execution are returned in the same place, so the tables below
    // compare messages without saying at which stage they arise.
    if (!parsed) return {"", parsed.error().message()};
    StringSink out;
    auto s = set->Execute(out, "t", data);
    // The text written so far is returned even after a failure, which
    // FailurePartWayKeepsEarlierOutput relies on.
    return {out.str(), s ? "" : s.error().message()};
  }

  Record full_, empty_;
};

struct ExecCase {
  const char* text;
  const char* want;
};

TEST_F(TmplExecTest, Constructs) {
  // Some rows turn on a small difference. "$x = 2" changes the outer variable, but "$x := 5"
  // inside an if declares a new one that ends with the block, hence "51". print puts a space only
  // between two operands that are not strings, hence "1 2x3". Quotes come out as "&#34;" because
  // printed values are escaped for HTML.
  const ExecCase cases[] = {
      // Fields of a registered record, optional fields present.
      {"{{.ID}}/{{.Nota}}/{{.Texto}}", "r1/7/ok"},
      {"{{.Criado}}", "2024-03-05 13:04:05"},
      {"{{formatTime .Criado \"%d/%m/%Y\"}}", "05/03/2024"},
      {"{{(index .Items 2).Name}} {{index .Items 0 \"Qty\"}}", "pad 2"},
      {"{{.Items}}", "[{pen 2} {ink 0} {pad 5}]"},
      // Variables, $ and the dot.
      {"{{$n := .Nota}}{{with .Items}}{{$n}}-{{len .}}-{{$.ID}}{{end}}", "7-3-r1"},
      {"{{$x := 1}}{{range .Tags}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := 1}}{{if true}}{{$x := 5}}{{$x}}{{end}}{{$x}}", "51"},
      // range with index, else, break and continue.
      {"{{range $i, $it := .Items}}{{$i}}:{{$it.Name}} {{end}}", "0:pen 1:ink 2:pad "},
      {"{{range .Items}}{{if not .Qty}}{{continue}}{{end}}{{.Name}}{{end}}", "penpad"},
      {"{{range .Items}}{{if eq .Name \"ink\"}}{{break}}{{end}}{{.Name}}{{end}}", "pen"},
      {"{{range seq 1 3}}{{.}}{{end}}|{{range seq 3 1}}x{{else}}none{{end}}", "123|none"},
      // if / else if / else; with / else.
      {"{{if gt .Nota 8}}high{{else if gt .Nota 5}}mid{{else}}low{{end}}", "mid"},
      {"{{with .Texto}}[{{.}}]{{else}}none{{end}}", "[ok]"},
      {"{{range seq 1 3}}{{if noteEq $.Nota .}}*{{else}}.{{end}}{{end}}", "..."},
      // define / template / block.
      {"{{define \"li\"}}<li>{{.}}</li>{{end}}{{range .Tags}}{{template \"li\" .}}{{end}}",
       "<li>a</li><li>b</li>"},
      {"{{block \"b\" .ID}}[{{.}}]{{end}}", "[r1]"},
      {"{{template \"nodata\"}}{{define \"nodata\"}}({{.}}){{end}}", "()"},
      // Trim markers.
      {"a\n  {{- .ID -}}  \nb", "ar1b"},
      // Built-ins.
      {"{{eq .Nota 7}} {{eq .ID \"x\" \"r1\"}} {{ne 1 2}} {{lt 1 1.5}} {{le \"a\" \"b\"}} {{ge 2 "
       "3}}",
       "true true true true true false"},
      {"{{and 1 \"\" 2}}|{{or 0 \"\" \"z\"}}|{{and 1 2}}|{{not 0}}", "|z|2|true"},
      {"{{len .ID}} {{len .Tags}} {{print 1 2 \"x\" 3}} {{printf \"%d%%|%s|%v|%q\" 5 .ID .Tags "
       "\"a\\\"\"}}",
       "2 2 1 2x3 5%|r1|[a b]|&#34;a\\&#34;&#34;"},
      {"{{html \"<b>\"}} {{js \"it's\"}} {{urlquery \"a b&c\"}}", "&lt;b&gt; it\\u0027s a%20b%26c"},
      {"{{1.5}} {{-3}} {{true}} {{nil}}|", "1.5 -3 true |"},
      // An and/or stops at the deciding operand: the failing function is never called.
      {"{{or 1 fail}}{{and 0 fail}}", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [out, err] = Run(c.text, ValueOf(full_));
    // The error is compared before the output, so a failed case shows its reason first.
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, c.want);
  }
}

// A field of a nil value is nil again, so ".Nota.X" prints nothing here, whereas ".ID.X" on a
// string is an error.
TEST_F(TmplExecTest, AbsentValues) {
  // Absent optionals print as nothing, are false, and their fields are absent too.
  const ExecCase cases[] = {
      {"[{{.Nota}}][{{.Texto}}][{{.Nota.X}}]", "[][][]"},
      {"{{if .Nota}}yes{{else}}no{{end}}", "no"},
      {"{{with .Texto}}{{.}}{{else}}none{{end}}", "none"},
      {"{{range .Items}}x{{else}}empty{{end}}", "empty"},
      {"{{noteEq .Nota 7}} {{eq .Nota nil}}", "false true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [out, err] = Run(c.text, ValueOf(empty_));
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(TmplExecTest, OwnedValues) {
  ValueMap map;
  map["k"] = Value("v");
  map["n"] = Value(std::vector<Value>{Value(1), Value(2.5), Value()});
  auto [out, err] = Run("{{.k}} {{.n}} {{.missing}}| {{len .}}", Value(std::move(map)));
  EXPECT_EQ(err, "");
  // A missing key of a map prints nothing and is no error, unlike an unknown field of a record.
  // The nil at the end of the list also prints as nothing, which leaves the space before the
  // bracket, and len counts the two keys.
  EXPECT_EQ(out, "v [1 2.5 ] | 2");
}

TEST_F(TmplExecTest, Errors) {
  // The line in each message is that of the action, so the leading line break in the first case
  // gives 2. A piped value is added as the last argument, so "3 | noteEq 1 2" counts as three. The
  // template that calls itself must end at the depth limit and not by exhausting the stack.
  const std::pair<const char*, const char*> cases[] = {
      {"\n{{.Nope}}", "template: t:2: executing \"t\": can't evaluate field Nope in type record"},
      {"{{.ID.X}}", "template: t:1: executing \"t\": can't evaluate field X in type string"},
      {"{{seq 1 \"2\"}}",
       "template: t:1: executing \"t\": error calling seq: argument 2: expected int, got string"},
      {"{{noteEq .Nota \"7\"}}",
       "template: t:1: executing \"t\": error calling noteEq: argument 2: expected int, got "
       "string"},
      {"{{seq 1}}", "template: t:1: wrong number of args for seq: want 2 got 1"},
      {"{{3 | noteEq 1 2}}", "template: t:1: wrong number of args for noteEq: want 2 got 3"},
      {"{{index .Tags 5}}",
       "template: t:1: executing \"t\": error calling index: index out of range: 5"},
      {"{{lt .ID 1}}",
       "template: t:1: executing \"t\": error calling lt: incompatible types for comparison: "
       "string and int"},
      {"{{len 3}}", "template: t:1: executing \"t\": error calling len: len of int"},
      {"{{printf \"%d\" \"x\"}}",
       "template: t:1: executing \"t\": error calling printf: printf: %d needs an int, got string"},
      {"{{printf \"%s %s\" 1}}",
       "template: t:1: executing \"t\": error calling printf: printf: missing argument for %s"},
      {"{{range .ID}}{{end}}", "template: t:1: executing \"t\": range can't iterate over string"},
      {"{{template \"missing\"}}", "template: t:1: no such template \"missing\""},
      {"{{throws}}", "template: t:1: executing \"t\": error calling throws: bad"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "template: t:1: executing \"r\": exceeded maximum template depth"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto [out, err] = Run(text, ValueOf(full_));
    // Only the message is compared, since what was written before the failure is the subject of
    // the next test.
    EXPECT_EQ(err, want);
  }
}

TEST_F(TmplExecTest, FailurePartWayKeepsEarlierOutput) {
  auto [out, err] =
      Run("<p>{{.ID}}</p>{{range .Items}}{{.Name}},{{if not .Qty}}{{fail}}{{end}}{{end}}tail",
          ValueOf(full_));
  // "pen" has a quantity of 2 and passes. "ink" is written first and then fails on its 0, so "pad"
  // and "tail" are never reached. Output already sent to the sink is not taken back.
  EXPECT_EQ(out, "<p>r1</p>pen,ink,");
  EXPECT_EQ(err, "template: t:1: executing \"t\": error calling fail: boom");
}

TEST_F(TmplExecTest, FunctionMayExecuteAnotherTemplate) {
  // The executor reuses per-thread buffers: an execution nested in a function must not share
  // them with the one that called it.
  auto inner = Set::New();
  ASSERT_TRUE(inner->Parse("inner", "{{range .}}[{{.}}]{{end}}").has_value());
  auto outer = Set::New();
  FuncMap funcs;
  // The function holds inner by reference, so inner must live as long as outer can still be
  // executed. An error of the nested execution is passed on as the error of the function.
  funcs["render"] = {[&](std::span<const Value> args) -> Result<Value> {
                       StringSink out;
                       if (auto s = inner->Execute(out, "inner", args[0]); !s)
                         return Fail(s.error());
                       return Value(out.str());
                     },
                     1};
  ASSERT_TRUE(outer->Funcs(std::move(funcs)).has_value());
  // The nested call runs in the middle of each pass. Its own range over the same tags must leave
  // the outer index and element intact, since $t is printed after it: "0", then "[a][b]", then
  // "a;".
  ASSERT_TRUE(
      outer->Parse("outer", "{{range $i, $t := .Tags}}{{$i}}{{render $.Tags}}{{$t}};{{end}}")
          .has_value());
  StringSink out;
  ASSERT_TRUE(outer->Execute(out, "outer", ValueOf(full_)).has_value());
  EXPECT_EQ(out.str(), "0[a][b]a;1[a][b]b;");
}

TEST_F(TmplExecTest, SetLevelLookups) {
  auto set = Set::New();
  ASSERT_TRUE(set->Parse("page", "{{template \"part\" .}}").has_value());
  StringSink out;
  // Asking Execute for an unknown name gives a message about the set, with no template name or
  // line, because no calling template is involved.
  auto missing = set->Execute(out, "other", Value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "template: no template \"other\" associated with the set");
  auto root = set->Execute(out, "", Value());
  EXPECT_FALSE(root.has_value()) << "the root is never executed";
  // A callee that does not exist fails the preparation, the same way every time.
  for (int i = 0; i < 2; ++i) {
    // The second round finds the set after a failed preparation and must get the same message, not
    // a half-prepared template that runs.
    auto s = set->Execute(out, "page", Value());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "template: page:1: no such template \"part\"");
  }
  // All the failed calls above shared this sink, and none of them may have written to it.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace platform::tmpl
