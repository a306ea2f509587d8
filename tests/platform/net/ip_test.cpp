#include "platform/net/ip.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(IP, ParseAndCanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> canonical;  // nullopt: not an address
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zeros are refused
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:cb00:7107", "203.0.113.7"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"12345::", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.canonical.has_value());
    if (ip) {
      EXPECT_EQ(FormatIP(*ip), *c.canonical);
    }
  }
}

TEST(IP, SplitHostPort) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"203.0.113.7:443", std::pair{"203.0.113.7", "443"}},
      {"[2001:db8::1]:443", std::pair{"2001:db8::1", "443"}},
      {"[fe80::1%eth0]:1234", std::pair{"fe80::1%eth0", "1234"}},
      {"203.0.113.7", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"a:b:c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.want.has_value());
    if (hp) {
      EXPECT_EQ(hp->host, c.want->first);
      EXPECT_EQ(hp->port, c.want->second);
    }
  }
}

}  // namespace
}  // namespace platform::net
