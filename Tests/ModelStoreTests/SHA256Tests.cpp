/*
 * Checks SHA-256 digests of whole messages against known values, then checks that data fed in
 * pieces gives the same digest as one call, and that bytes are written as hex correctly.
 */
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

namespace {

using vkl::SHA256;

TEST(SHA256Tests, MatchesPublishedVectors) {
  struct Case {
    const char *name;
    std::string message;
    std::string digest;
  };
  // The 56-byte message needs a second 64-byte block, because one padding byte and the 8-byte
  // length no longer fit: 56 + 1 + 8 = 65.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SHA256::hexDigest(c.message), c.digest);
  }
}

TEST(SHA256Tests, UpdatesInPiecesEqualOneShot) {
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  SHA256 sha;
  sha.update(std::span(bytes).subspan(0, 1));
  // With the single byte before it, this completes the first 64-byte block across two calls. The
  // next piece stops at byte 1000, 40 bytes into a block.
  sha.update(std::span(bytes).subspan(1, 63));
  sha.update(std::vector<std::uint8_t>(bytes.begin() + 64, bytes.begin() + 1000));
  sha.update(bytes.data() + 1000, bytes.size() - 1000);
  EXPECT_EQ(SHA256::hex(sha.finalize()), SHA256::hexDigest(std::span(bytes)));
  // An object can be finalized once; a second call throws.
  EXPECT_THROW(sha.finalize(), std::logic_error);
}

TEST(SHA256Tests, HexWritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(SHA256::hex({}), "");
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(SHA256::hex(bytes), "000fa0ff5c");
}

} // namespace
