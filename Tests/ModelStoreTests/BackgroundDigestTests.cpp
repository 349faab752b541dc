#include "ModelStore/Internal/BackgroundDigest.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using vkl::SHA256;
using vkl::store::BackgroundDigest;

constexpr std::size_t kBlock = BackgroundDigest::blockBytes;

// Bodies below, at and across block edges and past every block in flight at once, fed in
// pieces of awkward sizes: the digest is that of the bytes in order, whatever the hashing
// thread was doing.
TEST(BackgroundDigestTests, EqualsTheDigestOfTheWholeBody) {
  struct Case {
    const char *name;
    std::size_t bytes;
    std::size_t piece;
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"small, one piece", 1000, 1000},
      {"one block less one byte", kBlock - 1, 4096},
      {"exactly one block", kBlock, kBlock},
      {"one block and one byte", kBlock + 1, 16384},
      {"more blocks than are in flight, odd pieces",
       kBlock * (BackgroundDigest::blockCount + 3) + 17, 65521},
      {"pieces larger than a block", kBlock * 3 + 5, kBlock * 2 + 3},
  };
  std::mt19937 rng(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.bytes, '\0');
    for (char &byte : body)
      byte = static_cast<char>(rng());
    BackgroundDigest digest;
    for (std::size_t at = 0; at < body.size(); at += c.piece)
      digest.update(body.data() + at, std::min(c.piece, body.size() - at));
    EXPECT_EQ(digest.hexDigest(), SHA256::hex(SHA256::digest(body)));
  }
}

TEST(BackgroundDigestTests, AnAbandonedDigestStopsItsThread) {
  // A download that fails half-way drops its digest with blocks still queued.
  const std::string body(kBlock * (BackgroundDigest::blockCount + 1), 'x');
  for (int round = 0; round < 20; ++round) {
    BackgroundDigest digest;
    digest.update(body.data(), body.size());
  } // each destructor joins its thread; a hang or crash here is the fault
  BackgroundDigest finished;
  finished.update(body.data(), body.size());
  EXPECT_EQ(finished.hexDigest(), SHA256::hex(SHA256::digest(body)));
}

} // namespace
