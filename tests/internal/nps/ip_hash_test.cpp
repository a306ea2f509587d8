// The address hash stored with each request: SHA-256 of the address's canonical text, or its
// HMAC-SHA256 under the operator's key.
#include <gtest/gtest.h>

#include "internal/nps/queries.h"

namespace nps {
namespace {

TEST(IpHash, HashesTheCanonicalTextOfTheAddress) {
  // The digests were computed apart: printf %s 203.0.113.7 | sha256sum.
  const std::string k203_0_113_7 =
      "fec52565aa0cf18f57d7cf5b3ac728503b8992d2d6f7d46da1d1201090902b02";
  const std::string k2001_db8__1 =
      "5afd19e856d1c18d17d600dfd2b5f534992333985e126c2a951047102c1ed536";
  const std::string k2001_db8__1_0_0_1 =
      "681a95333309b0ad8da907dd6faab5d462291f650f2a452581eaf6a3bfccd17f";
  struct Case {
    const char* address;
    std::string digest;
  };
  const Case cases[] = {
      {"203.0.113.7", k203_0_113_7},
      {"::ffff:203.0.113.7", k203_0_113_7},  // an IPv4 client of a dual-stack proxy
      {"2001:DB8:0:0:0:0:0:1", k2001_db8__1},
      {"2001:db8:0:0:1:0:0:1", k2001_db8__1_0_0_1},  // the first of two equal zero runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = platform::net::ParseIP(c.address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ipHash(ip), c.digest);
  }
  EXPECT_EQ(ipHash(std::nullopt), "");
}

TEST(IpHash, UnderAKeyIsTheHmacOfTheSameText) {
  // Computed apart: Python's hmac.new(key, text, hashlib.sha256).
  const std::string key = "an ip key of at least thirty-two bytes!";
  struct Case {
    const char* address;
    std::string digest;
  };
  const Case cases[] = {
      {"203.0.113.7", "78af0c184addb6b5647074caddc37121463815a3f16c5092f364cd1687683a2f"},
      {"::ffff:203.0.113.7", "78af0c184addb6b5647074caddc37121463815a3f16c5092f364cd1687683a2f"},
      {"2001:DB8::1", "12d3cd0177dd211d6f5a29f9ca207ae5d2deb190e08e94e44eb2bc26ca901916"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = platform::net::ParseIP(c.address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ipHash(ip, key), c.digest);
    EXPECT_NE(ipHash(ip, key), ipHash(ip));
  }
  EXPECT_EQ(ipHash(std::nullopt, key), "");
}

}  // namespace
}  // namespace nps
