/*
 * Checks how the engine is sized, loaded and stepped, from the environment setting for encode
 * depth to the thread that runs decode jobs. Configuration and lane count fix the PipelineBuffers
 * shapes; a CoreMLEngine is then built against those buffers and compares them with the models it
 * loads, so configuration, buffers and model folder have to agree. Some tests write small real
 * models to a scratch folder, while others use a scripted loader that records load requests or
 * reports odd shapes. Process-wide answers, such as the system version floor and the M-series
 * override, are set for a test and cleared afterwards.
 */
#include "ScriptedEngine.hpp"

#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "PlatformSupport/SystemInformation.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/DecodeWorker.hpp"
#include "Sayla/SaylaError.hpp"
#include "Sayla/Silicon.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

#include <functional>
#include <pthread.h>

namespace vkl::sayla {
namespace {

using speechmodels::SpeechModelOptions;

// Goes through the same metadata JSON that a model folder would carry, so a configuration built
// here matches a model written from the same geometry. Passing {} gives the default geometry.
Configuration configurationOf(const speechmodels::SpeechGeometry &geometry) {
  return geometry.metaJSON().get<Configuration>();
}

// Ignores the version asked about and returns one fixed answer, so a test does not depend on the
// system it runs on.
struct Floor : SystemInformation {
  bool met;
  explicit Floor(bool isMet) : met(isMet) {}
  bool meetsFloor(SystemVersion) const override { return met; }
};

// Installs a system-information answer for the scope.
struct ScopedFloor {
  // The destructor clears the answer instead of restoring an earlier one, so these scopes must not
  // be nested: leaving the inner one would also drop the outer answer.
  explicit ScopedFloor(bool met) { SystemInformation::setCurrent(std::make_shared<Floor>(met)); }
  ~ScopedFloor() { SystemInformation::setCurrent(nullptr); }
};

// Keeps the engine's own order, so comparisons against this list also check that variants are
// stored from narrow to wide.
std::vector<std::int64_t> laneCounts(const CoreMLEngine &engine) {
  std::vector<std::int64_t> lanes;
  for (const auto &variant : engine.narrow)
    lanes.push_back(variant.lanes);
  return lanes;
}

TEST(EncodeDepthTests, ReadsTheSettingAndTreatsValuesOutsideOneToSixtyFourAsUnset) {
  struct Case {
    const char *name;
    std::optional<std::string> setting;
    std::int64_t depth;
  };
  // The whole text must be a number, with at most one leading plus sign. The bounds are inclusive
  // at 64, and 65 falls back to 4 instead of being clamped. The 20-digit value does not fit in 64
  // bits and must also end up as 4, not as a wrapped number.
  const Case cases[] = {
      {"2", "2", 2},       {"+3", "+3", 3},
      {"64", "64", 64},    {"unset", std::nullopt, 4},
      {"empty", "", 4},    {"x", "x", 4},
      {"2x", "2x", 4},     {"space", " 2", 4},
      {"+ alone", "+", 4}, {"+-2", "+-2", 4},
      {"0", "0", 4},       {"-1", "-1", 4},
      {"65", "65", 4},     {"huge", "99999999999999999999", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CoreMLEngine::encodeDepthFrom(c.setting), c.depth);
  }
  // Read once per process: a later change of the variable is not seen.
  const std::int64_t first = CoreMLEngine::encodeDepthForLoad();
  ::setenv("SAYLA_ENCODE_DEPTH", first == 2 ? "3" : "2", 1);
  // The new value was picked to differ from the first result (3 if that was 2, otherwise 2), so a
  // second read of the environment would show up here.
  EXPECT_EQ(CoreMLEngine::encodeDepthForLoad(), first);
  ::unsetenv("SAYLA_ENCODE_DEPTH");
}

TEST(PipelineBuffersTests, SizesEveryBufferFromTheGeometry) {
  const Configuration c = configurationOf({});
  struct Case {
    std::int64_t depth;
    std::size_t slots;
  };
  // Depth decides only the number of slots, with a minimum of one: 0 and -1 both give a single
  // slot, so slots[0] exists for every depth tried.
  for (const Case testCase : {Case{2, 2}, Case{1, 1}, Case{0, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(testCase.depth);
    const PipelineBuffers b(c, 8, 1, testCase.depth);
    ASSERT_EQ(b.slots.size(), testCase.slots);
    // The trailing numbers differ by buffer: 602 audio rows go in, 601 mel frames come out, and
    // the encoder yields 76 frames. Slot buffers lead with the batch of 1, whereas the decode
    // buffers lead with the 8 lanes.
    EXPECT_EQ(b.slots[0].rows.shape, (std::vector<std::int64_t>{1, 160, 1, 602}));
    EXPECT_EQ(b.slots[0].melMask.shape, (std::vector<std::int64_t>{1, 1, 1, 601}));
    EXPECT_EQ(b.slots[0].keyBias.shape, (std::vector<std::int64_t>{1, 76, 1, 1}));
    EXPECT_EQ(b.slots[0].melOut.shape, (std::vector<std::int64_t>{1, 1, 1, 601}));
    EXPECT_EQ(b.slots[0].encOut.shape, (std::vector<std::int64_t>{1, 2, 1, 76}));
    EXPECT_EQ(b.padMask.shape, (std::vector<std::int64_t>{1, 1, 1, 76}));
    EXPECT_EQ(b.embed.shape, (std::vector<std::int64_t>{8, 2, 1, 1}));
    EXPECT_EQ(b.hIn.shape, (std::vector<std::int64_t>{8, 2, 1, 1}));
    EXPECT_EQ(b.encStep.shape, (std::vector<std::int64_t>{8, 2, 1, 4}));
    EXPECT_EQ(b.logitsOut.shape, (std::vector<std::int64_t>{8, 9, 1, 4}));
    // 8 lanes times a state of 2 values each. This per-lane stride of 2 is what the gather and
    // scatter test below indexes with.
    EXPECT_EQ(b.cOut.count, 16);
    // The pad mask starts as all ones, unlike the zero-filled buffers checked next. The comparison
    // is on half-precision bit patterns, so the value needs converting first.
    for (std::int64_t i = 0; i < b.padMask.count; ++i)
      ASSERT_EQ(b.padMask.ptr[i], mlrt::floatToHalf(1.0f));
    for (const Buffer *buffer : {&b.slots[0].rows, &b.embed, &b.logitsOut, &b.hOut})
      for (std::int64_t i = 0; i < buffer->count; ++i)
        ASSERT_EQ(buffer->ptr[i], 0);
    EXPECT_EQ(b.lanes(), 8);
  }
  // Zero lanes has a message of its own, separate from the general geometry message expected for
  // the oversized cases below.
  try {
    PipelineBuffers(c, 0, 1, 1);
    ADD_FAILURE() << "no lanes accepted";
  } catch (const SaylaError &error) {
    EXPECT_STREQ(error.what(), "invalid model: decode step declares no lanes");
  }
  struct Refused {
    const char *name;
    std::int64_t lanes;
    std::function<void(Configuration &)> change;
  };
  // The first case must be caught before the multiplication wraps: 2^60 lanes times 9 times 4
  // logits is 36 * 2^60, beyond the 2^63 limit of a signed 64-bit count.
  const Refused refused[] = {
      {"an unaddressable lane count", std::int64_t{1} << 60, [](Configuration &) {}},
      // Every buffer is held to the same size limit, the logits included.
      {"logits past the buffer limit", 1,
       [](Configuration &g) { g.vocabSize = std::int64_t{1} << 32; }},
  };
  for (const auto &testCase : refused) {
    SCOPED_TRACE(testCase.name);
    Configuration g = c;
    testCase.change(g);
    try {
      PipelineBuffers(g, testCase.lanes, 1, 1);
      ADD_FAILURE() << "accepted";
    } catch (const SaylaError &error) {
      EXPECT_STREQ(error.what(), "invalid model: model metadata has invalid geometry");
    }
  }
}

// A variant is loaded when it is strictly narrower than the full step, is present in the model,
// and the system meets the version floor.
TEST(EngineTests, LoadsTheNarrowVariantsBelowTheLaneCount) {
  struct Case {
    const char *name;
    std::int64_t lanes;
    std::vector<std::int64_t> written;
    bool floorMet;
    std::vector<std::int64_t> loaded;
  };
  // The same written set {1, 2, 4, 8} gives different results: at 8 lanes the 8-lane variant would
  // only duplicate the full step and is left out, at 16 lanes it is kept. A gap, such as no 2-lane
  // variant, does not stop the wider ones from loading.
  const Case cases[] = {
      {"8 lanes", 8, {1, 2, 4, 8}, true, {1, 2, 4}},
      {"16 lanes", 16, {1, 2, 4, 8}, true, {1, 2, 4, 8}},
      {"no decoder_2", 8, {1, 4}, true, {1, 4}},
      {"1 lane", 1, {1, 2}, true, {}},
      {"below macOS 15", 8, {1, 2, 4}, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before the engine is constructed, because the constructor decides which
    // variants to load.
    const ScopedFloor floor(c.floorMet);
    modelwriter::ScratchFolder folder;
    SpeechModelOptions options;
    options.lanes = c.lanes;
    options.narrowLanes = c.written;
    speechmodels::writeSpeechModel(folder.path(), options);
    // The lane count can be read without building an engine, which matters because the buffers
    // need it and the engine needs the buffers.
    EXPECT_EQ(CoreMLEngine::declaredLanes(folder.path()), c.lanes);
    const PipelineBuffers buffers(configurationOf(options.geometry), c.lanes, 1, 2);
    const CoreMLEngine engine(folder.path(), ComputeUnits::cpuAndNeuralEngine, buffers);
    EXPECT_EQ(engine.decodeLanes, c.lanes);
    EXPECT_EQ(laneCounts(engine), c.loaded);
    // Follows from the depth of 2 given to the buffers above; the encode batch of 1 comes from the
    // argument before it.
    EXPECT_EQ(engine.slots.size(), 2u);
    EXPECT_EQ(engine.encodeBatch, 1);
    EXPECT_FALSE(engine.reducesInGraph);
    EXPECT_TRUE(engine.decodeRunsBesideEncoder);
    EXPECT_EQ(engine.mel->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(engine.encoder->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    // The requested units reach only the mel and encoder models. The decode step stays on the CPU,
    // and the absent function name selects the model's default function.
    EXPECT_EQ(engine.decodeStep->configuration(),
              (mlrt::ModelConfiguration{mlrt::ComputeUnits::cpuOnly, std::nullopt}));
    for (const auto &variant : engine.narrow) {
      // Narrow variants are not separate files: each is a named function inside the decode model,
      // with the lane count as suffix, for example decoder_4.
      EXPECT_EQ(variant.model->configuration(),
                (mlrt::ModelConfiguration{mlrt::ComputeUnits::cpuOnly,
                                          "decoder_" + std::to_string(variant.lanes)}));
      // Each variant owns a logits buffer of its own width, so a narrow run does not write
      // straight into the full-width output.
      EXPECT_EQ(variant.logits.shape.front(), variant.lanes);
    }
  }
}

// Each case breaks either the folder or the configuration, never both. Buffers are built from the
// changed configuration, so the engine sees a disagreement between what it was handed and what the
// model declares.
TEST(EngineTests, NamesWhatIsMissingOrDoesNotFit) {
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &, Configuration &)> change;
    std::string message; // after "invalid model: "; "<dir>" stands for the folder
  };
  // In the mismatch messages the first shape is the model's and the expected one is the buffer's.
  // Changing the decode width to 5 affects both enc_step and logits, and the input is the one
  // reported. One extra duration adds one scored row, turning 9 into 10.
  const Case cases[] = {
      {"no mel model",
       [](const auto &dir, auto &) { std::filesystem::remove_all(dir / "mel.mlmodelc"); },
       "missing mel.mlmodelc in <dir>"},
      {"no encoder model",
       [](const auto &dir, auto &) { std::filesystem::remove_all(dir / "encoder.mlmodelc"); },
       "missing encoder.mlmodelc in <dir>"},
      {"no decode step",
       [](const auto &dir, auto &) { std::filesystem::remove_all(dir / "decoder.mlmodelc"); },
       "missing decoder.mlmodelc in <dir>"},
      {"decode width contradicts the decode step", [](const auto &, auto &c) { c.decodeWidth = 5; },
       "decoder.mlmodelc input \"enc_step\": shape [8, 2, 1, 4], expected [8, 2, 1, 5]"},
      {"encoder frames contradict the encoder", [](const auto &, auto &c) { c.encFrames = 75; },
       "encoder.mlmodelc input \"key_bias\": shape [1, 76, 1, 1], expected [1, 75, 1, 1]"},
      {"rows contradict the mel model", [](const auto &, auto &c) { c.nRows = 603; },
       "mel.mlmodelc input \"audio_rows\": shape [1, 160, 1, 602], expected [1, 160, 1, 603]"},
      {"more durations than the decode step scores",
       [](const auto &, auto &c) { c.durations.push_back(5); },
       "decoder.mlmodelc output \"logits\": Float16 [8, 9, 1, 4], expected Float16 [8, 10, 1, 4]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder folder;
    speechmodels::writeSpeechModel(folder.path());
    Configuration configuration = configurationOf({});
    c.change(folder.path(), configuration);
    const PipelineBuffers buffers(configuration, 8, 1, 1);
    std::string expected = "invalid model: " + c.message;
    // Only the missing-model messages contain the placeholder, whose length is 5; the others skip
    // the replacement. The folder name differs per run, so it cannot be written into the table.
    if (const auto at = expected.find("<dir>"); at != std::string::npos)
      expected.replace(at, 5, folder.path().string());
    try {
      CoreMLEngine(folder.path(), ComputeUnits::cpuAndNeuralEngine, buffers);
      ADD_FAILURE() << "loaded";
    } catch (const SaylaError &error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// A model that exists but cannot be parsed surfaces as the runtime's own ModelError, not as a
// SaylaError like the missing or mismatched models above.
TEST(EngineTests, PassesTheRuntimesLoadErrorsOn) {
  struct Case {
    const char *name;
    const char *folder;
  };
  for (const Case c : {Case{"a broken mel program", "mel.mlmodelc"},
                       Case{"a broken decode step", "decoder.mlmodelc"}}) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder folder;
    speechmodels::writeSpeechModel(folder.path());
    // Replaces the program text with one cut off mid-signature. The folder itself stays, so the
    // check for missing models passes and the failure comes from loading.
    modelwriter::Program::writeFiles(folder / c.folder, "program(1.3) { func main<ios18>(", {});
    const PipelineBuffers buffers(configurationOf({}), 8, 1, 1);
    EXPECT_THROW(CoreMLEngine(folder.path(), ComputeUnits::all, buffers), mlrt::ModelError);
  }
}

TEST(EngineTests, RefusesADecodeStepWithoutUsableLanes) {
  const Configuration c = testing::scriptedGeometry();
  struct Case {
    const char *name;
    bool withEmbed;
    std::optional<std::vector<std::int64_t>> embedShape;
    const char *engineMessage;
  };
  const Case cases[] = {
      {"no embed input", false, std::nullopt,
       "invalid model: decode step is missing its embed input"},
      {"an empty shape", true, std::vector<std::int64_t>{},
       "invalid model: decode step is missing its embed input"},
      {"zero lanes", true, std::vector<std::int64_t>{0, 2, 1, 1},
       "invalid model: decode step declares no lanes"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    modelwriter::ScratchFolder folder;
    // Empty folders are enough: the engine looks for them on disk, while the scripted loader
    // supplies the model descriptions.
    for (const char *name : {SaylaModel::mel, SaylaModel::encoder, SaylaModel::decodeStep})
      std::filesystem::create_directories(folder / name);
    testing::ScriptedLoader loader(c, 4, {}, {});
    loader.withEmbed = testCase.withEmbed;
    loader.embedShape = testCase.embedShape;
    // Copied after both overrides are set, so the engine's shared loader and the local one used
    // for declaredLanes describe the same decode step.
    auto shared = std::make_shared<testing::ScriptedLoader>(loader);
    const PipelineBuffers buffers(c, 4, 1, 1);
    try {
      CoreMLEngine(folder.path(), ComputeUnits::all, buffers, shared);
      ADD_FAILURE() << "loaded";
    } catch (const SaylaError &error) {
      EXPECT_STREQ(error.what(), testCase.engineMessage);
    }
    try {
      CoreMLEngine::declaredLanes(folder.path(), loader);
      ADD_FAILURE() << "lanes read";
    } catch (const SaylaError &error) {
      // The same text is expected for all three cases. With zero lanes the engine says that no
      // lanes are declared, while declaredLanes reports the embed input as missing.
      EXPECT_STREQ(error.what(), "invalid model: decode step is missing its embed input");
    }
  }
}

TEST(EngineTests, LoadsInOrderWithTheFrontEndsUnitsAndTheDecodeStepOnTheCPU) {
  const Configuration c = testing::scriptedGeometry();
  modelwriter::ScratchFolder folder;
  for (const char *name : {SaylaModel::mel, SaylaModel::encoder, SaylaModel::decodeStep})
    std::filesystem::create_directories(folder / name);
  // The scripted model offers widths 1, 4 and 8 but not 2, so the engine has to cope with a
  // variant it asks for and does not get.
  auto loader = std::make_shared<testing::ScriptedLoader>(c, 8, std::set<std::int64_t>{1, 4, 8},
                                                          testing::Script{});
  const PipelineBuffers buffers(c, 8, 1, 1);
  const CoreMLEngine engine(folder.path(), ComputeUnits::all, buffers, loader);
  std::vector<std::string> order;
  for (const auto &load : loader->loads)
    order.push_back(load.file + " " + std::string(textValue(load.configuration.computeUnits)) +
                    " " + load.configuration.functionName.value_or("-"));
  // decoder_2 is requested even though it is absent, and decoder_8 is not requested because 8 is
  // already the full width. The failed request must not end the sequence: decoder_4 still follows.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "mel.mlmodelc all -", "encoder.mlmodelc all -", "decoder.mlmodelc cpuOnly -",
                       "decoder.mlmodelc cpuOnly decoder_1", "decoder.mlmodelc cpuOnly decoder_2",
                       "decoder.mlmodelc cpuOnly decoder_4"}));
  EXPECT_EQ(laneCounts(engine), (std::vector<std::int64_t>{1, 4}));
}

// runNarrow packs the busy lanes into the first lanes of a smaller variant, runs it, and copies
// results back to where they came from. For lanes 0, 3 and 5 that means packed lanes 0, 1 and 2.
// It returns false when no variant is wide enough.
TEST(EngineTests, NarrowStepsGatherAndScatterOnlyTheBusyLanes) {
  modelwriter::ScratchFolder folder;
  speechmodels::writeSpeechModel(folder.path());
  const Configuration c = configurationOf({});
  const PipelineBuffers b(c, 8, 1, 1);
  const CoreMLEngine engine(folder.path(), ComputeUnits::cpuOnly, b);
  // No expected output equals -7, so finding it afterwards proves that a lane was not written.
  const Half sentinel = mlrt::floatToHalf(-7.0f);
  const auto reset = [&] {
    for (const Buffer *out : {&b.logitsOut, &b.hOut, &b.cOut})
      std::fill_n(out->ptr, out->count, sentinel);
    // Lane i reads "▁to" in its embedding when i is odd; c_in holds i.
    for (std::int64_t lane = 0; lane < 8; ++lane) {
      // Each lane gets distinguishable input: parity shows in the embedding, and the lane number
      // in the state reveals a result scattered to the wrong place.
      b.embed.ptr[lane * 2] = mlrt::floatToHalf(lane % 2 ? 1.0f : 0.0f);
      b.cIn.ptr[lane * 2] = mlrt::floatToHalf(static_cast<float>(lane));
    }
  };
  struct Case {
    const char *name;
    std::vector<std::int64_t> active;
    bool narrow;
  };
  const Case cases[] = {
      {"3 busy lanes run the 4-lane variant", {0, 3, 5}, true},
      {"1 busy lane", {6}, true},
      {"5 busy lanes need the full width", {0, 1, 2, 3, 4}, false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    reset();
    const bool ran = engine.runNarrow(b.embed, b.hIn, b.cIn, b.encStep, b.logitsOut, b.hOut, b.cOut,
                                      testCase.active);
    EXPECT_EQ(ran, testCase.narrow);
    const std::int64_t K = c.jointWidth(), W = c.decodeWidth;
    for (std::int64_t lane = 0; lane < 8; ++lane) {
      SCOPED_TRACE(lane);
      // When the call declines, no lane counts as busy, so the five-lane case also checks that a
      // refused run leaves all outputs untouched.
      const bool busy = ran && std::count(testCase.active.begin(), testCase.active.end(), lane);
      // Logits are laid out as lane, then score row, then decode frame. With K = 9 and W = 4, lane
      // 3 starts at 3 * 9 * 4 = 108.
      const Half *logits = b.logitsOut.ptr + lane * K * W;
      if (!busy) {
        EXPECT_EQ(logits[0], sentinel);
        EXPECT_EQ(b.hOut.ptr[lane * 2], sentinel);
        EXPECT_EQ(b.cOut.ptr[lane * 2 + 1], sentinel);
        continue;
      }
      // "ne" scores 5 after "▁to"; blank always 2; c_out = c_in + 1; h_out = embed.
      EXPECT_EQ(mlrt::halfToFloat(logits[1 * W]), lane % 2 ? 5.0f : 0.0f);
      // Row 4 is the blank and 3 is the last frame, offset 4 * 4 + 3 = 19, so this also covers the
      // far end of the decode width.
      EXPECT_EQ(mlrt::halfToFloat(logits[4 * W + 3]), 2.0f);
      // Lane 5 went in with 5 and must come back with 6; a result meant for lane 3 would read 4
      // here.
      EXPECT_EQ(mlrt::halfToFloat(b.cOut.ptr[lane * 2]), static_cast<float>(lane + 1));
      EXPECT_EQ(mlrt::halfToFloat(b.hOut.ptr[lane * 2]), lane % 2 ? 1.0f : 0.0f);
    }
  }
  reset();
  // Takes no arguments because it works on the buffers the engine was built with. Lane 7, which no
  // case above made busy, must now be written: 7 + 1 = 8.
  engine.runFullStep();
  EXPECT_EQ(mlrt::halfToFloat(b.cOut.ptr[7 * 2]), 8.0f);
}

TEST(EngineTests, APipelineRefusesPartsOfDifferentGeometries) {
  const Configuration c = testing::scriptedGeometry();
  modelwriter::ScratchFolder folder;
  for (const char *name : {SaylaModel::mel, SaylaModel::encoder, SaylaModel::decodeStep})
    std::filesystem::create_directories(folder / name);
  auto loader =
      std::make_shared<testing::ScriptedLoader>(c, 4, std::set<std::int64_t>{}, testing::Script{});
  const PipelineBuffers buffers(c, 4, 1, 1);
  auto engine = std::make_shared<CoreMLEngine>(folder.path(), ComputeUnits::all, buffers, loader);
  // The matching parts are accepted first, so each refusal below can be put down to the single
  // part that was changed.
  EXPECT_NO_THROW(Pipeline(testing::codedAssets(c), engine, buffers));

  Configuration wider = c;
  wider.decodeWidth = 5;
  // Parts that do not belong together raise invalid_argument: a decode width of 5 against 4,
  // buffers for 2 lanes against an engine with 4, or an embedding table one value short.
  EXPECT_THROW(Pipeline(testing::codedAssets(wider), engine, buffers), std::invalid_argument);
  EXPECT_THROW(Pipeline(testing::codedAssets(c), engine, PipelineBuffers(c, 2, 1, 1)),
               std::invalid_argument);
  Assets shortEmbedding = testing::codedAssets(c);
  shortEmbedding.embedding.pop_back();
  EXPECT_THROW(Pipeline(shortEmbedding, engine, buffers), std::invalid_argument);
  Assets badBlank = testing::codedAssets(c);
  // One past the vocabulary size is out of range for the blank index. This is bad model data, not
  // a mismatch between parts, hence the SaylaError.
  badBlank.configuration.blankIdx = c.vocabSize + 1;
  EXPECT_THROW(Pipeline(badBlank, engine, buffers), SaylaError);
}

TEST(SiliconTests, IsNotAnMSeriesMachineUnlessATestSaysSo) {
  EXPECT_FALSE(Silicon::isMSeries());
  EXPECT_TRUE(Silicon::deviceNameIsMSeries("Apple M2 Pro"));
  EXPECT_FALSE(Silicon::deviceNameIsMSeries("Apple A17"));
  EXPECT_FALSE(Silicon::deviceNameIsMSeries(std::nullopt));
  // The override is process-wide and has to be cleared before the test ends, or later tests would
  // see it. The checks in between are non-fatal, so the clearing call is still reached if one
  // fails.
  Silicon::overrideMSeriesForTesting(true);
  EXPECT_TRUE(Silicon::isMSeries());
  EXPECT_TRUE(Pipeline::eagerThroughout());
  Silicon::overrideMSeriesForTesting(std::nullopt);
  EXPECT_FALSE(Pipeline::eagerThroughout());
}

TEST(DecodeWorkerTests, RunsJobsOneAtATimeInOrderOnItsNamedThread) {
  DecodeWorker worker;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  // The index is captured by value because the job may run after the loop has moved on; the vector
  // is shared by reference and filled by the worker.
  for (int i = 0; i < 50; ++i)
    done.push_back(worker.submit([&order, i] { order.push_back(i); }));
  // Waiting on every future ensures that all 50 jobs have finished before this thread reads the
  // vector, which has no lock of its own.
  for (auto &future : done)
    future.get();
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);

  const std::string name = worker
                               .submit([] {
                                 // The name must be read inside the job, since pthread_self refers
                                 // to whichever thread calls it.
                                 char buffer[32] = {};
                                 pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                 return std::string(buffer);
                               })
                               .get();
  EXPECT_EQ(name, "sayla.decode");
  EXPECT_TRUE(worker.submit([&] { return worker.isCurrent(); }).get());
  EXPECT_FALSE(worker.isCurrent());
  // The exception travels through the future to the caller and does not stop the worker, which the
  // next job confirms by returning 3.
  auto failing = worker.submit([]() -> int { throw std::runtime_error("job failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(worker.submit([] { return 3; }).get(), 3);
}

} // namespace
} // namespace vkl::sayla
