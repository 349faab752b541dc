/*
 * Checks that a tensor's shape, element type and byte count must agree, that its typed readers
 * give back what was stored, and that inference errors carry a prefix for their case. Tensors are
 * made in two ways: a constructor that takes raw bytes and throws on a mismatch, and typed
 * factories that take a vector and its shape. The two differ on an empty shape and on a zero
 * dimension, which the factories accept and the constructor refuses.
 */
#include "Inference/InferenceError.hpp"
#include "Inference/Tensor.hpp"

#include <gtest/gtest.h>

namespace {

using vkl::Tensor;

// The byte count has to equal the product of the dimensions times the element's stride: [2, 3] of
// float32 needs 2 * 3 * 4 = 24 bytes, so 24 is accepted and 20 refused.
TEST(TensorTests, ValidatingConstructorChecksShapeAgainstBytes) {
  struct Case {
    const char *name;
    Tensor::Element element;
    std::vector<int64_t> shape;
    size_t bytes;
    const char *message; // null: accepted
  };
  // In the last row the product of the dimensions, 2^62, still fits in 64 bits. The wrap comes
  // when it is multiplied by the 4-byte stride, so guarding the product of the dimensions alone
  // would let that row pass.
  const Case cases[] = {
      {"float32 2x3 from 24 bytes", Tensor::Element::float32, {2, 3}, 24, nullptr},
      {"float32 2x3 from 20 bytes",
       Tensor::Element::float32,
       {2, 3},
       20,
       "Invalid tensor: shape [2, 3] of float32 does not match 20 bytes"},
      {"empty shape",
       Tensor::Element::float32,
       {},
       4,
       "Invalid tensor: shape [] of float32 does not match 4 bytes"},
      {"zero dimension",
       Tensor::Element::int32,
       {0, 3},
       0,
       "Invalid tensor: shape [0, 3] of int32 does not match 0 bytes"},
      {"negative dimension",
       Tensor::Element::int32,
       {-1, 4},
       16,
       "Invalid tensor: shape [-1, 4] of int32 does not match 16 bytes"},
      {"int64 uses 8-byte elements", Tensor::Element::int64, {3}, 24, nullptr},
      {"int64 at 4 bytes each",
       Tensor::Element::int64,
       {3},
       12,
       "Invalid tensor: shape [3] of int64 does not match 12 bytes"},
      // 2^62 * 4 wraps to 0 in 64 bits; it must not pass as a match for no bytes.
      {"product that wraps",
       Tensor::Element::float32,
       {int64_t(1) << 62, 4},
       0,
       "Invalid tensor: shape [4611686018427387904, 4] of float32 does not match 0 bytes"},
      {"product times stride that wraps",
       Tensor::Element::float32,
       {int64_t(1) << 62},
       0,
       "Invalid tensor: shape [4611686018427387904] of float32 does not match 0 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> bytes(c.bytes);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(Tensor(c.element, c.shape, bytes));
    } else {
      // Caught by hand because EXPECT_THROW would check the type alone, and the error's case and
      // exact text matter here too.
      try {
        Tensor(c.element, c.shape, bytes);
        // Non-fatal, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const vkl::InferenceError &error) {
        EXPECT_EQ(error.errorCase(), vkl::InferenceError::Case::invalidTensor);
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST(TensorTests, TypedReadersAndCounts) {
  const std::vector<float> floats = {1.5f, -2.0f, 0.25f, 8.0f, 0.0f, 3.0f};
  const Tensor tensor = Tensor::float32(floats, {2, 3});
  EXPECT_EQ(tensor.count(), 6);
  EXPECT_EQ(tensor.float32Values(), floats);
  // Asking for another element type gives an empty optional, not converted numbers.
  EXPECT_FALSE(tensor.int32Values().has_value());
  EXPECT_FALSE(tensor.int64Values().has_value());

  // The shape {} stands for a scalar: an empty product is 1, so it holds one int64 of 8 bytes.
  const std::vector<int64_t> longs = {7};
  const Tensor scalar = Tensor::int64(longs, {});
  EXPECT_EQ(scalar.count(), 1);
  EXPECT_EQ(scalar.int64Values(), longs);
  EXPECT_EQ(scalar.bytes().size(), 8u);

  const std::vector<int32_t> ints = {1, -2, 3};
  EXPECT_EQ(Tensor::int32(ints, {3}).int32Values(), ints);

  // An empty tensor of each type reads as no values (copied from storage that may be null).
  EXPECT_EQ(Tensor::float32(std::vector<float>{}, {0}).float32Values(), std::vector<float>{});
  EXPECT_EQ(Tensor::int32(std::vector<int32_t>{}, {2, 0}).int32Values(), std::vector<int32_t>{});
  EXPECT_EQ(Tensor::int64(std::vector<int64_t>{}, {0}).int64Values(), std::vector<int64_t>{});
}

TEST(TensorTests, ElementTextsRoundTrip) {
  for (const auto element :
       {Tensor::Element::int32, Tensor::Element::int64, Tensor::Element::float32})
    EXPECT_EQ(vkl::elementFromText(vkl::textValue(element)), element);
  EXPECT_EQ(vkl::textValue(Tensor::Element::float32), "float32");
  // The match is case-sensitive, and an unknown name gives an empty optional instead of an
  // exception.
  EXPECT_FALSE(vkl::elementFromText("Float32").has_value());
  EXPECT_FALSE(vkl::elementFromText("float16").has_value());
  EXPECT_EQ(vkl::stride(Tensor::Element::int64), 8u);
  EXPECT_EQ(vkl::stride(Tensor::Element::int32), 4u);
}

TEST(InferenceErrorTests, MessagesCarryTheCasePrefix) {
  EXPECT_STREQ(vkl::InferenceError::sessionUnavailable("x").what(),
               "Inference session unavailable: x");
  EXPECT_STREQ(vkl::InferenceError::runFailed("the model returned no 'logits'").what(),
               "Inference failed: the model returned no 'logits'");
  // text() is the detail as it was passed in, without the prefix that what() puts before it.
  EXPECT_EQ(vkl::InferenceError::runFailed("y").text(), "y");
}

} // namespace
