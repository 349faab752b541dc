/*
 * Pins down two conversions of C strings: one decodes to text, ending at the first zero and
 * putting U+FFFD in place of broken UTF-8, the other copies the raw bytes without repair. A null
 * pointer gives an empty result from both.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CStrings/CStrings.hpp"

namespace vkl {
namespace {

TEST(CStringsTests, DecodesUpToTheFirstZeroAndRepairsUTF8) {
  struct Case {
    const char *name;
    std::string bytes; // may hold inner zeros
    std::string text;
  };
  const Case cases[] = {
      {"ASCII", "sayla", "sayla"},
      {"empty", "", ""},
      {"UTF-8", "h\xC3\xA9", "h\xC3\xA9"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "a\xC3", "a\xEF\xBF\xBD"},
      {"inner zero", std::string("ab\0cd", 5), "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The string holds all five bytes of "ab\0cd", so this case shows that reading stops at the
    // inner zero.
    EXPECT_EQ(decodeCString(c.bytes.c_str()), c.text);
    // The signed-byte array form stops at the first zero or the end, with no terminator needed.
    std::vector<std::int8_t> signedBytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(decodeCString(std::span<const std::int8_t>(signedBytes)), c.text);
  }
  EXPECT_EQ(decodeCString(static_cast<const char *>(nullptr)), "");
}

TEST(CStringsTests, BytesStopBeforeTheZero) {
  // 0xFF is kept here, while decoding turns it into EF BF BD.
  EXPECT_EQ(cStringBytes("a\xFF"), (std::vector<std::uint8_t>{'a', 0xFF}));
  EXPECT_EQ(cStringBytes(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(cStringBytes(nullptr), std::vector<std::uint8_t>{});
}

} // namespace
} // namespace vkl
