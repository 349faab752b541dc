/*
 * Runs Hesko from audio samples to typed fillers with two tiny models that are written to a
 * scratch folder and served from a local hub. The same tone bursts go through a typed analysis, an
 * untyped one and the byte interface, and each result is held against one list of expected types.
 * The hub must be filled and its scope opened before Hesko is built, and both are declared earlier
 * so that they outlive it.
 */
#include "Hesko/Hesko.hpp"

#include "AudioFixtures/Tones.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "LabelModels/LabelModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::test {
namespace typed_analysis_tests {
namespace {

using FillerType = Hesko::FillerType;

// Tone bursts of 0.6 s at 1, 3, 5, 7 and 9 s: each a filler to the frame classifier, each of
// another pitch to the label model.
const double kBurstHz[] = {200, 400, 800, 1600, 3200};

// Eleven seconds of silence with the tones copied in. Burst k starts at sample (1 + 2k) * 16000;
// the last one runs from 9.0 to 9.6 s, so the copy stays inside the buffer.
std::vector<float> bursts() {
  std::vector<float> samples(11 * 16000, 0.0f);
  for (std::size_t k = 0; k < std::size(kBurstHz); ++k) {
    const std::vector<float> tone = fixtures::tone(kBurstHz[k], 0.6, 16000, 0.4f);
    std::copy(tone.begin(), tone.end(), samples.begin() + static_cast<long>((1 + 2 * k) * 16000));
  }
  return samples;
}

TEST(HeskoTypedAnalysisTests, BothTinyModelsFromTheHubGiveTheExpectedTypes) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyHesko(scratch / "model" / "hesko.mlmodelc");
  testsupport::writeTinyLabelModel(scratch / "model" / "HeskoLabel.mlmodel");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/hesko", "v1.2.0", (scratch / "model").string());
  const DefaultHubScope scope(hub);
  Hesko hesko(std::nullopt, (scratch / "cache").string(), Hesko::Quality::automatic,
              ComputeUnits::cpuAndNeuralEngine);

  const Hesko::Result typed = hesko.analyze(bursts(), 16000, Hesko::Options{});
  // The two highest tones get no type but must still be reported as fillers.
  const std::vector<std::optional<FillerType>> expected = {
      FillerType::uh, FillerType::um, FillerType::hmm, std::nullopt, std::nullopt};
  ASSERT_EQ(typed.fillers.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(kBurstHz[k]);
    EXPECT_NEAR(typed.fillers[k].start, 1.0 + 2.0 * k, 0.02);
    EXPECT_EQ(typed.fillers[k].type, expected[k]);
  }
  EXPECT_GT(typed.phaseTimings.labelingSec, 0.0);

  // Without types the same spans come back untyped and no labelling time is spent.
  const Hesko::Result untyped =
      hesko.analyze(bursts(), 16000, Hesko::Options{Hesko::Bias::balanced, false, {}, 0.12});
  ASSERT_EQ(untyped.fillers.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Compared exactly: labelling may add a type but must not move a span.
    EXPECT_EQ(untyped.fillers[k].start, typed.fillers[k].start);
    EXPECT_EQ(untyped.fillers[k].type, std::nullopt);
  }
  EXPECT_EQ(untyped.phaseTimings.labelingSec, 0.0);

  // The C interface writes the types as their texts.
  FFIWriter request;
  // The request is read by position, so the samples come before the sample rate.
  request.f32Array(bursts());
  request.f64(16000.0);
  const auto bytes = hesko.run(FFIReader(request.bytes), FFIReader());
  ASSERT_TRUE(bytes);
  FFIReader reader(*bytes);
  // The length in seconds: 176000 samples at 16000 per second.
  EXPECT_DOUBLE_EQ(reader.f64(), 11.0);
  ASSERT_EQ(reader.u32(), static_cast<std::int64_t>(expected.size()));
  const char *texts[] = {"uh", "um", "hmm", "", ""};
  for (const char *text : texts) {
    // Three numbers precede the text in each record. Their values are not checked here, but they
    // must be read to reach the text.
    reader.f64();
    reader.f64();
    reader.f64();
    EXPECT_EQ(reader.string(), text);
  }
}

} // namespace
}  // namespace typed_analysis_tests
} // namespace vkl::test
