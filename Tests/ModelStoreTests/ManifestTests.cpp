/*
 * Pins the text form of Manifest: a VKL1 header, then R lines with a requested path and F lines
 * with a path, size and digest, the fields separated by tabs. The first test fixes the exact
 * output of serialized(), the table fixes what parse() accepts or refuses, and the last test feeds
 * one into the other. Parsing is more lenient than writing, so an accepted text may be written
 * back in another form; the table records where that happens.
 */
#include "ModelStore/Manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using vkl::Manifest;

// Two different values, so that a digest attached to the wrong entry shows up in the comparison.
const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ManifestTests, SerializesTheCacheFormatByteForByte) {
  // Even without any records there is a header, and no line feed follows it.
  EXPECT_EQ(Manifest{}.serialized(), "VKL1");

  Manifest manifest;
  manifest.requested = {"config.json", "onnx/"};
  // The sizes cover zero, the largest 64-bit value and a negative one; all are written as plain
  // decimal numbers without a check on their range.
  manifest.entries = {{"config.json", 12, kDigestA},
                      {"onnx/a.onnx", 0, kDigestB},
                      {"onnx/b.onnx", 9223372036854775807, kDigestA},
                      {"onnx/c.onnx", -3, kDigestB}};
  // Line feeds stand between lines and not after the last one. Requests come before entries, and
  // each group keeps the order of its vector.
  const std::string expected = "VKL1\n"
                               "R\tconfig.json\n"
                               "R\tonnx/\n"
                               "F\tconfig.json\t12\t" +
                               kDigestA +
                               "\n"
                               "F\tonnx/a.onnx\t0\t" +
                               kDigestB +
                               "\n"
                               "F\tonnx/b.onnx\t9223372036854775807\t" +
                               kDigestA +
                               "\n"
                               "F\tonnx/c.onnx\t-3\t" +
                               kDigestB;
  EXPECT_EQ(manifest.serialized(), expected);
}

// One malformed line makes parse() refuse the whole text and return nothing, not a manifest with
// that line left out.
TEST(ManifestTests, ParsesOnlyWellFormedManifests) {
  struct Case {
    const char *name;
    std::string text;
    std::optional<Manifest> expected;
    bool roundTrips; // serialising the result gives back the text
  };
  // The start of an F line up to its size field: adding "5\tx" gives an entry for a.bin with size
  // 5 and digest x. The digest isn't checked for length or hex digits, which keeps the cases
  // short.
  const std::string f = "F\ta.bin\t";
  // Accepted texts that don't round-trip lose something harmless to the meaning: blank lines and a
  // final line feed go, +12 becomes 12, 007 becomes 7, and interleaved records are regrouped with
  // R first. Duplicates are kept. An invalid UTF-8 byte becomes the replacement character, the
  // three bytes EF BF BD. The header must match exactly, so CRLF fails already on "VKL1\r". Sizes
  // use the full signed 64-bit range: 9223372036854775807 parses, and one more is refused instead
  // of wrapping.
  const Case cases[] = {
      {"header only", "VKL1", Manifest{}, true},
      {"header and LF", "VKL1\n", Manifest{}, false},
      {"one of each", "VKL1\nR\ta.bin\n" + f + "5\t" + kDigestA,
       Manifest{{"a.bin"}, {{"a.bin", 5, kDigestA}}}, true},
      {"interleaved and duplicated", "VKL1\n" + f + "1\tx\nR\tb/\nR\tb/\n" + f + "1\tx",
       Manifest{{"b/", "b/"}, {{"a.bin", 1, "x"}, {"a.bin", 1, "x"}}}, false},
      {"empty lines skipped", "VKL1\n\nR\ta\n\n", Manifest{{"a"}, {}}, false},
      {"plus sign", "VKL1\n" + f + "+12\t" + kDigestA, Manifest{{}, {{"a.bin", 12, kDigestA}}},
       false},
      {"leading zeros", "VKL1\n" + f + "007\tx", Manifest{{}, {{"a.bin", 7, "x"}}}, false},
      {"negative size", "VKL1\n" + f + "-5\tx", Manifest{{}, {{"a.bin", -5, "x"}}}, true},
      {"largest size", "VKL1\n" + f + "9223372036854775807\tx",
       Manifest{{}, {{"a.bin", 9223372036854775807, "x"}}}, true},
      {"smallest size", "VKL1\n" + f + "-9223372036854775808\tx",
       Manifest{{}, {{"a.bin", INT64_MIN, "x"}}}, true},
      {"empty path and digest", "VKL1\nF\t\t0\t", Manifest{{}, {{"", 0, ""}}}, true},
      {"empty requested path", "VKL1\nR\t", Manifest{{""}, {}}, true},
      {"invalid UTF-8 repaired", "VKL1\nR\ta\xFF", Manifest{{"a\xEF\xBF\xBD"}, {}}, false},
      {"empty file", "", std::nullopt, false},
      {"other version", "VKL2\nR\ta", std::nullopt, false},
      {"header with trailing space", "VKL1 \nR\ta", std::nullopt, false},
      {"byte order mark", "\xEF\xBB\xBFVKL1\nR\ta", std::nullopt, false},
      {"CRLF", "VKL1\r\nR\ta\r\n", std::nullopt, false},
      {"leading empty line", "\nVKL1", std::nullopt, false},
      {"lower-case header", "vkl1", std::nullopt, false},
      {"R with three fields", "VKL1\nR\ta\tb", std::nullopt, false},
      {"R alone", "VKL1\nR", std::nullopt, false},
      {"F with three fields", "VKL1\n" + f + "5", std::nullopt, false},
      {"F with five fields", "VKL1\n" + f + "5\tx\ty", std::nullopt, false},
      {"empty size", "VKL1\n" + f + "\tx", std::nullopt, false},
      {"letter size", "VKL1\n" + f + "12a\tx", std::nullopt, false},
      {"sign only", "VKL1\n" + f + "-\tx", std::nullopt, false},
      {"two signs", "VKL1\n" + f + "+-1\tx", std::nullopt, false},
      {"space in size", "VKL1\n" + f + " 1\tx", std::nullopt, false},
      {"size past 64 bits", "VKL1\n" + f + "9223372036854775808\tx", std::nullopt, false},
      {"size below 64 bits", "VKL1\n" + f + "-9223372036854775809\tx", std::nullopt, false},
      {"huge size", "VKL1\n" + f + "99999999999999999999999\tx", std::nullopt, false},
      {"other record", "VKL1\nX\ta", std::nullopt, false},
      {"lower-case record", "VKL1\nr\ta", std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> parsed = Manifest::parse(c.text);
    EXPECT_EQ(parsed, c.expected);
    if (c.roundTrips) {
      // Stops the test when nothing was parsed, because the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->serialized(), c.text);
    }
  }
}

// Goes through the overload that takes raw bytes, while the table above passes strings.
TEST(ManifestTests, ParsesItsOwnOutputBack) {
  Manifest manifest;
  manifest.requested = {"config.json", "weights/", "tokenizer.model"};
  manifest.entries = {{"config.json", 120, kDigestA},
                      {"weights/a.bin", 1, kDigestB},
                      {"weights/b.bin", 2, kDigestA},
                      {"weights/c.bin", 3, kDigestB}};
  const std::string text = manifest.serialized();
  // The header, three requests and four entries: eight lines, seven LFs, none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(Manifest::parse(std::span(bytes)), manifest);
}

} // namespace
