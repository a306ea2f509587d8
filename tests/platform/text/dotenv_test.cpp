/*
 * Compares the parser's map or error for given text, then loads real files and looks at the
 * process environment. The parser tests touch no outside state. The loader tests do change the
 * environment, so their fixture gives each one a directory of its own and variable names with a
 * common prefix, and removes both afterwards. Names have to come from Var, since only the names
 * recorded there are unset.
 */
#include "platform/text/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tests/support/stderr_redirect.h"

// The process's "NAME=value" strings, ended by a null pointer. POSIX leaves the declaration to the
// program.
extern char** environ;

namespace platform::text {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(Dotenv, ParsesDefinitions) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<Vars> want;  // nullopt: the file is malformed
  } cases[] = {
      {"empty file", "", Vars{}},
      {"equals and colon", "A=1\nB: 2\n", Vars{{"A", "1"}, {"B", "2"}}},
      {"blanks around the separator", "A = 1\nB :2\n", Vars{{"A", "1"}, {"B", "2"}}},
      {"export prefix", "export A=1\n  export\tB=2", Vars{{"A", "1"}, {"B", "2"}}},
      {"key named export", "export=1", Vars{{"export", "1"}}},
      {"key characters", "a.B_9=x", Vars{{"a.B_9", "x"}}},
      {"blank and comment lines", "\n   \n# c=1\n  # d\nA=1\n\n", Vars{{"A", "1"}}},
      {"CRLF line ends", "A=1\r\nB='2'\r\nC=\"3\"\r\n", Vars{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"last definition wins", "A=1\nA=2", Vars{{"A", "2"}}},
      {"empty value", "A=\nB=''\nC=\"\"", Vars{{"A", ""}, {"B", ""}, {"C", ""}}},
      // Unquoted values.
      {"unquoted trimmed", "A=  a b  \t", Vars{{"A", "a b"}}},
      {"comment after white space", "A=a #c\nB=a\t# c", Vars{{"A", "a"}, {"B", "a"}}},
      {"hash without white space kept", "A=a#b\nB=#b", Vars{{"A", "a#b"}, {"B", "#b"}}},
      {"comment right after the separator's blanks", "A= #c", Vars{{"A", ""}}},
      {"backslashes literal unquoted", R"(A=a\nb)", Vars{{"A", R"(a\nb)"}}},
      {"unquoted quotes inside kept", "A=a'b\"c", Vars{{"A", "a'b\"c"}}},
      // Single quotes: as they stand.
      {"single quoted literal", R"(A='a $B \n # c')", Vars{{"A", R"(a $B \n # c)"}}},
      {"single quoted then comment", "A='a' # c", Vars{{"A", "a"}}},
      {"single quoted multi-line", "A='a\nb'\nB=1", Vars{{"A", "a\nb"}, {"B", "1"}}},
      // Double quotes: escapes and references.
      {"double quoted escapes", R"(A="a\nb\rc\"d\\e\qf")", Vars{{"A", "a\nb\rc\"d\\eqf"}}},
      {"double quoted keeps blanks and hash", R"(A=" a # b ")", Vars{{"A", " a # b "}}},
      {"double quoted multi-line", "A=\"a\nb\"\nB=1", Vars{{"A", "a\nb"}, {"B", "1"}}},
      {"escaped dollar is literal", "B=x\nA=\"\\$B\"", Vars{{"A", "$B"}, {"B", "x"}}},
      // References: earlier definitions of the file only.
      {"references", "B=x\nA=\"<$B>\"\nC=${B}y\nD=$B_",
       Vars{{"A", "<x>"}, {"B", "x"}, {"C", "xy"}, {"D", ""}}},
      {"reference to a later key is empty", "A=$B\nB=x", Vars{{"A", ""}, {"B", "x"}}},
      {"reference to self extends", "P=a\nP=$P:b", Vars{{"P", "a:b"}}},
      {"lower-case names are no reference", "b=x\nA=$b", Vars{{"A", "$b"}, {"b", "x"}}},
      {"lone and unclosed dollar", "A=$\nB=${C\nC=a$", Vars{{"A", "$"}, {"B", "${C"}, {"C", "a$"}}},
      {"not from the environment", "A=$PATH", Vars{{"A", ""}}},
      // Malformed lines.
      {"no separator", "A=1\nB\n", std::nullopt},
      {"empty key", "=1", std::nullopt},
      {"bad key character", "A-B=1", std::nullopt},
      {"export without key", "export ", std::nullopt},
      {"unclosed single quote", "A='abc", std::nullopt},
      {"unclosed double quote", "A=\"abc\nB=1", std::nullopt},
      {"text after closing quote", "A='a'b", std::nullopt},
      {"NUL byte", std::string("A=a\0b", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.content);
    // Stops the test on a mismatch, because the comparison below dereferences got, which holds a
    // map only when parsing succeeded.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Dotenv, ErrorNamesTheLine) {
  auto got = ParseDotenv("A=1\nB='x\ny'\nbad line\n");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("line 4"), std::string::npos) << got.error().message();
}

// A value that doubles on every line reaches gigabytes in forty lines; the file must fail
// instead, naming the line where the bound was passed, and a value just under it must pass.
TEST(Dotenv, ValueGrowingThroughReferencesIsBounded) {
  std::string doubling = "A=xxxxxxxxxxxxxxxx\n";  // 16 bytes, doubled 13 times is 128 KiB
  // The references are resolved against the earlier A before the new value replaces it, so each
  // line doubles the length.
  for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
  auto got = ParseDotenv(doubling);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("line 15"), std::string::npos) << got.error().message();

  std::string at_bound = "A=xxxxxxxxxxxxxxxx\n";
  // Thirteen doublings end exactly on the bound, which is therefore allowed. The value is double
  // quoted and mixes $A with ${A}, so these forms are measured like the plain one above.
  for (int i = 0; i < 13; ++i) at_bound += "A=\"$A${A}\"\n";
  auto fits = ParseDotenv(at_bound);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->at("A").size(), 128u * 1024u);
}

class LoadDotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dotenv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The process id makes a clash with a variable inherited from the parent process unlikely.
    prefix_ = "NPS_DOTENV_TEST_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    // Unsetting a name that was never set does nothing, so tests that expect no variable need no
    // special handling.
    for (const auto& name : names_) unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }

  // Builds a full variable name and records it for TearDown. It returns a copy, since a later
  // push_back may move the strings held in names_.
  std::string Var(const std::string& suffix) {
    names_.push_back(prefix_ + suffix);
    return names_.back();
  }
  std::filesystem::path Write(const std::string& content) {
    auto path = dir_ / ".env";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path reaches the loader. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Keeps an unset variable (nullopt) apart from one set to nothing (an empty string), a
  // difference that EnvironmentWinsEvenWhenEmpty depends on.
  static std::optional<std::string> Get(const std::string& name) {
    const char* v = getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path dir_;
  std::string prefix_;
  std::vector<std::string> names_;
};

TEST_F(LoadDotenvTest, EnvironmentWinsEvenWhenEmpty) {
  auto set = Var("SET"), empty = Var("EMPTY"), fresh = Var("FRESH");
  setenv(set.c_str(), "from-env", 1);
  // Set but empty still counts as set: a loader that tested the value for emptiness would replace
  // it with "file".
  setenv(empty.c_str(), "", 1);
  LoadDotenv(Write(set + "=file\n" + empty + "=file\n" + fresh + "=file\n"));
  EXPECT_EQ(Get(set), "from-env");
  EXPECT_EQ(Get(empty), "");
  EXPECT_EQ(Get(fresh), "file");
}

TEST_F(LoadDotenvTest, MalformedLineAppliesNothing) {
  auto a = Var("A"), b = Var("B");
  // A good line stands before the bad one, so a loader that set variables while still parsing
  // would leave the first behind.
  LoadDotenv(Write(a + "=1\nthis is not a definition\n" + b + "=2\n"));
  EXPECT_EQ(Get(a), std::nullopt);
  EXPECT_EQ(Get(b), std::nullopt);
}

// Keeps whole "NAME=value" entries, so a changed value shows up as well as a name added or
// removed. The order of the entries does not matter.
std::set<std::string> Environment() {
  std::set<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.insert(*e);
  return vars;
}

TEST_F(LoadDotenvTest, MissingOrUnreadableFileIsIgnored) {
  // Missing, a directory, and a symbolic link to nothing: the environment stays exactly as it
  // was and nothing is said.
  std::filesystem::create_symlink(dir_ / "absent.env", dir_ / "dangling.env");
  const std::set<std::string> before = Environment();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner scope ends the redirection before the read below. read returns 0 only once no
    // write end of the pipe is open and nothing was written; with an end still open it would
    // block.
    test_support::StderrRedirect quiet(fds[1]);
    LoadDotenv(dir_ / "absent.env");
    LoadDotenv(dir_);  // a directory cannot be read as a file
    LoadDotenv(dir_ / "dangling.env");
  }
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0) << "LoadDotenv wrote to standard error";
  ::close(fds[0]);
  EXPECT_EQ(Environment(), before);
}

}  // namespace
}  // namespace platform::text
