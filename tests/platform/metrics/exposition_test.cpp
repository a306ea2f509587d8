/*
 * Compares the complete text a Registry exposes with literal expectations, then checks child
 * identity, name rules and the misuses that abort the process. Each exposition case fills its own
 * registry through a callback and states the whole output, so an extra line, a wrong order or a
 * different number format fails it. The death cases work the other way round: each carries a
 * misuse to run and a piece of the message it must die with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "platform/metrics/registry.h"
#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

struct ExpositionCase {
  const char* name;
  std::function<void(Registry&)> fill;
  const char* want;
};

const ExpositionCase kCases[] = {
    {"counter without labels", [](Registry& r) { r.AddCounter("jobs_total", "Jobs run.").Add(3); },
     "# HELP jobs_total Jobs run.\n# TYPE jobs_total counter\njobs_total 3\n"},
    {"children in byte order of their label values, labels in registration order",
     [](Registry& r) {
       // The children are created as /b 200, /a 500, /a 404 and come out sorted by route, then
       // code. The labels themselves keep the order given here and are not sorted by name.
       auto& f = r.AddCounterFamily("http_requests_total", "Requests.", {"route", "code"});
       f.WithLabelValues({"/b", "200"}).Inc();
       f.WithLabelValues({"/a", "500"}).Add(2);
       f.WithLabelValues({"/a", "404"}).Inc();
     },
     "# HELP http_requests_total Requests.\n# TYPE http_requests_total counter\n"
     "http_requests_total{route=\"/a\",code=\"404\"} 1\n"
     "http_requests_total{route=\"/a\",code=\"500\"} 2\n"
     "http_requests_total{route=\"/b\",code=\"200\"} 1\n"},
    {"label values escape backslash, quote and line feed",
     [](Registry& r) {
       // The value holds one real backslash, one quote and one line feed; each comes out as two
       // characters, which keeps the sample on a single line.
       r.AddCounterFamily("odd_total", "x", {"v"}).WithLabelValues({"a\\b\"c\nd"}).Inc();
     },
     "# HELP odd_total x\n# TYPE odd_total counter\nodd_total{v=\"a\\\\b\\\"c\\nd\"} 1\n"},
    {"help escapes backslash and line feed but not quotes",
     [](Registry& r) { r.AddGauge("g", "say \"C:\\\"\nthen").Set(1); },
     "# HELP g say \"C:\\\\\"\\nthen\n# TYPE g gauge\ng 1\n"},
    {"bytes that are not UTF-8 become U+FFFD; valid UTF-8 stays",
     [](Registry& r) {
       // The help ends in a stray FF and the label value in C3, a lead byte with nothing after it.
       // Each turns into the three bytes EF BF BD, while the é and the euro sign before them pass
       // through.
       r.AddCounterFamily("u_total", "caf\xc3\xa9 \xff", {"v"})
           .WithLabelValues({"\xe2\x82\xac\xc3"})
           .Inc();
     },
     "# HELP u_total caf\xc3\xa9 \xef\xbf\xbd\n# TYPE u_total counter\n"
     "u_total{v=\"\xe2\x82\xac\xef\xbf\xbd\"} 1\n"},
    {"gauge values: shortest round-trip text, infinities and NaN",
     [](Registry& r) {
       auto& f = r.AddGaugeFamily("v", "Values.", {"k"});
       f.WithLabelValues({"a"}).Set(-2.5);
       f.WithLabelValues({"b"}).Set(0.1);
       f.WithLabelValues({"c"}).Set(1766256346.25);
       f.WithLabelValues({"d"}).Set(std::numeric_limits<double>::infinity());
       f.WithLabelValues({"e"}).Set(-std::numeric_limits<double>::infinity());
       f.WithLabelValues({"f"}).Set(std::nan(""));
       // The next values sit on both sides of the switch to exponent form: 1e21 and 0.00001 use
       // it, while 0.0005 and the 21-digit number below stay in plain notation.
       f.WithLabelValues({"g"}).Set(1e21);
       f.WithLabelValues({"h"}).Set(0.0005);
       f.WithLabelValues({"i"}).Set(0.00001);
       // The nearest double is not this round number, and plain notation prints the integer it
       // really holds, ending in 83968.
       f.WithLabelValues({"j"}).Set(123456789012345680000.0);
     },
     "# HELP v Values.\n# TYPE v gauge\n"
     "v{k=\"a\"} -2.5\nv{k=\"b\"} 0.1\nv{k=\"c\"} 1766256346.25\nv{k=\"d\"} +Inf\n"
     "v{k=\"e\"} -Inf\nv{k=\"f\"} NaN\nv{k=\"g\"} 1e+21\nv{k=\"h\"} 0.0005\n"
     "v{k=\"i\"} 1e-05\nv{k=\"j\"} 123456789012345683968\n"},
    {"histogram: cumulative buckets, a value on a bound counts in it, +Inf equals the count",
     [](Registry& r) {
       // 0.1 lands in the first bucket, 0.5 and 1 raise the second to 3, and 2.5 adds nothing, so
       // it repeats 3. The 7 exceeds every bound and shows only in +Inf, making 4.
       auto& h = r.AddHistogram("wait_seconds", "Waits.", {0.1, 1, 2.5});
       h.Observe(0.1);
       h.Observe(0.5);
       h.Observe(1);
       h.Observe(7);
     },
     "# HELP wait_seconds Waits.\n# TYPE wait_seconds histogram\n"
     "wait_seconds_bucket{le=\"0.1\"} 1\nwait_seconds_bucket{le=\"1\"} 3\n"
     "wait_seconds_bucket{le=\"2.5\"} 3\nwait_seconds_bucket{le=\"+Inf\"} 4\n"
     "wait_seconds_sum 8.6\nwait_seconds_count 4\n"},
    {"histogram family: le comes after the family's labels",
     [](Registry& r) {
       r.AddHistogramFamily("d_seconds", "D.", {"route"}, {0.5})
           .WithLabelValues({"/x"})
           .Observe(0.25);
     },
     "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
     "d_seconds_bucket{route=\"/x\",le=\"0.5\"} 1\nd_seconds_bucket{route=\"/x\",le=\"+Inf\"} 1\n"
     "d_seconds_sum{route=\"/x\"} 0.25\nd_seconds_count{route=\"/x\"} 1\n"},
    {"a histogram nobody observed still shows its zero buckets",
     [](Registry& r) { r.AddHistogram("idle_seconds", "I.", {1}); },
     "# HELP idle_seconds I.\n# TYPE idle_seconds histogram\n"
     "idle_seconds_bucket{le=\"1\"} 0\nidle_seconds_bucket{le=\"+Inf\"} 0\n"
     "idle_seconds_sum 0\nidle_seconds_count 0\n"},
    {"a family without children is left out; metrics come in name order",
     [](Registry& r) {
       // Registered first but never given a child, so not even its HELP and TYPE lines appear.
       r.AddCounterFamily("b_total", "B.", {"x"});
       r.AddGaugeFunc("c", "C.", [] { return 4.0; });
       r.AddCounterFunc("a_total", "A.", [] { return 12.0; });
     },
     "# HELP a_total A.\n# TYPE a_total counter\na_total 12\n"
     "# HELP c C.\n# TYPE c gauge\nc 4\n"},
    {"beyond max_series, new label sets share one overflow child",
     [](Registry& r) {
       // With a limit of 2, a and b take both places, and c and d each add 1 to the overflow
       // child. That child comes on top of the limit, so three series appear, and its underscore
       // sorts before the lowercase letters.
       auto& f = r.AddCounterFamily("capped_total", "C.", {"k"}, 2);
       f.WithLabelValues({"a"}).Inc();
       f.WithLabelValues({"b"}).Inc();
       f.WithLabelValues({"c"}).Inc();
       f.WithLabelValues({"d"}).Inc();
       f.WithLabelValues({"a"}).Inc();  // existing children still count as themselves
     },
     "# HELP capped_total C.\n# TYPE capped_total counter\n"
     "capped_total{k=\"_overflow\"} 2\ncapped_total{k=\"a\"} 2\ncapped_total{k=\"b\"} 1\n"},
    {"empty help and an empty label value",
     [](Registry& r) { r.AddCounterFamily("e_total", "", {"k"}).WithLabelValues({""}).Inc(); },
     "# HELP e_total \n# TYPE e_total counter\ne_total{k=\"\"} 1\n"},
};

// A new registry per case keeps one case's metrics out of the next one's text.
TEST(Exposition, TextFormat) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.fill(registry);
    EXPECT_EQ(registry.Expose(), c.want);
  }
}

// Compares addresses rather than counts, because equal label values must lead to the very same
// object.
TEST(Exposition, SameChildForSameValues) {
  Registry registry;
  auto& f = registry.AddCounterFamily("x_total", "X.", {"a", "b"});
  EXPECT_EQ(&f.WithLabelValues({"p", "q"}), &f.WithLabelValues({"p", "q"}));
  // The values are told apart even where their concatenations agree.
  EXPECT_NE(&f.WithLabelValues({"ab", "c"}), &f.WithLabelValues({"a", "bc"}));
}

TEST(Exposition, Names) {
  struct NameCase {
    const char* name;
    bool metric;
    bool label;
  };
  // A colon is accepted only in metric names, and a leading double underscore is refused only for
  // labels. A digit may follow the first character but not be it.
  const NameCase cases[] = {
      {"http_requests_total", true, true},
      {"a:b", true, false},
      {"_x", true, true},
      {"__name__", true, false},
      {"9a", false, false},
      {"a-b", false, false},
      {"", false, false},
      {"a9", true, true},
      {"é", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidMetricName(c.name), c.metric);
    EXPECT_EQ(IsValidLabelName(c.name), c.label);
  }
}

TEST(ExpositionDeathTest, MisuseAbortsAtRegistration) {
  // The threadsafe style starts the test binary afresh for each death check instead of continuing
  // in a plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct MisuseCase {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  };
  const MisuseCase cases[] = {
      {"invalid metric name", [] { Registry().AddCounter("a-b", ""); }, "invalid metric name"},
      {"invalid label name", [] { Registry().AddCounterFamily("a", "", {"__x"}); },
       "invalid label name"},
      {"label given twice",
       [] {
         Registry().AddCounterFamily("a", "", {"x", "x"});
       },
       "given twice"},
      {"name registered twice",
       [] {
         // The two metrics differ in kind, yet names are shared across all kinds.
         Registry r;
         r.AddCounter("a_total", "");
         r.AddGaugeFunc("a_total", "", [] { return 0.0; });
       },
       "already registered"},
      {"a name a histogram's series use",
       [] {
         // A histogram named h also exposes h_bucket, h_sum and h_count, so a later metric may not
         // take any of those.
         Registry r;
         r.AddHistogram("h", "", {1});
         r.AddCounter("h_count", "");
       },
       "already registered"},
      {"a histogram whose series names are taken",
       [] {
         Registry r;
         // The same clash in the opposite order: here the histogram comes second and must be the
         // one refused.
         r.AddGauge("h_sum", "");
         r.AddHistogram("h", "", {1});
       },
       "already registered"},
      {"le on a histogram", [] { Registry().AddHistogramFamily("h", "", {"le"}, {1}); },
       "label le"},
      {"bounds not increasing",
       [] {
         // Equal bounds are refused as well as falling ones.
         Registry().AddHistogram("h", "", {1, 1});
       },
       "strictly increasing"},
      {"infinite bound",
       [] {
         // The +Inf bucket is added at exposition, so a caller lists only finite bounds.
         Registry().AddHistogram("h", "", {1, std::numeric_limits<double>::infinity()});
       },
       "finite"},
      {"wrong number of label values",
       [] {
         // Unlike the other cases, registration succeeds here and the abort comes from
         // WithLabelValues.
         Registry().AddCounterFamily("a", "", {"x", "y"}).WithLabelValues({"1"});
       },
       "1 label values given for 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The misuse runs in the child process only, and the message is a pattern that needs to match
    // just part of its standard error.
    EXPECT_DEATH(c.misuse(), c.message);
  }
}

}  // namespace
}  // namespace platform::metrics
