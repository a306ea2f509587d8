#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::crypto::ConstantTimeEqual;
using platform::crypto::HmacSha256;
using platform::crypto::LowerHex;
using platform::crypto::Sha256;

// RFC 4231's test cases 1, 2, 4 and 6: a short key, a key shorter than the digest, a key and
// message of arbitrary bytes, and a key longer than the block (hashed first).
TEST(HmacSha256, MatchesThePublishedTestVectors) {
  struct Case {
    std::string key;
    std::string message;
    std::string hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13"
                   "\x14\x15\x16\x17\x18\x19"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LowerHex(HmacSha256(c.key, c.message)), c.hex);
  }
  // The empty key is a valid key (as in every other implementation), not an error.
  EXPECT_EQ(LowerHex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sha256, DigestsAndHexDigits) {
  EXPECT_EQ(LowerHex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("").size(), platform::crypto::kSha256Bytes);
  EXPECT_EQ(LowerHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},  // a prefix is not a match
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
