#include "Glosk/Hashing.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vkl::glosk {
namespace {

std::uint32_t bucketOf(const char *ngram, std::uint32_t buckets) {
  return Hashing::fnv1a(ngram) % buckets;
}

TEST(HashingTests, HashesOneStepPerScalar) {
  struct Case {
    const char *name;
    const char *text;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"empty text is the offset basis", "", 2166136261u},
      {"ASCII equals the published byte-wise FNV-1a", "a", 0xE40C292Cu},
      {"ASCII word", "foobar", 0xBF9CF968u},
      // é is one step with 0xE9, which the byte-wise hash of "\xC3\xA9" is not.
      {"precomposed e acute", "\xC3\xA9", (2166136261u ^ 0xE9u) * 16777619u},
      {"a scalar above the BMP", "\xF0\x9F\x98\x80", (2166136261u ^ 0x1F600u) * 16777619u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hashing::fnv1a(c.text), c.hash);
  }
}

TEST(HashingTests, CountsTheNgramsOfMarkedWords) {
  constexpr std::uint32_t big = 4294967295u;
  // "a" with orders 1 to 3 is ^a$: ^, a, $, ^a, a$ and ^a$.
  const auto counts = Hashing::buckets("a", big, {1, 2, 3});
  std::map<std::uint32_t, std::int64_t> expected;
  for (const char *g : {"^", "a", "$", "^a", "a$", "^a$"}) {
    ++expected[bucketOf(g, big)];
  }
  EXPECT_EQ(counts, expected);
  std::int64_t total = 0;
  for (const auto &entry : counts) {
    total += entry.second;
  }
  EXPECT_EQ(total, 6);
}

TEST(HashingTests, SplitsWordsAtSpacesOnly) {
  const std::vector<std::int64_t> orders{1, 2, 3};
  struct Case {
    const char *name;
    const char *a;
    const char *b;
    bool same;
  };
  const Case cases[] = {
      {"two spaces count as one", "ab  cd", "ab cd", true},
      {"leading and trailing spaces give no word", "  ab cd ", "ab cd", true},
      {"a tab stays inside the word", "ab\tcd", "ab cd", false},
      {"word order does not matter", "cd ab", "ab cd", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hashing::buckets(c.a, 1000003, orders) == Hashing::buckets(c.b, 1000003, orders),
              c.same);
  }
}

TEST(HashingTests, CountsOnlyOrdersThatFitTheWord) {
  constexpr std::uint32_t big = 4294967295u;
  // "xy" marks to four scalars: one 4-gram, no 5-gram.
  const auto counts = Hashing::buckets("xy", big, {4, 5});
  EXPECT_EQ(counts, (std::map<std::uint32_t, std::int64_t>{{bucketOf("^xy$", big), 1}}));
  // Order 0 counts the empty n-gram at every position from 0 to the length: 4 for ^a$.
  EXPECT_EQ(Hashing::buckets("a", big, {0}),
            (std::map<std::uint32_t, std::int64_t>{{2166136261u % big, 4}}));
  EXPECT_TRUE(Hashing::buckets("", big, {1, 2}).empty());
  EXPECT_TRUE(Hashing::buckets("   ", big, {1, 2}).empty());
  // Buckets wrap by the bucket count; one bucket takes everything.
  EXPECT_EQ(Hashing::buckets("ab", 1, {1}), (std::map<std::uint32_t, std::int64_t>{{0, 4}}));
}

TEST(HashingTests, DefaultOrdersAreOneToFive) {
  EXPECT_EQ(Hashing::ngramOrders, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

} // namespace
} // namespace vkl::glosk
