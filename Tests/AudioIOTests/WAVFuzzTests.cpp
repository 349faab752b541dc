// A fuzz target for the WAV reader. With clang it builds as a libFuzzer target
// (-fsanitize=fuzzer); in the regular build the test below drives the same entry point with a
// bounded run of random and mutated inputs.

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/WAV.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  try {
    const vkl::PCM pcm = vkl::WAV::decode(std::span<const std::uint8_t>(data, size));
    // Every decoded sample came from at least one byte of the input.
    if (pcm.samples.size() > size || pcm.channels < 1 || pcm.sampleRate < 1 ||
        pcm.sampleRate > 1'000'000) {
      __builtin_trap();
    }
  } catch (const vkl::WAVError &) {
    // Refusals are the expected outcome for most inputs.
  }
  return 0;
}

namespace vkl {
namespace {

constexpr int kRandomInputs = 4000;
constexpr int kMutationsPerSeed = 6000;

std::vector<std::vector<std::uint8_t>> seeds() {
  using namespace fixtures;
  return {
      pcm16WAV({0.5f, -0.5f, 0.25f, 0.0f}, 8000, 2),
      riffWave(
          {RIFFChunk{"LIST", {1, 2, 3}}, fmtChunk(1, 1, 16000, 24), dataChunk({1, 2, 3, 4, 5, 6})}),
      riffWave({dataChunk(float32Bytes({0.5f, 1.0f})), fmtChunk(3, 2, 44100, 32)}),
      riffWave({extensibleFmtChunk(3, 1, 48000, 64), dataChunk(float64Bytes({0.1}))}),
      riffWave({fmtChunk(1, 1, 8000, 8), RIFFChunk{"data", {0, 128, 255}, 0xFFFFFFF0u}}),
  };
}

TEST(WAVFuzzTests, SurvivesRandomAndMutatedInputs) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  int decoded = 0;
  auto run = [&](const std::vector<std::uint8_t> &input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
    try {
      WAV::decode(input);
      ++decoded;
    } catch (const WAVError &) {
    }
  };

  for (int i = 0; i < kRandomInputs; ++i) {
    std::vector<std::uint8_t> input(static_cast<std::size_t>(random() % 96));
    for (auto &b : input) {
      b = static_cast<std::uint8_t>(byte(random));
    }
    // Half of them get a valid RIFF/WAVE preamble so the chunk walk is reached.
    if (i % 2 == 0 && input.size() >= 12) {
      std::memcpy(input.data(), "RIFF", 4);
      std::memcpy(input.data() + 8, "WAVE", 4);
    }
    run(input);
  }

  for (const auto &seed : seeds()) {
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      std::vector<std::uint8_t> input = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        switch (random() % 4) {
        case 0:
          input[random() % input.size()] = static_cast<std::uint8_t>(byte(random));
          break;
        case 1:
          input.resize(random() % (input.size() + 1));
          break;
        case 2:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % input.size()),
                       static_cast<std::uint8_t>(byte(random)));
          break;
        default: {
          // A size field near the 32-bit limit.
          const std::size_t at = random() % input.size();
          for (std::size_t k = at; k < std::min(at + 4, input.size()); ++k) {
            input[k] = 0xFF;
          }
        }
        }
      }
      run(input);
    }
  }
  // The mutations keep enough seeds intact that some inputs still decode.
  EXPECT_GT(decoded, 0);
}

} // namespace
} // namespace vkl
