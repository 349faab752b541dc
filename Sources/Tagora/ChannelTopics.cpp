/*
 * Sums each topic's age-weighted scores over a channel's posts and turns the sums into shares of
 * the whole. One pass over the posts fills two maps keyed by slug, one of weight and one of post
 * counts. The weights are then divided by their total, filtered, sorted and cut.
 */
#include "Tagora/ChannelTopics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vkl {
namespace {

constexpr double kMillisPerDay = 86'400'000.0;

double weightOf(const PostTopics &post, double decayPerMilli, double nowMillis) {
  if (decayPerMilli <= 0 || !post.timestampMillis)
    return 1.0;
  // A post dated after the present gets age 0, so its weight stays at 1 instead of growing past
  // it.
  const double age = std::max(0.0, nowMillis - *post.timestampMillis);
  return std::exp(-age * decayPerMilli);
}

} // namespace

std::vector<ChannelTopic> channelTopics(const std::vector<PostTopics> &posts,
                                        const RollupOptions &options) {
  if (posts.size() < static_cast<std::size_t>(std::max(options.minPosts, 0)))
    return {};
  // With a half-life of 7 days, a post 7 days old weighs exp(-ln 2) = 0.5 and one 14 days old
  // 0.25.
  const double decayPerMilli =
      options.halfLifeDays > 0 ? std::numbers::ln2 / (options.halfLifeDays * kMillisPerDay) : 0.0;

  std::map<std::string, double> mass;
  std::map<std::string, std::int64_t> count;
  for (const PostTopics &post : posts) {
    const double weight = weightOf(post, decayPerMilli, options.nowMillis);
    for (const auto &[slug, score] : post.topics) {
      // Written as a negation so that a NaN score is skipped too; added in, it would turn the
      // total into NaN.
      if (!(score > 0))
        continue;
      mass[slug] += weight * score;
      if (score >= options.touch)
        ++count[slug];
    }
  }
  double total = 0;
  for (const auto &[slug, value] : mass)
    total += value;
  if (!(total > 0))
    return {};

  std::vector<ChannelTopic> topics;
  for (const auto &[slug, value] : mass) {
    // The total includes topics that fall below the floor, so returned shares can sum to less than
    // 1: weights 6, 3 and 1 with a floor of 0.2 give 0.6 and 0.3.
    const double share = value / total;
    if (share >= options.floor) {
      // A topic has weight but no count entry when none of its scores reached `touch`.
      const auto counted = count.find(slug);
      topics.push_back(ChannelTopic{slug, share, counted == count.end() ? 0 : counted->second});
    }
  }
  std::sort(topics.begin(), topics.end(), [](const ChannelTopic &a, const ChannelTopic &b) {
    return a.share != b.share ? a.share > b.share : a.slug < b.slug;
  });
  topics.resize(std::min(topics.size(), static_cast<std::size_t>(std::max(options.topN, 0))));
  return topics;
}

} // namespace vkl
