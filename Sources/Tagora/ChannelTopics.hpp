#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// One post of a channel: its topic scores (all of `Tagora::scores` or any part of them) and,
// optionally, its time in milliseconds on the clock of `RollupOptions::nowMillis`.
struct PostTopics {
  std::map<std::string, double> topics;
  std::optional<double> timestampMillis;
  bool operator==(const PostTopics &) const = default;
};

// How posts roll up into channel topics. Every field is given at construction: there are no
// defaults.
struct RollupOptions {
  int topN;            // the most topics returned (a negative one counts as 0)
  double floor;        // the smallest share returned
  int minPosts;        // the fewest posts that make a roll-up at all
  double halfLifeDays; // the age at which a post's weight halves; 0 or less: no decay
  double touch;        // the score at which a post counts as touching a topic
  double nowMillis;    // the present, against which ages are measured

  RollupOptions(int topN, double floor, int minPosts, double halfLifeDays, double touch,
                double nowMillis)
      : topN(topN), floor(floor), minPosts(minPosts), halfLifeDays(halfLifeDays), touch(touch),
        nowMillis(nowMillis) {}
  bool operator==(const RollupOptions &) const = default;
};

// One topic of a channel.
struct ChannelTopic {
  std::string slug;
  double share = 0;           // of the channel's whole topic weight, 0 to 1
  std::int64_t postCount = 0; // posts scoring the topic at `touch` or more

  const std::string &id() const { return slug; }
  bool operator==(const ChannelTopic &) const = default;
};

// The channel's topics, best share first (equal shares in ascending slug order): every post
// adds weight × score for each positive score, the weight decaying exponentially with the
// post's age (1 without a timestamp, for a future post, or with no decay); topics below `floor`
// are dropped and at most `topN` returned. Empty for fewer than `minPosts` posts or no positive
// score. Pure arithmetic; never fails; thread-safe.
std::vector<ChannelTopic> channelTopics(const std::vector<PostTopics> &posts,
                                        const RollupOptions &options);

} // namespace vkl
