/*
 * Checks the byte format that crosses the FFI boundary, from both sides. FFIWriter appends
 * big-endian numbers and count-prefixed strings and arrays; ffiEmit puts a four-byte payload
 * length in front and returns a block that ffiFree releases; FFIReader walks the same layout.
 * Short or malformed input gives zeros and empty values instead of an error, so the tests also
 * check how many bytes are left. Values carry no type tags, so reads must follow the order of the
 * writes.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FFIBuffer/FFIBuffer.hpp"

namespace vkl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds prefix bytes without FFIWriter, so a mistake in the writer's byte order cannot cancel out
// in the reader tests. be32(5) is 0, 0, 0, 5.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST(FFIWriterTests, EncodesBigEndian) {
  struct Case {
    const char *name;
    std::function<void(FFIWriter &)> write;
    Bytes expected;
  };
  // u32 keeps the low 32 bits of its argument: 2^32 + 5 is written as 5 and -1 as four 0xFF bytes.
  // String counts are bytes, not characters, so an h and an accented e have count 3. raw writes no
  // count at all.
  const Case cases[] = {
      {"u32", [](FFIWriter &w) { w.u32(0x01020304); }, {1, 2, 3, 4}},
      {"u32 of -1", [](FFIWriter &w) { w.u32(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"u32 of 2^32", [](FFIWriter &w) { w.u32(4294967296); }, {0, 0, 0, 0}},
      {"u32 of 2^32 + 5", [](FFIWriter &w) { w.u32(4294967301); }, {0, 0, 0, 5}},
      {"u64", [](FFIWriter &w) { w.u64(0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"f32 1.0", [](FFIWriter &w) { w.f32(1.0f); }, {0x3F, 0x80, 0, 0}},
      {"f64 -2.0", [](FFIWriter &w) { w.f64(-2.0); }, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"f32 array",
       [](FFIWriter &w) {
         const float v[] = {1.0f, -1.0f};
         w.f32Array(v);
       },
       {0, 0, 0, 2, 0x3F, 0x80, 0, 0, 0xBF, 0x80, 0, 0}},
      {"empty f32 array", [](FFIWriter &w) { w.f32Array({}); }, {0, 0, 0, 0}},
      {"string", [](FFIWriter &w) { w.string("h\xC3\xA9"); }, {0, 0, 0, 3, 'h', 0xC3, 0xA9}},
      {"empty string", [](FFIWriter &w) { w.string(""); }, {0, 0, 0, 0}},
      {"raw",
       [](FFIWriter &w) {
         const Bytes b = {9, 8};
         w.raw(b);
       },
       {9, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FFIWriter w;
    c.write(w);
    EXPECT_EQ(w.bytes, c.expected);
  }
}

TEST(FFIWriterTests, RoundTripsThroughTheReader) {
  FFIWriter w;
  w.u32(7);
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.f32(0.25f);
  w.f64(std::numeric_limits<double>::infinity());
  const float values[] = {1.5f, -0.0f, 3.0f};
  w.f32Array(values);
  w.string("zwölf");
  // The list needs no call of its own: a u32 count followed by that many strings is what strings()
  // reads back.
  w.u32(2);
  w.string("a");
  w.string("");
  FFIReader r(w.bytes);
  EXPECT_EQ(r.u32(), 7);
  EXPECT_EQ(r.u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.f32(), 0.25f);
  EXPECT_EQ(r.f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.f32Array(), (std::vector<float>{1.5f, -0.0f, 3.0f}));
  EXPECT_EQ(r.string(), "zwölf");
  EXPECT_EQ(r.strings(), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(r.isAtEnd());
  EXPECT_EQ(r.remaining(), 0u);
}

// Each case reads one value from a buffer, then reports what it got and where the reader stands.
TEST(FFIReaderTests, ShortAndMalformedBuffersGiveZerosAndEmptyValues) {
  struct Case {
    const char *name;
    Bytes buffer;
    std::function<std::string(FFIReader &)> read;
    std::string expected;
    std::size_t remainingAfter;
  };
  const auto u32 = [](FFIReader &r) { return std::to_string(r.u32()); };
  const auto u64 = [](FFIReader &r) { return std::to_string(r.u64()); };
  const auto f32 = [](FFIReader &r) { return std::to_string(r.f32()); };
  const auto f64 = [](FFIReader &r) { return std::to_string(r.f64()); };
  // Only the size is compared. An array whose count asks for more than is left stops after the
  // count and leaves the rest unread: 5 floats need 20 bytes, 8 are there, and 8 remain. Strings
  // and blobs differ, as a count they cannot meet uses up the buffer.
  const auto floats = [](FFIReader &r) { return std::to_string(r.f32Array().size()); };
  // A byte that is not valid UTF-8 comes out as U+FFFD, the bytes EF BF BD. The expected literal
  // is split after BD because a following b would be read as another hex digit of the escape.
  const auto str = [](FFIReader &r) { return r.string(); };
  const auto blob = [](FFIReader &r) {
    const Bytes b = r.blob();
    return std::string(b.begin(), b.end());
  };
  // Brackets make empty elements visible. A count of 3 over one string still gives three elements,
  // the missing ones empty. When the count exceeds the bytes left, only strings read in full are
  // returned: 0xFFFFFFFF over 14 bytes that hold "a", an empty string and a cut-off one gives
  // [a][].
  const auto strs = [](FFIReader &r) {
    std::string out;
    for (const auto &s : r.strings())
      out += "[" + s + "]";
    return out;
  };
  const Case cases[] = {
      {"u32 full", {0xFF, 0xFF, 0xFF, 0xFF}, u32, "4294967295", 0},
      {"u32 short", {1, 2, 3}, u32, "0", 0},
      {"u32 empty", {}, u32, "0", 0},
      {"u64 short", {1, 2, 3, 4, 5, 6, 7}, u64, "0", 0},
      {"f32 short", {0x3F, 0x80}, f32, std::to_string(0.0f), 0},
      {"f64 short", {0x3F, 0x80, 0, 0}, f64, std::to_string(0.0), 0},
      {"f32 array count 0", cat({be32(0), be32(1)}), floats, "0", 4},
      {"f32 array count 5 over 8 bytes", cat({be32(5), Bytes(8, 0)}), floats, "0", 8},
      {"f32 array count 2", cat({be32(2), Bytes(8, 0), Bytes(1, 0)}), floats, "2", 1},
      {"f32 array huge count", cat({be32(0xFFFFFFFF), Bytes(8, 0)}), floats, "0", 8},
      {"f32 array without count", {0, 0}, floats, "0", 0},
      {"string count 0", cat({be32(0), be32(1)}), str, "", 4},
      {"string claims 10 over 3", cat({be32(10), text("abc")}), str, "", 0},
      {"string huge count", cat({be32(0xFFFFFFFF), text("abc")}), str, "", 0},
      {"string invalid UTF-8", cat({be32(3), {'a', 0xFF, 'b'}}), str,
       "a\xEF\xBF\xBD"
       "b",
       0},
      {"string exact", cat({be32(3), text("abc"), be32(9)}), str, "abc", 4},
      {"blob exact", cat({be32(2), text("xy")}), blob, "xy", 0},
      {"blob short", cat({be32(5), text("xy")}), blob, "", 0},
      {"blob count 0", be32(0), blob, "", 0},
      {"strings count 0", be32(0), strs, "", 0},
      {"strings count 3 over one string", cat({be32(3), be32(1), text("a")}), strs, "[a][][]", 0},
      {"strings element runs out", cat({be32(2), be32(1), text("a"), be32(9), text("bc")}), strs,
       "[a][]", 0},
      {"strings count far above the bytes left",
       cat({be32(0xFFFFFFFF), be32(1), text("a"), be32(0), be32(7), text("b")}), strs, "[a][]", 0},
      {"strings huge count and nothing after", be32(0xFFFFFFFF), strs, "", 0},
      {"strings without count", {1}, strs, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FFIReader r(c.buffer);
    EXPECT_EQ(c.read(r), c.expected);
    EXPECT_EQ(r.remaining(), c.remainingAfter);
  }
}

TEST(FFIReaderTests, ReadsAfterTheEndStayEmpty) {
  FFIReader r(cat({be32(10), text("abc")}));
  EXPECT_EQ(r.string(), "");
  // isAtEnd looks at the read position, isEmpty at the buffer itself: the failed string used up
  // the 7 bytes, but the buffer was not empty to begin with.
  EXPECT_TRUE(r.isAtEnd());
  EXPECT_FALSE(r.isEmpty());
  EXPECT_EQ(r.u32(), 0);
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_EQ(r.f32Array().size(), 0u);
  EXPECT_EQ(r.strings().size(), 0u);
  EXPECT_EQ(r.blob().size(), 0u);
}

TEST(FFIReaderTests, ConstructorsCopyOrStayEmpty) {
  const std::uint8_t data[] = {0, 0, 0, 5, 9};
  struct Case {
    const char *name;
    const std::uint8_t *pointer;
    std::int32_t length;
    std::size_t size;
  };
  const Case cases[] = {
      {"pointer and length", data, 5, 5}, {"part of the buffer", data, 4, 4},
      {"NULL pointer", nullptr, 5, 0},    {"zero length", data, 0, 0},
      {"negative length", data, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FFIReader r(c.pointer, c.length);
    EXPECT_EQ(r.remaining(), c.size);
    EXPECT_EQ(r.isEmpty(), c.size == 0);
  }
  std::uint8_t reused[] = {0, 0, 0, 1};
  FFIReader copy(reused, 4);
  reused[3] = 2; // the host may reuse its buffer at once
  // Still 1, so the constructor copied the bytes; a reader that kept the pointer would give 2.
  EXPECT_EQ(copy.u32(), 1);
}

TEST(FFIReaderTests, LengthPrefixedReadsThePayload) {
  struct Case {
    const char *name;
    Bytes buffer;
    std::size_t payloadBytes;
    std::string firstString;
  };
  // The payload is the smaller of the prefix and the bytes that follow it. A prefix of 9 over 5
  // bytes gives 5. A prefix of 4 over the same 5 cuts off the "a", so the inner string asks for
  // one byte, finds none and comes back empty.
  const Case cases[] = {
      {"fewer than 4 bytes", {0, 0, 1}, 0, ""},
      {"empty payload", be32(0), 0, ""},
      {"exact", cat({be32(5), be32(1), text("a")}), 5, "a"},
      {"prefix 9 over 3 bytes", cat({be32(9), text("abc")}), 3, ""},
      {"prefix claims more", cat({be32(9), be32(1), text("a")}), 5, "a"},
      {"bytes beyond the prefix", cat({be32(5), be32(1), text("a"), {9, 9}}), 5, "a"},
      {"bytes beyond cut off a string", cat({be32(4), be32(1), text("a")}), 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FFIReader r = FFIReader::lengthPrefixed(c.buffer);
    EXPECT_EQ(r.remaining(), c.payloadBytes);
    EXPECT_EQ(r.string(), c.firstString);
    EXPECT_TRUE(r.isAtEnd());
  }
}

TEST(FFIBufferTests, EmitWritesTheLengthThenThePayload) {
  const Bytes payload = {1, 2, 3};
  char *block = ffiEmit(payload);
  ASSERT_NE(block, nullptr);
  const auto *b = reinterpret_cast<const std::uint8_t *>(block);
  EXPECT_EQ(Bytes(b, b + 7), (Bytes{0, 0, 0, 3, 1, 2, 3}));
  ffiFree(block);

  // An empty payload still gives a block, with length 0; null is what a refused payload gives.
  char *empty = ffiEmit({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Bytes(empty, empty + 4), (Bytes{0, 0, 0, 0}));
  ffiFree(empty);

  FFIWriter w;
  w.string("ok");
  char *emitted = w.emit();
  ASSERT_NE(emitted, nullptr);
  // The block holds two counts: the payload length 6, then the string's own 2 before the text. The
  // span's 4 + 6 bytes rely on emit() leaving w.bytes filled.
  FFIReader r = FFIReader::lengthPrefixed(
      std::span(reinterpret_cast<const std::uint8_t *>(emitted), 4 + w.bytes.size()));
  EXPECT_EQ(r.string(), "ok");
  ffiFree(emitted);
  ffiFree(nullptr);
}

TEST(FFIBufferTests, EmitRefusesPayloadsTheLengthCannotDescribe) {
  // A span of 2^32 bytes over a tiny buffer: the size check must come before any read.
  static const std::uint8_t one = 0;
  // 2^32 is one more than the prefix can hold and would be written as 0. The shift needs a 64-bit
  // size_t.
  const std::span<const std::uint8_t> huge(&one, std::size_t{1} << 32);
  EXPECT_EQ(ffiEmit(huge), nullptr);
}

TEST(FFIBufferTests, CStringCopiesAndTerminates) {
  char *s = ffiCString("h\xC3\xA9llo");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "h\xC3\xA9llo");
  ffiFree(s);
  // An empty string gives a block that starts with the terminator, not null, and it has to be
  // released as well.
  char *e = ffiCString("");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], '\0');
  ffiFree(e);
}

} // namespace
} // namespace vkl
