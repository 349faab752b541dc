// The safetensors reader on well-formed files and on mutated copies through the fuzz entry point.

#include "LanguageModel/DecoderLoadError.hpp"
#include "LanguageModel/Safetensors.hpp"
#include "LanguageModels/LanguageModels.hpp"
#include "fuzz/SafetensorsFuzz.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace vkl;

// The path starts at the source folder fixed at build time, so the working directory of the test
// run does not matter.
std::vector<uint8_t> seed(const char *name) {
  return lmwriter::readBytes(std::string(VKL_SOURCE_DIR) + "/Tests/LanguageModelTests/fuzz/seeds/" +
                             name);
}

TEST(SafetensorsTests, ReadsEveryRecordWithItsFileOffsets) {
  const std::vector<uint8_t> bytes = lmwriter::safetensorsBytes({
      {"b", "F16", {2, 3}, std::vector<uint8_t>(12, 1)},
      {"a", "F32", {3}, std::vector<uint8_t>(12, 2)},
      {"empty", "BF16", {0, 5}, {}},
      {"codes", "U32", {1, 2}, std::vector<uint8_t>(8, 3)},
  });
  // The four tensors take 12 + 12 + 0 + 8 = 32 bytes at the end of the file, which gives the start
  // of the data without knowing the header's length.
  const uint64_t data = bytes.size() - 32;
  // Offsets count from the start of the file, while the header's own offsets count from the start
  // of the data. The records come in data order, "b" before "a", and the empty tensor begins and
  // ends where "codes" begins.
  const std::vector<lm::TensorRecord> expected = {
      {"b", lm::ElementType::f16, {2, 3}, data, data + 12},
      {"a", lm::ElementType::f32, {3}, data + 12, data + 24},
      {"empty", lm::ElementType::bf16, {0, 5}, data + 24, data + 24},
      {"codes", lm::ElementType::u32, {1, 2}, data + 24, data + 32},
  };
  EXPECT_EQ(lm::parseSafetensors(bytes, "x.safetensors"), expected);
  // A header without tensors.
  EXPECT_TRUE(lm::parseSafetensors(lmwriter::safetensorsBytes({}), "x").empty());
}

TEST(SafetensorsTests, ErrorsNameTheFileAndTheTensor) {
  // The four bytes fit the shape {4}, so the element type is the only thing to refuse.
  const std::vector<uint8_t> bytes =
      lmwriter::safetensorsBytes({{"model.norm.weight", "I8", {4}, std::vector<uint8_t>(4)}});
  try {
    lm::parseSafetensors(bytes, "model-00002-of-00002.safetensors");
    ADD_FAILURE() << "parsed";
  } catch (const lm::DecoderLoadError &e) {
    EXPECT_STREQ(e.what(), "model-00002-of-00002.safetensors: tensor 'model.norm.weight': "
                           "element type 'I8' is not supported (F32, F16, BF16 or U32)");
  }
}

TEST(SafetensorsTests, SeedsParseAndMutantsNeverCrash) {
  std::vector<std::vector<uint8_t>> seeds = {seed("two_floats.safetensors"),
                                             seed("codes_and_empty.safetensors")};
  // The entry point returns the number of tensors, or a negative value when the file is refused.
  // The unchanged seeds must parse, or the mutants would start from files that were already bad.
  EXPECT_EQ(fuzzSafetensors(seeds[0].data(), seeds[0].size()), 2);
  EXPECT_EQ(fuzzSafetensors(seeds[1].data(), seeds[1].size()), 3);
  // The fixed seed makes every run try the same mutants, so a failure can be repeated.
  std::mt19937 random(20261216);
  // Pieces of JSON syntax and awkward numbers, the largest being 2^64 - 1. Inserted whole, they
  // can leave the header valid JSON with a changed meaning, which random bytes seldom do.
  const std::string tokens[] = {"{",       "}",       "[",   "]",    ",",
                                ":",       "\"",      "-1",  "1e30", "18446744073709551615",
                                "\"F32\"", "\"U32\"", "null"};
  int accepted = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // Earlier edits can empty the buffer, and the remainder by bytes.size() below would then
    // divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
      case 0:
        bytes[at] = static_cast<uint8_t>(random());
        break;
      case 1:
        // Removes one to eight bytes, cut short at the end of the buffer.
        bytes.erase(bytes.begin() + static_cast<long>(at),
                    bytes.begin() +
                        static_cast<long>(std::min(bytes.size(), at + 1 + random() % 8)));
        break;
      case 2: {
        const std::string &t = tokens[random() % std::size(tokens)];
        bytes.insert(bytes.begin() + static_cast<long>(at), t.begin(), t.end());
        break;
      }
      default:
        // Truncates at the chosen place, down to nothing when `at` is 0.
        bytes.resize(at);
      }
    }
    (fuzzSafetensors(bytes.data(), bytes.size()) < 0 ? refused : accepted) += 1;
  }
  // Both outcomes occur: the mutations reach past the length field into the header.
  EXPECT_GT(accepted, 0);
  // Without refusals the mutations would be too mild to exercise the error paths.
  EXPECT_GT(refused, 0);
}

} // namespace
