#include "platform/http/fileserver/byte_range.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ParseRange, SatisfiableRanges) {
  struct Case {
    std::string_view header;
    uint64_t size;
    Ranges want;  // empty: answer with the whole content
  } cases[] = {
      {"bytes=0-0", 10, {{0, 1}}},
      {"bytes=2-4", 10, {{2, 3}}},
      {"bytes=7-", 10, {{7, 3}}},
      {"bytes=-3", 10, {{7, 3}}},
      {"bytes=-30", 10, {{0, 10}}},                       // suffix longer than the content
      {"bytes=5-99999999999999999999999", 10, {{5, 5}}},  // saturates, then clamps
      {"BYTES = 1-2 , 5-6", 10, {{1, 2}, {5, 2}}},
      {"bytes=,1-2,,", 10, {{1, 2}}},           // empty list elements are allowed
      {"bytes=8-9,0-1", 10, {{8, 2}, {0, 2}}},  // the order asked is kept
      {"bytes=50-60,1-2", 10, {{1, 2}}},        // the unsatisfiable one is dropped
      {"", 10, {}},
      {"items=0-1", 10, {}},      // unknown unit: ignored
      {"bytes=0-5,3-9", 10, {}},  // overlap adds up past the content
      {"bytes=0-", 0, {}},        // empty content: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    Result<Ranges> got = ParseRange(c.header, c.size);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseRange, UnsatisfiableOrMalformedAsk416) {
  std::string too_many = "bytes=";
  for (size_t i = 0; i <= kMaxRanges; ++i)
    too_many += std::to_string(i) + "-" + std::to_string(i) + ",";
  const std::vector<std::string_view> headers = {
      "bytes=10-",   "bytes=10-20", "bytes=-0", "bytes=5-2", "bytes=abc",
      "bytes=1-2-3", "bytes=--1",   "bytes= ",  "bytes=,",   "bytes",
      "bytes=0x1-2", "bytes=+1-2",  too_many};
  for (std::string_view header : headers) {
    SCOPED_TRACE(std::string(header.substr(0, 40)));
    EXPECT_FALSE(ParseRange(header, 10).has_value());
  }
}

TEST(ParseRange, ContentRangeNamesTheLastByte) {
  EXPECT_EQ((ByteRange{2, 3}.ContentRange(10)), "bytes 2-4/10");
  EXPECT_EQ((ByteRange{0, 1}.ContentRange(1)), "bytes 0-0/1");
}

}  // namespace
}  // namespace platform::http
