/*
 * Checks how channelTopics turns scored posts into ranked channel shares. Each row of one table
 * holds posts, options and the expected topics, and a single loop runs the rows and compares slug,
 * share, post count and order. The rows cover the minimum post count, the age decay, the share
 * floor, the cut to topN and the order of equal shares. Ages count from a fixed instant in the
 * options, so results do not depend on the clock.
 */
#include "Tagora/ChannelTopics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl {
namespace {

// Timestamps are in milliseconds: 24 * 60 * 60 * 1000 to the day.
constexpr double kDay = 86'400'000.0;
constexpr double kNow = 1'800'000'000'000.0;

// The defaults keep the floor at 0 and ask for one post, so a row sets just what it tests.
// Arguments are positional: options(10, 0, 1, 0) changes the half-life alone.
RollupOptions options(int topN = 10, double floor = 0.0, int minPosts = 1, double halfLife = 30,
                      double touch = 0.5) {
  return RollupOptions{topN, floor, minPosts, halfLife, touch, kNow};
}

TEST(ChannelTopicsTests, RollsPostsUpIntoShares) {
  const PostTopics today{{{"a", 0.8}}, kNow};
  struct Case {
    const char *name;
    std::vector<PostTopics> posts;
    RollupOptions options;
    std::vector<ChannelTopic> topics;
  };
  // A score's mass is the score times 0.5^(age / half-life), and a share is the topic's mass over
  // the total. In the touch row the 30-day-old post counts half, so a gets 0.5 * 0.5 + 0.7 = 0.95
  // and b gets 0.4 * 0.5 + 0.45 = 0.65, out of 1.6.
  const Case cases[] = {
      {"fewer posts than minPosts", {today, today}, options(10, 0, 3), {}},
      {"exactly minPosts", {today, today}, options(10, 0, 2), {{"a", 1.0, 2}}},
      {"no positive score: no mass",
       {{{{"a", 0.0}, {"b", -1.0}}, kNow}, {{{"c", std::nan("")}}, std::nullopt}},
       options(),
       {}},
      {"a post 30 days old weighs half at a half-life of 30 days",
       {{{{"new", 0.6}}, kNow}, {{{"old", 0.6}}, kNow - 30 * kDay}},
       options(),
       {{"new", 2.0 / 3.0, 1}, {"old", 1.0 / 3.0, 1}}},
      {"60 days old weighs a quarter",
       {{{{"new", 0.6}}, kNow}, {{{"old", 0.6}}, kNow - 60 * kDay}},
       options(),
       {{"new", 0.8, 1}, {"old", 0.2, 1}}},
      {"no timestamp weighs 1 with the decay on",
       {{{{"new", 0.6}}, kNow}, {{{"undated", 0.6}}, std::nullopt}},
       options(),
       {{"new", 0.5, 1}, {"undated", 0.5, 1}}},
      {"a future post weighs 1",
       {{{{"new", 0.6}}, kNow}, {{{"future", 0.6}}, kNow + 90 * kDay}},
       options(),
       {{"future", 0.5, 1}, {"new", 0.5, 1}}},
      {"half-life 0 switches the decay off",
       {{{{"new", 0.6}}, kNow}, {{{"old", 0.6}}, kNow - 300 * kDay}},
       options(10, 0, 1, 0),
       {{"new", 0.5, 1}, {"old", 0.5, 1}}},
      {"a negative half-life too",
       {{{{"new", 0.6}}, kNow}, {{{"old", 0.6}}, kNow - 300 * kDay}},
       options(10, 0, 1, -5),
       {{"new", 0.5, 1}, {"old", 0.5, 1}}},
      {"touch counts raw scores, not weighted ones",
       {{{{"a", 0.5}, {"b", 0.4}}, kNow - 30 * kDay}, {{{"a", 0.7}, {"b", 0.45}}, std::nullopt}},
       options(10, 0, 1, 30, 0.5),
       {{"a", 0.95 / 1.6, 2}, {"b", 0.65 / 1.6, 0}}},
      {"floor drops the small shares",
       {{{{"a", 0.75}, {"b", 0.25}}, kNow}},
       options(10, 0.3),
       {{"a", 0.75, 1}}},
      {"floor equal to a share keeps it",
       {{{{"a", 0.75}, {"b", 0.25}}, kNow}},
       options(10, 0.25),
       {{"a", 0.75, 1}, {"b", 0.25, 0}}},
      {"floor above the largest share", {{{{"a", 0.75}, {"b", 0.25}}, kNow}}, options(10, 0.8), {}},
      {"topN 0", {{{{"a", 0.75}}, kNow}}, options(0), {}},
      {"a negative topN counts as 0", {{{{"a", 0.75}}, kNow}}, options(-1), {}},
      {"topN cuts after sorting",
       {{{{"a", 0.2}, {"b", 0.5}, {"c", 0.3}}, kNow}},
       options(2),
       {{"b", 0.5, 1}, {"c", 0.3, 0}}},
      {"equal shares in ascending slug order",
       {{{{"zeta", 0.4}, {"alpha", 0.4}, {"mid", 0.4}}, std::nullopt}},
       options(),
       {{"alpha", 1.0 / 3.0, 0}, {"mid", 1.0 / 3.0, 0}, {"zeta", 1.0 / 3.0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChannelTopic> topics = channelTopics(c.posts, c.options);
    // Fatal, because the loop below indexes the expected list by the actual size.
    ASSERT_EQ(topics.size(), c.topics.size());
    double sum = 0;
    for (std::size_t i = 0; i < topics.size(); ++i) {
      SCOPED_TRACE(c.topics[i].slug);
      EXPECT_EQ(topics[i].slug, c.topics[i].slug);
      EXPECT_NEAR(topics[i].share, c.topics[i].share, 1e-12);
      EXPECT_EQ(topics[i].postCount, c.topics[i].postCount);
      EXPECT_EQ(topics[i].id(), topics[i].slug);
      sum += topics[i].share;
    }
    // Shares are not rescaled after the floor or topN drops topics, so the sum may stay below 1,
    // as with the lone 0.75.
    EXPECT_LE(sum, 1.0 + 1e-12);
  }
}

} // namespace
} // namespace vkl
