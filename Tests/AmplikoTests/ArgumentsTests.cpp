/*
 * Runs parseArguments over a table of complete argument vectors, program name first, and compares
 * the four parsed fields with those of the row. The rows fix a lenient reading: a channel that is
 * not a 64-bit integer gives 0, an empty uid or label counts as not given, and unknown words are
 * passed over. A new rule is added as a row, whose name appears in the failure message.
 */
#include "Ampliko/Arguments.hpp"

#include <gtest/gtest.h>

namespace vkl::ampliko {
namespace {

// Flags are found independently, not consumed in turn: in `--device-uid --channel 2` the uid is
// "--channel" and the channel is still 2.
TEST(ArgumentsTests, ReadsFlagsAsTheMeterDoes) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    bool list;
    std::optional<std::string> uid;
    std::optional<std::string> label;
    // 0 stands both for no channel and for an unreadable one. One past the 64-bit maximum gives 0
    // rather than a clamped value, while the minimum is still read exactly.
    std::int64_t channel;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"nothing", {"Ampliko"}, false, none, none, 0},
      {"list wins over the rest", {"Ampliko", "--list", "--channel", "-5"}, true, none, none, -5},
      {"channel last has no value", {"Ampliko", "--channel"}, false, none, none, 0},
      {"channel letters", {"Ampliko", "--channel", "abc"}, false, none, none, 0},
      {"channel empty", {"Ampliko", "--channel", ""}, false, none, none, 0},
      {"channel beyond 64 bits",
       {"Ampliko", "--channel", "9223372036854775808"},
       false,
       none,
       none,
       0},
      {"channel at the 64-bit minimum",
       {"Ampliko", "--channel", "-9223372036854775808"},
       false,
       none,
       none,
       INT64_MIN},
      {"channel with plus", {"Ampliko", "--channel", "+2"}, false, none, none, 2},
      {"channel negative", {"Ampliko", "--channel", "-1"}, false, none, none, -1},
      {"channel with spaces", {"Ampliko", "--channel", " 2"}, false, none, none, 0},
      {"sign alone", {"Ampliko", "--channel", "-"}, false, none, none, 0},
      {"joined form ignored", {"Ampliko", "--channel=2"}, false, none, none, 0},
      {"first occurrence counts",
       {"Ampliko", "--channel", "1", "--channel", "2"},
       false,
       none,
       none,
       1},
      {"uid takes a flag as its value",
       {"Ampliko", "--device-uid", "--channel", "2"},
       false,
       "--channel",
       none,
       2},
      {"label before list is list mode",
       {"Ampliko", "--device-label", "--list"},
       true,
       none,
       "--list",
       0},
      {"empty uid and label not given",
       {"Ampliko", "--device-uid", "", "--device-label", ""},
       false,
       none,
       none,
       0},
      {"order does not matter",
       {"Ampliko", "--device-label", "Mic", "x", "--device-uid", "u"},
       false,
       "u",
       "Mic",
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Arguments parsed = parseArguments(c.arguments);
    EXPECT_EQ(parsed.list, c.list);
    EXPECT_EQ(parsed.deviceUID, c.uid);
    EXPECT_EQ(parsed.deviceLabel, c.label);
    EXPECT_EQ(parsed.channel, c.channel);
  }
}

} // namespace
} // namespace vkl::ampliko
