#include "platform/http/fileserver/clean_path.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CleanPath, ResolvesDotsAndSlashesWithoutLeavingTheRoot) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/../../..", "/"},
      {"/a/..b/c..", "/a/..b/c.."},  // dots inside a name are a name
      {"/...", "/..."},
      {"/a\\..\\..\\b", "/a\\..\\..\\b"},  // a backslash is an ordinary byte here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::http
