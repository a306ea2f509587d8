// Many threads executing templates of one set for the first time at once: the preparation
// happens under the set's lock, the executions in parallel, and every thread sees the same
// output (or the same preparation error).
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/tmpl/set.h"

namespace platform::tmpl {
namespace {

constexpr int kThreads = 16;

TEST(TmplConcurrencyTest, FirstExecutionsRaceSafely) {
  auto set = Set::New();
  ASSERT_TRUE(set->Parse("page",
                         "{{define \"row\"}}<li title=\"{{.}}\">{{.}}</li>{{end}}"
                         "<ul>{{range .}}{{template \"row\" .}}{{end}}</ul>"
                         "<script>var v = {{.}};</script><a href=\"{{index . 0}}\">x</a>")
                  .has_value());
  ASSERT_TRUE(set->Parse("broken", "{{if .}}<a href=\"{{end}}\">").has_value());
  Value data(std::vector<Value>{Value("javascript:x"), Value("<b>"), Value("\"q\"")});

  std::vector<std::string> outputs(kThreads), errors(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      StringSink out;
      // Half the threads begin with the template that fails its preparation.
      std::string_view first = i % 2 ? "broken" : "page";
      std::string_view second = i % 2 ? "page" : "broken";
      auto a = set->Execute(out, first, data);
      auto b = set->Execute(out, second, data);
      outputs[i] = out.str();
      errors[i] = (a ? "" : a.error().message()) + "|" + (b ? "" : b.error().message());
    });
  }
  for (auto& t : threads) t.join();

  const std::string page =
      "<ul><li title=\"javascript:x\">javascript:x</li><li title=\"&lt;b&gt;\">&lt;b&gt;</li>"
      "<li title=\"&#34;q&#34;\">&#34;q&#34;</li></ul>"
      "<script>var v = [\"javascript:x\",\"\\u003cb\\u003e\",\"\\u0022q\\u0022\"];</script>"
      "<a href=\"#ZgotmplZ\">x</a>";
  const std::string broken =
      "template: broken:1: {{if}} branches end in different contexts: {URL, double-quoted, start}, "
      "{text}";
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outputs[i], page);
    EXPECT_EQ(errors[i], i % 2 ? broken + "|" : "|" + broken);
  }
}

}  // namespace
}  // namespace platform::tmpl
