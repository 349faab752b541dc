/*
 * Pins down the number conversions and the array type that the runtime's inputs and outputs are
 * made of. The scalar half conversions are checked first against known values, and the bulk ones
 * are then held to the scalar results bit for bit. The array tests cover how a logical index maps
 * to storage through the strides, how copies share that storage, and which layouts the constructor
 * refuses.
 */
#include "MLRuntime/MLRuntime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vkl::mlrt {
namespace {

TEST(Float16Tests, RoundsToNearestEven) {
  struct Case {
    const char *name;
    float in;
    float out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Halves between 32768 and 65504 are 32 apart, so 65520 lies midway between 65504 and the next
  // step, 65536, and the tie goes to infinity. Between 2048 and 4096 they are 2 apart, which makes
  // 2049 and 2051 ties. Below the normal range the unit is 2^-24, so 3 * 2^-25 is one and a half
  // units and rounds to two.
  const Case cases[] = {
      {"zero", 0, 0},
      {"one", 1, 1},
      {"largest half", 65504, 65504},
      {"just below the overflow threshold", 65519, 65504},
      {"overflow", 65520, inf},
      {"negative overflow", -1e6f, -inf},
      {"infinity", inf, inf},
      {"tie between 2048 and 2050 goes to even", 2049, 2048},
      {"tie between 2050 and 2052 goes to even", 2051, 2052},
      {"smallest subnormal", std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},
      {"half the smallest subnormal ties to zero", std::ldexp(1.0f, -25), 0},
      {"one and a half subnormal units ties to two", 3 * std::ldexp(1.0f, -25),
       std::ldexp(1.0f, -23)},
      {"underflow", 1e-9f, 0},
      {"tenth", 0.1f, 0.0999755859375f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundToHalf(c.in), c.out);
    // Float equality treats 0 and -0 as the same, so the sign of a zero is only checked by the bit
    // comparison in the loop below.
    EXPECT_EQ(roundToHalf(-c.in), -c.out);
  }
  EXPECT_TRUE(std::isnan(roundToHalf(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(floatToHalf(1.0f), 0x3c00);
  EXPECT_EQ(floatToHalf(-2.0f), 0xc000);
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x7bff), 65504.0f);
  // Every half value survives the round trip.
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float f = halfToFloat(static_cast<uint16_t>(bits));
    // NaN halves are left out, so this loop does not fix which payload they come back with.
    if (!std::isnan(f)) {
      ASSERT_EQ(floatToHalf(f), bits) << bits;
    }
  }
}

// The bulk conversions (on the CPU's conversion instructions where it has them) give the scalar
// functions' bits for every half, and for floats of every sign, exponent and leading mantissa
// bits with the low bits at, around and between the rounding ties; NaNs with payloads included.
TEST(Float16Tests, BulkConversionsGiveTheScalarBits) {
  // Narrowing drops the lowest 13 mantissa bits of a normal float, so 0x1000 is a tie. With 0x0000
  // the kept bits are even and the tie goes down; with 0xf000 they are odd, and it goes up with a
  // carry into the high half.
  const uint32_t lowBits[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff, 0x2000,
                              0x7fff, 0x8000, 0xe000, 0xefff, 0xf000, 0xffff};
  std::vector<float> floats;
  for (uint32_t high = 0; high < 0x10000; ++high)
    for (uint32_t low : lowBits) {
      const uint32_t bits = high << 16 | low;
      float f;
      std::memcpy(&f, &bits, 4);
      floats.push_back(f);
    }
  // One element short of whole vectors, so the tail is converted too.
  floats.pop_back();
  std::vector<uint16_t> halves(floats.size());
  convertFloatToHalf(floats.data(), halves.data(), floats.size());
  // The bulk rounding works in place, so it gets a copy and the originals stay available for the
  // scalar comparison.
  std::vector<float> rounded = floats;
  roundToHalf(rounded.data(), rounded.size());
  size_t wrongHalves = 0, wrongRounding = 0;
  for (size_t k = 0; k < floats.size(); ++k) {
    wrongHalves += halves[k] != floatToHalf(floats[k]);
    const float want = roundToHalf(floats[k]);
    // Comparing bytes makes the sign of zero and NaN payloads count; with != a NaN would differ
    // from itself.
    wrongRounding += std::memcmp(&rounded[k], &want, 4) != 0;
  }
  EXPECT_EQ(wrongHalves, 0u);
  EXPECT_EQ(wrongRounding, 0u);

  // Leaving out the half 0 gives 65535 elements, an odd number, so this direction has a tail to
  // convert too.
  std::vector<uint16_t> every(0x10000 - 1);
  for (size_t k = 0; k < every.size(); ++k)
    every[k] = static_cast<uint16_t>(k + 1);
  std::vector<float> widened(every.size());
  convertHalfToFloat(every.data(), widened.data(), every.size());
  size_t wrongFloats = 0;
  for (size_t k = 0; k < every.size(); ++k) {
    const float want = halfToFloat(every[k]);
    wrongFloats += std::memcmp(&widened[k], &want, 4) != 0;
  }
  EXPECT_EQ(wrongFloats, 0u);
}

TEST(MultiArrayTests, ShapesStridesAndValues) {
  MultiArray a({2, 3}, MultiArrayDataType::float32);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(a.count(), 6);
  EXPECT_TRUE(a.isContiguous());
  EXPECT_EQ(a.floatValues(), std::vector<float>(6, 0.0f));

  // Rows padded to 16: the element (1, 2) lives at 18, storage covers the last row's padding.
  MultiArray padded({1, 4, 10}, MultiArrayDataType::float16, {64, 16, 1});
  // Index 12 counts logical elements: row 1, column 2, hence 1 * 16 + 2 = 18. The storage is 1 *
  // 64 elements, although the last one in use sits at 3 * 16 + 9 = 57.
  EXPECT_FALSE(padded.isContiguous());
  EXPECT_EQ(padded.storageOffset(12), 18);
  EXPECT_EQ(padded.storageCount(), 64);
  padded.setFloatValue(12, 1.5f);
  EXPECT_EQ(static_cast<const uint16_t *>(padded.dataPointer())[18], 0x3e00);
  EXPECT_EQ(padded.floatValue(12), 1.5f);

  MultiArray scalar({}, MultiArrayDataType::int32);
  // An empty shape is one element, the product of no dimensions. Storing -7.9 drops the fraction
  // towards zero; rounding down would give -8.
  EXPECT_EQ(scalar.count(), 1);
  scalar.setFloatValue(0, -7.9f);
  EXPECT_EQ(scalar.int32Values(), std::vector<int32_t>{-7});

  // Copies share storage, as the platform's reference-typed arrays do.
  MultiArray alias = a;
  alias.setFloatValue(5, 9);
  EXPECT_EQ(a.floatValue(5), 9);
  EXPECT_TRUE(alias.sharesStorageWith(a));
  EXPECT_FALSE(MultiArray({2, 3}, MultiArrayDataType::float32).sharesStorageWith(a));

  const auto halves =
      MultiArray::fromFloats(std::vector<float>{2049, 0.1f}, {2}, MultiArrayDataType::float16);
  EXPECT_EQ(halves.floatValues(), (std::vector<float>{2048, 0.0999755859375f}));
  EXPECT_THROW(a.floatValue(6), std::out_of_range);
  // Reading a float array as int32 is an error and not a conversion, while floatValues above does
  // widen halves.
  EXPECT_THROW(a.int32Values(), ModelError);
}

TEST(MultiArrayTests, RefusesImpossibleLayouts) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // Rows of 4 elements with a stride of 3 would share an element. The last case asks for 2^60
  // elements, or 2^62 bytes, which still fits in int64_t, so an overflow check alone would not
  // refuse it.
  const Case cases[] = {
      {"negative dimension", {2, -1}, {1, 1}},
      {"strides of the wrong rank", {2, 2}, {1}},
      {"zero stride", {2, 2}, {0, 1}},
      {"overlapping rows", {2, 4}, {3, 1}},
      {"too large", {int64_t(1) << 30, int64_t(1) << 30}, {int64_t(1) << 30, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MultiArray bad(c.shape, MultiArrayDataType::float32, c.strides);
      ADD_FAILURE() << "accepted";
    } catch (const ModelError &e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::parameters);
    }
  }
  // Three values cannot fill the four places of a 2 by 2 array.
  EXPECT_THROW(MultiArray::fromFloats(std::vector<float>{1, 2, 3}, {2, 2}), ModelError);
}

} // namespace
} // namespace vkl::mlrt
