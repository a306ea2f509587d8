// Signatures as receivers check them; the first vector is the Standard Webhooks libraries' own
// test vector, so a fault in the signed content's layout or the key's decoding shows here.
#include "internal/webhooks/signing.h"

#include <gtest/gtest.h>

namespace webhooks {
namespace {

TEST(SigningTest, MatchesTheReferenceVector) {
  auto key = DecodeSegredo("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Assinatura(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(SigningTest, SignsWithEverySecretDuringARotation) {
  auto a = DecodeSegredo("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  auto b = DecodeSegredo("whsec_c2VncmVkby1ub3Zv");
  ASSERT_TRUE(a && b);
  std::vector<std::string> keys{*a, *b};
  std::string header = AssinaturaHeader(keys, "id", 7, "{}");
  EXPECT_EQ(header, Assinatura(*a, "id", 7, "{}") + " " + Assinatura(*b, "id", 7, "{}"));
  EXPECT_NE(Assinatura(*a, "id", 7, "{}"), Assinatura(*a, "id", 8, "{}"));
}

TEST(SigningTest, DecodesOnlyPaddedStandardBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"whsec_YQ==", "a"},
      {"whsec_YWI=", "ab"},
      {"whsec_YWJj", "abc"},
      {"YWJj", std::nullopt},          // no prefix
      {"whsec_", std::nullopt},        // nothing after it
      {"whsec_YWJ", std::nullopt},     // not padded
      {"whsec_YW=j", std::nullopt},    // padding inside
      {"whsec_YW-_", std::nullopt},    // the URL alphabet
      {"whsec_YWJj\n", std::nullopt},  // a line break kept from a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = DecodeSegredo(c.text);
    if (c.key) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, *c.key);
    } else {
      EXPECT_FALSE(key.has_value());
    }
  }
}

}  // namespace
}  // namespace webhooks
