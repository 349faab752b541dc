/*
 * Checks the public Hesko class from its declared constants up to a whole run: decode, resample,
 * find filler spans, filter them, attach types. The filter and resampling tests feed a
 * ScriptedSession, so they need no model files. The later tests write tiny models to scratch
 * folders and open them by path or fetch them through a LocalHub. HubFixture sets up that hub with
 * a cache root of its own, so each run starts without a downloaded model. The helpers spread and
 * hum make the input whose spans the assertions expect.
 */
#include "Hesko/Hesko.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/AudioIOError.hpp"
#include "Hesko/HeskoError.hpp"
#include "Hesko/HeskoModel.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::test {
namespace {

using testsupport::TinyHesko;
using Options = Hesko::Options;
using Bias = Hesko::Bias;

// These must equal the repo and revision that HeskoModel declares, because HubFixture files the
// tiny model under them and request counts are looked up by them. A new model revision has to be
// changed here as well as in the literals below.
const std::string kRepo = "velkor-labs/hesko";
const std::string kRevision = "v1.2.0";

TEST(HeskoDeclarationTests, DeclaresTheModelAndItsRecords) {
  const HeskoModel &model = HeskoModel::shared();
  EXPECT_EQ(model.id(), "hesko");
  EXPECT_EQ(model.product(), "Hesko");
  EXPECT_EQ(model.revision(), "v1.2.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(),
            "On-device filler-word detection: frame-precise \"uh\"/\"um\"/\"hmm\" spans.");
  EXPECT_EQ(model.repo(), "velkor-labs/hesko");
  // The trailing slash marks a folder entry: the hub later serves hesko.mlmodelc/model.mil from
  // inside it. artifactFor gives the same name without the slash.
  EXPECT_EQ(model.files(), (std::map<ModelPlatform, std::vector<std::string>>{
                               {ModelPlatform::apple, {"hesko.mlmodelc/", "HeskoLabel.mlmodel"}}}));
  EXPECT_EQ(model.runtimeFiles(),
            (std::map<ModelRuntime, std::vector<std::string>>{
                {ModelRuntime::coreAI, {"hesko.aimodel/", "HeskoLabel.mlmodel"}}}));
  EXPECT_EQ(model.osFloor(), (OSFloor{16, 13, 16, 1, 9}));
  // Files are listed for apple alone, yet each platform must still get an artifact name.
  for (const ModelPlatform platform : kAllModelPlatforms)
    EXPECT_EQ(model.artifactFor(platform), "hesko.mlmodelc");
  EXPECT_EQ(Hesko::modelRepo(), "velkor-labs/hesko");
  EXPECT_EQ(Hesko::modelRevision(), "v1.2.0");
  EXPECT_EQ(Hesko::distribution(Hesko::Quality::high), model.distribution());
  EXPECT_EQ(Hesko::artifactFor(Hesko::Quality::high, ModelRuntime::coreAI), "hesko.aimodel");
  // liteRT has no entry in runtimeFiles, so the Core ML folder name is the answer for it, and
  // automatic is treated as high.
  EXPECT_EQ(Hesko::artifactFor(Hesko::Quality::automatic, ModelRuntime::liteRT), "hesko.mlmodelc");

  EXPECT_EQ(Hesko::textValue(Hesko::defaultQuality), "auto");
  EXPECT_EQ(Hesko::resolved(Hesko::Quality::automatic), Hesko::Quality::high);
  struct QualityCase {
    const char *path;
    std::optional<Hesko::Quality> quality;
  };
  // The last path component decides, with or without a trailing slash. In /hesko.x/model the
  // matching part is a parent folder, so no quality is inferred.
  const QualityCase qualities[] = {
      {"/models/hesko.mlmodelc", Hesko::Quality::high},
      {"/models/hesko.mlmodelc/", Hesko::Quality::high},
      {"hesko.aimodel", Hesko::Quality::high},
      {"/models/other.mlmodelc", std::nullopt},
      {"/hesko.x/model", std::nullopt},
      {"", std::nullopt},
  };
  for (const QualityCase &c : qualities) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Hesko::inferredQuality(c.path), c.quality);
  }

  // The third field, the explicit minimum confidence, is empty by default, which leaves the
  // threshold to the bias: 0.65 for balanced.
  EXPECT_EQ(Options{}, (Options{Bias::balanced, true, std::nullopt, 0.12}));
  EXPECT_EQ(Hesko::minConfidence(Bias::precision), 0.75);
  EXPECT_EQ(Hesko::minConfidence(Bias::balanced), 0.65);
  EXPECT_EQ(Hesko::minConfidence(Bias::recall), 0.5);
  // Going to the raw string and back must give the same type, so a new type needs both directions
  // of the mapping.
  for (const Hesko::FillerType type : Hesko::allFillerTypes)
    EXPECT_EQ(Hesko::fillerType(Hesko::rawValue(type)), type);
  EXPECT_EQ(Hesko::rawValue(Hesko::FillerType::and_), "and");
  EXPECT_EQ(Hesko::fillerType("filler"), std::nullopt);
  EXPECT_STREQ(HeskoError::inferenceFailed("x").what(), "On-device filler detection failed: x.");
  EXPECT_STREQ(HeskoError::modelMissing("y").what(), "A Hesko model resource was not found: y.");
}

// Spans of known confidence in the first 30 s: 0.55, 0.7, 0.8 and 0.95 over 0.2 s each, and a
// 0.1 s one at 0.9.
std::vector<float> spread() {
  // A frame lasts 0.02 s: frames 50 to 60 are 1.0 to 1.2 s, and 250 to 255 are 5.0 to 5.1 s. The
  // start times expected below follow from this.
  return frameProbs(
      {{50, 60, 0.55f}, {100, 110, 0.7f}, {150, 160, 0.8f}, {200, 210, 0.95f}, {250, 255, 0.9f}});
}

// Reduces a result to its start times, which identify the spans of spread because no two begin
// together.
std::vector<double> startsOf(const Hesko::Result &result) {
  std::vector<double> starts;
  for (const Hesko::Detection &d : result.fillers)
    starts.push_back(d.start);
  return starts;
}

TEST(HeskoFacadeTests, FiltersByConfidenceAndDuration) {
  // The detections come from the scripted probabilities, not from the noise. The noise only has to
  // be long enough: its 10 s reach past the last span, which ends at 5.1 s.
  Hesko hesko(Hesko::ModelAssets(ScriptedSession::returning(spread())));
  const std::vector<float> samples = fixtures::noise(10, 16000, 0.2f);
  struct Case {
    const char *name;
    Options options;
    std::vector<double> starts;
  };
  // With the defaults 0.55 fails the 0.65 threshold and the 0.1 s span fails the 0.12 s minimum,
  // which leaves 2, 3 and 4 s. An explicit minConfidence replaces the one of the bias, so 0.9 over
  // recall keeps just the 0.95 span. A span as long as the minimum duration stays, as the 0.2 s
  // case shows.
  const Case cases[] = {
      // Types asked, and the assets have no label model: every type stays absent.
      {"the defaults: balanced 0.65, 0.12 s", Options{}, {2.0, 3.0, 4.0}},
      {"precision", {Bias::precision, false, std::nullopt, 0.12}, {3.0, 4.0}},
      {"recall", {Bias::recall, false, std::nullopt, 0.12}, {1.0, 2.0, 3.0, 4.0}},
      {"minConfidence 0.9 over recall", {Bias::recall, false, 0.9, 0.12}, {4.0}},
      {"minDurationSec 0 keeps the short one",
       {Bias::balanced, false, std::nullopt, 0},
       {2.0, 3.0, 4.0, 5.0}},
      {"minDurationSec 0.2", {Bias::balanced, false, std::nullopt, 0.2}, {2.0, 3.0, 4.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Hesko::Result result = hesko.analyze(samples, 16000, c.options);
    EXPECT_EQ(startsOf(result), c.starts);
    for (const Hesko::Detection &d : result.fillers)
      EXPECT_EQ(d.type, std::nullopt);
    // With types switched off the labelling step must not run at all, hence an exact zero and not
    // merely a small time.
    if (!c.options.includeTypes) {
      EXPECT_EQ(result.phaseTimings.labelingSec, 0);
    }
    // Assets built from a bare session name no runtime, so the result has none to report.
    EXPECT_EQ(result.modelRuntime, std::nullopt);
  }
}

TEST(HeskoFacadeTests, ResamplesToSixteenKilohertz) {
  const auto session = ScriptedSession::returning(std::vector<float>(1500, 0.0f));
  Hesko hesko{Hesko::ModelAssets(session)};
  struct Case {
    const char *name;
    int rate;
    std::size_t samples;
    double duration;
  };
  // The duration is that of the audio at 16 kHz: 33075 samples at 22,050 Hz give 1.5 s. The last
  // case shows the difference, since one sample at 8 kHz is not stretched to two and so counts as
  // 1/16000 s.
  const Case cases[] = {
      {"44.1 kHz", 44100, 44100, 1.0},
      {"22,050 Hz", 22050, 33075, 1.5},
      {"16 kHz as it is", 16000, 8000, 0.5},
      {"rate 0 is analysed as 16 kHz", 0, 8000, 0.5},
      {"a negative rate is analysed as 16 kHz", -5, 4000, 0.25},
      {"one sample at 8 kHz stays one", 8000, 1, 1.0 / 16000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Hesko::Result result =
        hesko.analyze(std::vector<float>(c.samples, 0.1f), c.rate, Options{});
    EXPECT_DOUBLE_EQ(result.audioDuration, c.duration);
  }
  // A million samples at 1 Hz would grow to 16 billion at 16 kHz, so such a rate has to be refused
  // before the buffer is made.
  try {
    (void)hesko.analyze(std::vector<float>(1'000'000, 0.1f), 1, Options{});
    ADD_FAILURE() << "analysed";
  } catch (const HeskoError &error) {
    EXPECT_EQ(error.errorCase(), HeskoError::Case::inferenceFailed);
    EXPECT_STREQ(error.what(), "On-device filler detection failed: sample rate out of range.");
  }
  // Empty audio is a valid input that gives an empty result, not an error.
  const Hesko::Result empty = hesko.analyze(std::vector<float>{}, 16000, Options{});
  EXPECT_TRUE(empty.fillers.empty());
  EXPECT_EQ(empty.audioDuration, 0);
}

TEST(HeskoFacadeTests, OpensAModelPathAndInfersItsQuality) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyHesko(scratch / "hesko.mlmodelc");
  testsupport::writeTinyHesko(scratch / "frames.mlmodelc");
  // The quality comes from the folder name alone. Both folders hold the same tiny model, but
  // frames.mlmodelc matches no known artifact, so it opens with an absent quality.
  Hesko named = Hesko::atModelPath((scratch / "hesko.mlmodelc").string(), ComputeUnits::cpuOnly);
  EXPECT_EQ(named.resolvedQuality(), Hesko::Quality::high);
  EXPECT_TRUE(named.isDownloaded());
  EXPECT_EQ(named.analyze(std::vector<float>(16000, 0.0f), 16000).modelRuntime,
            ModelRuntime::coreML);
  Hesko other = Hesko::atModelPath((scratch / "frames.mlmodelc").string(), ComputeUnits::cpuOnly);
  EXPECT_EQ(other.resolvedQuality(), std::nullopt);
  // A missing path fails when it is opened, not at the first analysis.
  EXPECT_THROW(Hesko::atModelPath((scratch / "missing.mlmodelc").string(), ComputeUnits::cpuOnly),
               std::exception);
}

// Ten seconds at 16 kHz, silent but for 120 Hz hum bursts at the given (start, end) seconds.
std::vector<float> hum(const std::vector<std::pair<double, double>> &bursts, double seconds = 10,
                       int rate = 16000) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
  // Each burst must end within the recording, as the copy does no bounds check. The start is
  // rounded because a product such as 4.26 * 44100 may come out just below the whole number and
  // would be cut to the sample before.
  for (const auto &[from, to] : bursts) {
    const std::vector<float> tone = fixtures::tone(120, to - from, rate, 0.4f);
    std::copy(tone.begin(), tone.end(),
              samples.begin() + static_cast<long>(std::llround(from * rate)));
  }
  return samples;
}

// A hub serving one tiny filler model (its label model a few bytes that are no model), made the
// default hub, with an empty cache root.
struct HubFixture {
  modelwriter::ScratchFolder scratch;
  std::unique_ptr<LocalHub> hub;
  // Declared after hub so that it is destroyed first: the scope refers to the hub and must not
  // outlive it. The scratch folder, declared before both, goes last.
  std::unique_ptr<DefaultHubScope> scope;
  std::string cacheRoot;

  explicit HubFixture(TinyHesko tiny) {
    // The names inside the model folder have to match the files HeskoModel declares, since those
    // are what a download asks the hub for.
    testsupport::writeTinyHesko(scratch / "model" / "hesko.mlmodelc", tiny);
    fixtures::writeFile((scratch / "model" / "HeskoLabel.mlmodel").string(), {'l', 'a', 'b'});
    hub = std::make_unique<LocalHub>((scratch / "hub").string());
    hub->addFolder(kRepo, kRevision, (scratch / "model").string());
    scope = std::make_unique<DefaultHubScope>(*hub);
    cacheRoot = (scratch / "cache").string();
  }
};

TEST(HeskoFacadeTests, FindsHumBurstsEndToEndForBothModelForms) {
  const std::vector<std::pair<double, double>> bursts = {{1.0, 1.5}, {4.26, 4.6}, {7.0, 7.8}};
  fixtures::TemporaryFolder files;
  const std::string wav = files.file("bursts.wav");
  AudioIO::writeWAV(hum(bursts, 10, 44100), 44100, 1, wav);
  struct Case {
    const char *name;
    TinyHesko::Form form;
  };
  const Case cases[] = {
      {"one row per window", TinyHesko::Form::window},
      {"tiles with joined non-filler output", TinyHesko::Form::tiles},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TinyHesko tiny;
    tiny.form = c.form;
    // A fresh fixture for each form gives an empty cache and request counts that start at zero,
    // which the checks below depend on.
    HubFixture fixture(tiny);
    Hesko hesko(std::nullopt, fixture.cacheRoot, Hesko::Quality::automatic,
                ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(hesko.resolvedQuality(), Hesko::Quality::high);
    EXPECT_FALSE(hesko.isDownloaded());
    EXPECT_FALSE(Hesko::isDownloaded(Hesko::Quality::high, std::nullopt, fixture.cacheRoot));

    EXPECT_THROW(hesko.analyze(files.file("missing.wav")), AudioIOError);
    EXPECT_EQ(fixture.hub->requestCount(), 0u) << "the decoder fails before any load";

    std::vector<double> progress;
    const Options untyped{Bias::balanced, false, std::nullopt, 0.12};
    const Hesko::Result result =
        hesko.analyze(wav, untyped, [&](double f) { progress.push_back(f); });
    // This first analysis also downloads the model, yet the callback gets just the start and the
    // end of the analysis.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
    EXPECT_DOUBLE_EQ(result.audioDuration, 10.0);
    EXPECT_EQ(result.modelRuntime, ModelRuntime::coreML);
    EXPECT_GE(result.phaseTimings.decodeSec, 0);
    ASSERT_EQ(result.fillers.size(), bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      SCOPED_TRACE(i);
      // The tolerance is one 0.02 s frame, the finest step in which a span can be placed.
      EXPECT_NEAR(result.fillers[i].start, bursts[i].first, 0.02);
      EXPECT_NEAR(result.fillers[i].end, bursts[i].second, 0.02);
      EXPECT_GT(result.fillers[i].confidence, 0.9);
      EXPECT_EQ(result.fillers[i].type, std::nullopt) << "no types asked";
    }
    EXPECT_TRUE(hesko.isDownloaded());
    EXPECT_EQ(
        fixture.hub->requestCount(LocalHub::filePath(kRepo, kRevision, "hesko.mlmodelc/model.mil")),
        1u);

    // The same recording from memory, at a rate of its own.
    const Hesko::Result fromBytes = hesko.analyze(fixtures::readFile(wav), untyped);
    EXPECT_EQ(fromBytes.fillers, result.fillers);
  }
}

TEST(HeskoFacadeTests, AnUnusableLabelModelLeavesEveryTypeAbsent) {
  // The label model of this snapshot is not a model at all: the types stay absent.
  HubFixture fixture(TinyHesko{});
  Hesko hesko(std::nullopt, fixture.cacheRoot, Hesko::Quality::high,
              ComputeUnits::cpuAndNeuralEngine);
  std::vector<double> fractions;
  hesko.download([&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  // The download succeeds although the label file holds three meaningless bytes: its content
  // matters first when types are wanted.
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(fixture.hub->requestCount(LocalHub::filePath(kRepo, kRevision, "HeskoLabel.mlmodel")),
            1u);
  // Loading must get through without an exception too, so a bad label model costs the types and
  // not the detections.
  hesko.waitUntilLoaded();
  const Hesko::Result result = hesko.analyze(hum({{2.0, 2.5}}), 16000, Options{});
  ASSERT_EQ(result.fillers.size(), 1u);
  EXPECT_EQ(result.fillers[0].type, std::nullopt);
}

} // namespace
} // namespace vkl::test
