#include "MLRuntime/MLRuntime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vkl::mlrt {
namespace {

TEST(Float16Tests, RoundsToNearestEven) {
  struct Case {
    const char *name;
    float in;
    float out;
  };
  const float inf = std::numeric_limits<float>::infinity();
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
    if (!std::isnan(f)) {
      ASSERT_EQ(floatToHalf(f), bits) << bits;
    }
  }
}

TEST(MultiArrayTests, ShapesStridesAndValues) {
  MultiArray a({2, 3}, MultiArrayDataType::float32);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(a.count(), 6);
  EXPECT_TRUE(a.isContiguous());
  EXPECT_EQ(a.floatValues(), std::vector<float>(6, 0.0f));

  // Rows padded to 16: the element (1, 2) lives at 18, storage covers the last row's padding.
  MultiArray padded({1, 4, 10}, MultiArrayDataType::float16, {64, 16, 1});
  EXPECT_FALSE(padded.isContiguous());
  EXPECT_EQ(padded.storageOffset(12), 18);
  EXPECT_EQ(padded.storageCount(), 64);
  padded.setFloatValue(12, 1.5f);
  EXPECT_EQ(static_cast<const uint16_t *>(padded.dataPointer())[18], 0x3e00);
  EXPECT_EQ(padded.floatValue(12), 1.5f);

  MultiArray scalar({}, MultiArrayDataType::int32);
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
  EXPECT_THROW(a.int32Values(), ModelError);
}

TEST(MultiArrayTests, RefusesImpossibleLayouts) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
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
  EXPECT_THROW(MultiArray::fromFloats(std::vector<float>{1, 2, 3}, {2, 2}), ModelError);
}

} // namespace
} // namespace vkl::mlrt
