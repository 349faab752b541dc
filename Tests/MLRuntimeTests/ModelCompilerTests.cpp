/*
 * Compiles small classifier files, runs the result and compares it with plain C++ references, then
 * feeds the compiler damaged input. Helpers describe a model as nested ProtoMessage fields;
 * compileModel turns the bytes into a folder, Model::load reads that folder, and predict runs one
 * window of 15600 samples. The layer tests take the log mel patch from the runtime itself, so they
 * lean on the preprocessing test. Damaged input may end in ModelError but in no other exception.
 */
#include "AudioFixtures/Tones.hpp"
#include "LabelModels/LabelModels.hpp"
#include "MLRuntime/Internal/ModelTranslator.hpp"
#include "MLRuntime/Internal/ProtoReader.hpp"
#include "MLRuntime/MLRuntime.hpp"
#include "MLRuntime/ModelCompiler.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "fuzz/ModelFileFuzz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>

namespace vkl::mlrt::tests {
namespace {

using testsupport::layer;
using testsupport::ProtoMessage;
using testsupport::soundClassifier;
using testsupport::weights;

// Points TMPDIR at a scratch folder for one test, so what compiling leaves behind can be seen.
class PrivateTemp {
public:
  // The old value is copied into a string first, because the pointer from getenv may go stale once
  // setenv replaces the variable. previous_ stays empty when TMPDIR was not set.
  PrivateTemp() {
    const char *old = std::getenv("TMPDIR");
    if (old)
      previous_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  // A variable that was unset is removed again, not left empty. The environment belongs to the
  // whole process, so later tests would otherwise inherit this scratch path.
  ~PrivateTemp() {
    if (previous_)
      ::setenv("TMPDIR", previous_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(scratch_.path());
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  const std::filesystem::path &path() const { return scratch_.path(); }

private:
  modelwriter::ScratchFolder scratch_;
  std::optional<std::string> previous_;
};

std::vector<float> predict(const Model &model, const std::vector<float> &window) {
  FeatureDictionary inputs;
  inputs.emplace("audioSamples", MultiArray::fromFloats(window, {15600}));
  return model.prediction(inputs).at("classProbabilities").floatValues();
}

// Cuts or zero-pads its own copy to one window: a second at 16000 Hz loses its last 400 samples.
std::vector<float> firstWindow(std::vector<float> samples) {
  samples.resize(15600, 0.0f);
  return samples;
}

TEST(ModelCompilerTests, TinyLabelModelCompilesRunsAndFollowsThePitch) {
  PrivateTemp temp;
  // Declared outside the block so the path can still be checked after the source, the compiled
  // result and the model are destroyed; by then the folder must be gone.
  std::filesystem::path folder;
  {
    modelwriter::ScratchFolder source;
    testsupport::writeTinyLabelModel(source / "HeskoLabel.mlmodel");
    const auto compiled = compileModel(source / "HeskoLabel.mlmodel");
    folder = compiled->folder();
    EXPECT_TRUE(std::filesystem::exists(folder / "model.mil"));
    EXPECT_TRUE(std::filesystem::exists(folder / classifierFileName));
    const ClassifierInterface &c = compiled->classifier();
    EXPECT_EQ(c.classLabels, (std::vector<std::string>{"filler_uh", "um", "hmm", "ah", "music"}));
    EXPECT_EQ(c.windowSamples, 15600);
    EXPECT_EQ(c.sampleRate, 16000.0);
    const SourceDescription &d = compiled->description();
    EXPECT_EQ(d.specificationVersion, 4);
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "audioSamples");
    EXPECT_EQ(d.inputs[0].shape, (std::vector<int64_t>{15600}));
    EXPECT_EQ(d.predictedFeatureName, "classLabel");
    EXPECT_EQ(d.predictedProbabilitiesName, "classLabelProbs");
    EXPECT_EQ(d.metadata.at("author"), "velkor tests");

    const auto model = Model::load(folder);
    const double tones[] = {200, 400, 800, 1600, 3200};
    // Tone k must win label k, so 200 Hz gives filler_uh and 3200 Hz gives music.
    for (std::size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(tones[k]);
      const auto p = predict(*model, firstWindow(fixtures::tone(tones[k], 1.0, 16000)));
      ASSERT_EQ(p.size(), 5u);
      const auto best = std::max_element(p.begin(), p.end()) - p.begin();
      EXPECT_EQ(best, static_cast<long>(k));
      EXPECT_GT(p[k], 0.9f);
    }
    // Silence leaves every label equally likely.
    const auto quiet = predict(*model, std::vector<float>(15600, 0.0f));
    for (float v : quiet)
      EXPECT_NEAR(v, 0.2f, 1e-3f); // float16 weights sum to 1 only roughly
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(temp.entries(), 0u);
}

// The log mel patch by the published recipe, in double precision with a plain DFT.
std::vector<double> referenceLogMel(const std::vector<float> &samples) {
  const std::vector<float> mel = compiler::melWeights();
  std::vector<double> out;
  // Frames are 400 samples long and start 160 apart. The last one starts at 95 * 160 = 15200 and
  // ends at 15600, so 96 frames use exactly one window; a shorter input would be read past its
  // end.
  for (int frame = 0; frame < 96; ++frame) {
    std::vector<double> magnitude(257);
    for (int k = 0; k < 257; ++k) {
      std::complex<double> sum = 0;
      for (int n = 0; n < 400; ++n) {
        // A Hann window of period 400: it is 0 at n = 0, 1 at n = 200 and not quite 0 at n = 399.
        // Summing 400 samples against a 512-point transform equals padding the frame with zeros.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400.0);
        sum += w * samples[static_cast<std::size_t>(frame * 160 + n)] *
               std::polar(1.0, -2 * std::numbers::pi * k * n / 512.0);
      }
      magnitude[static_cast<std::size_t>(k)] = std::abs(sum);
    }
    // Sums magnitudes, not their squares. The added 0.01 keeps the logarithm finite: a silent
    // frame gives log(0.01), about -4.6. Band b of frame f ends up at f * 64 + b.
    for (int band = 0; band < 64; ++band) {
      double e = 0;
      for (int k = 0; k < 257; ++k)
        e += magnitude[static_cast<std::size_t>(k)] * mel[static_cast<std::size_t>(k * 64 + band)];
      out.push_back(std::log(e + 0.01));
    }
  }
  return out;
}

// A classifier whose "scores" are the flattened preprocessing output: one label per value.
std::vector<std::uint8_t> frontEndModel() {
  // The label count has to equal the number of scores, 96 * 64 = 6144. Prediction then returns the
  // patch in the order referenceLogMel builds it.
  std::vector<std::string> labels;
  for (int k = 0; k < 96 * 64; ++k)
    labels.push_back("v" + std::to_string(k));
  return soundClassifier({},
                         {layer("flat", {testsupport::preprocessedBlob}, {"flat"}, 300,
                                ProtoMessage().packedInts(1, {96, 64, 1}))},
                         labels, "flat")
      .data();
}

TEST(ModelCompilerTests, PreprocessingMatchesTheLogMelRecipe) {
  const auto compiled = compileModel(frontEndModel());
  const auto model = Model::load(compiled->folder());
  std::vector<float> samples = fixtures::tone(440, 1.0, 16000, 0.3f);
  const std::vector<float> extra = fixtures::noise(1.0, 16000, 0.05f);
  for (std::size_t k = 0; k < samples.size(); ++k)
    samples[k] += extra[k];
  samples = firstWindow(samples);
  const std::vector<float> got = predict(*model, samples);
  const std::vector<double> want = referenceLogMel(samples);
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  for (std::size_t k = 0; k < got.size(); ++k)
    worst = std::max(worst, std::abs(got[k] - want[k]));
  EXPECT_LT(worst, 2e-3);
  // The mel bank: triangles from 125 Hz to 7.5 kHz, nothing in the DC bin, peaks of about 1.
  const std::vector<float> mel = compiler::melWeights();
  for (int band = 0; band < 64; ++band)
    EXPECT_EQ(mel[static_cast<std::size_t>(band)], 0.0f);
  // Bins are 16000 / 512 = 31.25 Hz apart, so bin 3 sits at 93.75 Hz; index 192 is its weight in
  // band 0.
  EXPECT_EQ(mel[static_cast<std::size_t>(3 * 64)], 0.0f); // 93.75 Hz lies below every band
  EXPECT_GT(*std::max_element(mel.begin(), mel.end()), 0.9f);
}

// A front end followed by `layers` over the [1, 1, 96, 64] patch; the last layer's output is
// the scores of `labels` labels.
std::vector<std::uint8_t> layerModel(const std::vector<ProtoMessage> &layers, int labels,
                                     const std::string &scores) {
  std::vector<std::string> names;
  for (int k = 0; k < labels; ++k)
    names.push_back("l" + std::to_string(k));
  return soundClassifier(layers, {}, names, scores).data();
}

std::vector<float> patchOf(const std::vector<float> &samples) {
  // The result is held in a variable so that its folder still exists while the model is loaded.
  // Taking the patch from the runtime keeps preprocessing differences out of the layer
  // comparisons.
  const auto compiled = compileModel(frontEndModel());
  return predict(*Model::load(compiled->folder()), samples);
}

TEST(ModelCompilerTests, LayersComputeWhatTheirParametersSay) {
  std::vector<float> samples = fixtures::noise(1.0, 16000, 0.4f);
  samples = firstWindow(samples);
  const std::vector<float> patch = patchOf(samples); // [96][64]
  const auto at = [&](int h, int w) { return patch[static_cast<std::size_t>(h * 64 + w)]; };

  struct Case {
    const char *name;
    std::vector<ProtoMessage> layers;
    int labels;
    std::function<std::vector<float>()> expected;
  };
  // conv 2×2 stride 2 "same" padding, 2 output channels, bias; then ReLU; then global max.
  const std::vector<float> kernel = {1, -1, 0.5f, 2, -0.5f, 0.25f, 1, 1};
  // The kernel above is ordered by output channel, row and column: its first four values belong to
  // channel 0.
  ProtoMessage conv;
  conv.varint(1, 2)
      .varint(2, 1)
      .packedInts(20, {2, 2})
      .packedInts(30, {2, 2})
      .message(51, ProtoMessage())
      .varint(70, 1)
      .message(90, weights(kernel))
      .message(91, weights({0.5f, -1.0f}, true));
  ProtoMessage relu;
  relu.message(10, ProtoMessage());
  ProtoMessage globalMax;
  globalMax.varint(1, 0).varint(60, 1);
  // Both sides of the patch are even, so a 2 by 2 kernel with stride 2 tiles it into 48 by 32
  // positions and the padding adds nothing. Hence no border handling here.
  const auto convReference = [&] {
    std::vector<float> best(2, -INFINITY);
    for (int c = 0; c < 2; ++c)
      for (int h = 0; h < 48; ++h)
        for (int w = 0; w < 32; ++w) {
          float s = c == 0 ? 0.5f : -1.0f;
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
              s += kernel[static_cast<std::size_t>(c * 4 + i * 2 + j)] * at(2 * h + i, 2 * w + j);
          best[static_cast<std::size_t>(c)] =
              std::max(best[static_cast<std::size_t>(c)], std::max(s, 0.0f));
        }
    return best;
  };
  // average pooling over rows, batch norm, leaky ReLU, then only bands 0..2 by reshape + pool.
  ProtoMessage rowMean;
  // The 96 by 64 window covers the whole patch, so one average comes out, the mean that
  // normReference starts from.
  rowMean.varint(1, 1).packedInts(10, {96, 64}).packedInts(20, {1, 1}).message(30, ProtoMessage());
  ProtoMessage norm;
  norm.varint(1, 1)
      .float32(10, 0.001f)
      .message(15, weights({2.0f}))
      .message(16, weights({0.5f}))
      .message(17, weights({-1.0f}))
      .message(18, weights({4.0f}));
  ProtoMessage leaky;
  leaky.message(15, ProtoMessage().float32(1, 0.1f));
  const auto normReference = [&] {
    double mean = 0;
    for (float v : patch)
      mean += v;
    mean /= static_cast<double>(patch.size());
    // The constants are those set in norm: scale 2, offset 0.5, mean -1, variance 4 plus 0.001. A
    // patch mean of 1 gives about 2.5, which passes unchanged; a mean of -3 gives about -1.5,
    // which the leaky slope turns into -0.15.
    const double y = 2.0 * (mean + 1.0) / std::sqrt(4.001) + 0.5;
    return std::vector<float>{static_cast<float>(y >= 0 ? y : 0.1 * y)};
  };
  // permute H and W, flatten channel-last, add the flattened input to itself, multiply by 3.
  ProtoMessage perm;
  perm.packedInts(1, {0, 1, 3, 2});
  ProtoMessage three;
  three.float32(1, 3.0f);
  // The swap makes the band the outer index, so out[w * 96 + h] comes from at(h, w); entry 97 is 6
  // * at(1, 1). With one channel, flattening channel first or last gives the same order.
  const auto elementReference = [&] {
    std::vector<float> out;
    for (int w = 0; w < 64; ++w)
      for (int h = 0; h < 96; ++h)
        out.push_back(3.0f * 2.0f * at(h, w));
    return out;
  };
  // concat of two 1-channel blobs gives 2 channels, then softmax across them.
  ProtoMessage mean;
  mean.varint(1, 1).varint(60, 1);
  // The results follow the order of the concat inputs, mean first and maximum second, and add up
  // to 1.
  const auto softmaxReference = [&] {
    double m = 0, x = -INFINITY;
    for (float v : patch) {
      m += v;
      x = std::max<double>(x, v);
    }
    m /= static_cast<double>(patch.size());
    const double a = std::exp(m), b = std::exp(x);
    return std::vector<float>{static_cast<float>(a / (a + b)), static_cast<float>(b / (a + b))};
  };
  const std::string in = testsupport::preprocessedBlob;
  const Case cases[] = {
      {"conv, relu, global max",
       {layer("c", {in}, {"c"}, 100, conv), layer("r", {"c"}, {"r"}, 130, relu),
        layer("g", {"r"}, {"g"}, 120, globalMax)},
       2,
       convReference},
      {"average pool, batch norm, leaky relu",
       {layer("p", {in}, {"p"}, 120, rowMean), layer("n", {"p"}, {"n"}, 160, norm),
        layer("a", {"n"}, {"a"}, 130, leaky)},
       1,
       normReference},
      {"permute, flatten, add, multiply",
       {layer("t", {in}, {"t"}, 310, perm), layer("f", {"t"}, {"f"}, 301, ProtoMessage()),
        layer("s", {"f", "f"}, {"s"}, 230, ProtoMessage()), layer("m", {"s"}, {"m"}, 231, three)},
       96 * 64,
       elementReference},
      {"concat, softmax",
       {layer("mean", {in}, {"mean"}, 120, mean), layer("max", {in}, {"max"}, 120, globalMax),
        layer("j", {"mean", "max"}, {"j"}, 320, ProtoMessage()),
        layer("s", {"j"}, {"s"}, 175, ProtoMessage())},
       2,
       softmaxReference},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto compiled = compileModel(layerModel(c.layers, c.labels, ""));
    const std::vector<float> got = predict(*Model::load(compiled->folder()), samples);
    const std::vector<float> want = c.expected();
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is relative above 1 and absolute below: an expected 30 may differ by 0.03, an
    // expected 0.2 by 0.001.
    for (std::size_t k = 0; k < got.size(); ++k)
      ASSERT_NEAR(got[k], want[k], 1e-3f * std::max(1.0f, std::abs(want[k]))) << k;
  }
}

struct BadFile {
  const char *name;
  std::function<std::vector<std::uint8_t>()> bytes;
  ModelError::Kind kind;
};

// Pipeline classifiers inside pipelines inside models, `depth` times.
std::vector<std::uint8_t> nested(int depth) {
  ProtoMessage m;
  // A round wraps m in three messages, fields 200, 1 and 1, so depth 200 gives 600 levels.
  for (int k = 0; k < depth; ++k)
    m = ProtoMessage().message(200, ProtoMessage().message(1, ProtoMessage().message(1, m)));
  return m.data();
}

TEST(ModelCompilerTests, BadFilesFailWithTheirReasonAndLeaveNothingBehind) {
  PrivateTemp temp;
  const std::vector<std::uint8_t> good = testsupport::tinyLabelModel();
  ProtoMessage embedding;
  embedding.varint(1, 4);
  ProtoMessage quantized;
  quantized.varint(1, 2)
      .varint(2, 1)
      .packedInts(20, {1, 1})
      .message(
          90,
          ProtoMessage().bytes(30, std::vector<std::uint8_t>{1, 2}).message(40, ProtoMessage()));
  // Two output channels with a 1 by 1 kernel over one input channel need two weights; one is
  // given.
  ProtoMessage shortWeights;
  shortWeights.varint(1, 2).varint(2, 1).packedInts(20, {1, 1}).message(90, weights({1.0f}));
  const std::string in = testsupport::preprocessedBlob;
  // Zero bytes are a well-formed protobuf message without fields, so the empty file counts as
  // unsupported, not invalid. The overlong varint is twelve bytes with the continuation bit set,
  // where protobuf allows ten at most. The lambdas capture good, in and the layer messages by
  // reference, so the cases must not outlive them.
  const BadFile cases[] = {
      {"empty file", [] { return std::vector<std::uint8_t>{}; }, ModelError::Kind::unsupported},
      {"truncated",
       [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2); },
       ModelError::Kind::invalidModel},
      {"length past the end",
       [] {
         return std::vector<std::uint8_t>{0x12, 0xFF, 0xFF, 0x03, 0x00};
       },
       ModelError::Kind::invalidModel},
      {"overlong varint", [] { return std::vector<std::uint8_t>(12, 0xFF); },
       ModelError::Kind::invalidModel},
      {"group wire type",
       [] {
         return std::vector<std::uint8_t>{0x0B, 0x00};
       },
       ModelError::Kind::invalidModel},
      {"pipelines nested in pipelines", [] { return nested(200); }, ModelError::Kind::unsupported},
      {"a neural network alone",
       [] { return ProtoMessage().varint(1, 4).message(500, ProtoMessage()).data(); },
       ModelError::Kind::unsupported},
      {"unknown layer",
       [&] { return layerModel({layer("e", {in}, {"e"}, 150, embedding)}, 1, "e"); },
       ModelError::Kind::unsupported},
      {"quantized weights",
       [&] { return layerModel({layer("q", {in}, {"q"}, 100, quantized)}, 1, "q"); },
       ModelError::Kind::unsupported},
      {"too few weights",
       [&] { return layerModel({layer("w", {in}, {"w"}, 100, shortWeights)}, 1, "w"); },
       ModelError::Kind::invalidModel},
      {"a blob nothing produces",
       [&] { return layerModel({layer("r", {"nowhere"}, {"r"}, 175, ProtoMessage())}, 1, "r"); },
       ModelError::Kind::invalidModel},
      {"scores that do not fit the labels",
       [&] { return layerModel({layer("r", {in}, {"r"}, 175, ProtoMessage())}, 3, "r"); },
       ModelError::Kind::invalidModel},
  };
  // The folder is checked after each failure, so leftovers are reported under the case that made
  // them. An exception of another type is not caught here and fails the test.
  for (const BadFile &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      compileModel(c.bytes());
      ADD_FAILURE() << "compiled";
    } catch (const ModelError &error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    EXPECT_EQ(temp.entries(), 0u);
  }
  EXPECT_THROW(compileModel(temp.path() / "missing.mlmodel"), ModelError);
}

// Walks every embedded message of field 1, as deep as it goes.
int depthOf(const proto::Reader &reader) {
  // next() advances the reader, so the walk uses a copy and leaves the caller's position alone. A
  // message without a nested field 1 gives 0. The recursion has no limit of its own; it relies on
  // the reader to throw.
  proto::Reader copy = reader;
  proto::Field field;
  int deepest = 0;
  while (copy.next(field))
    if (field.number == 1 && field.type == proto::WireType::bytes)
      deepest = std::max(deepest, 1 + depthOf(copy.message(field, "inner")));
  return deepest;
}

TEST(ModelCompilerTests, TheWireReaderStopsAtItsDepthLimit) {
  const auto chain = [](int depth) {
    ProtoMessage m;
    for (int k = 0; k < depth; ++k)
      m = ProtoMessage().message(1, m);
    return m.data();
  };
  const auto fits = chain(proto::Reader::maxDepth);
  EXPECT_EQ(depthOf(proto::Reader(fits, "outer")), proto::Reader::maxDepth);
  // One level more is the smallest input that must throw, so the two checks pin the limit exactly.
  const auto deep = chain(proto::Reader::maxDepth + 1);
  EXPECT_THROW(depthOf(proto::Reader(deep, "outer")), ModelError);

  // Packed and unpacked repeated values read alike; the limit bounds the count.
  const std::vector<std::uint8_t> packed = ProtoMessage().packedInts(1, {3, -1, 300}).data();
  proto::Reader r(packed, "packed");
  proto::Field f;
  ASSERT_TRUE(r.next(f));
  std::vector<std::int64_t> values;
  // The limit counts values, not bytes: as protobuf int64 varints 3 takes one byte, 300 two and -1
  // ten, yet a limit of 3 is enough. The second call reads the same field with room for two.
  proto::appendInt64s(f, values, 3);
  EXPECT_EQ(values, (std::vector<std::int64_t>{3, -1, 300}));
  std::vector<std::int64_t> fewer;
  EXPECT_THROW(proto::appendInt64s(f, fewer, 2), ModelError);
}

// Every prefix and many single-byte changes of a valid file either compile or throw ModelError.
TEST(ModelCompilerTests, DamagedCopiesNeverCrash) {
  const std::vector<std::uint8_t> good = testsupport::tinyLabelModel();
  std::size_t failures = 0;
  // Cuts fall at 0, 97, 194 and so on, short of the whole file, and at least one must be rejected.
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    try {
      compiler::translateModel(std::span(good.data(), cut));
    } catch (const ModelError &) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
  // A fixed start makes the damage the same in each run, and unsigned overflow wraps at 2^32. From
  // 7 the first step gives 1025555898, whose top byte is 61. The new byte may equal the old one,
  // so a copy can stay valid.
  std::uint32_t state = 7;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> copy = good;
    state = state * 1664525u + 1013904223u;
    copy[state % copy.size()] = static_cast<std::uint8_t>(state >> 24);
    try {
      compiler::translateModel(copy);
    } catch (const ModelError &) {
    }
  }
}

TEST(ModelCompilerTests, FuzzSeedsTranslateAndTheirMutantsNeverCrash) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const char *name : {"tiny_label.mlmodel", "two_labels_f32.mlmodel", "layers.mlmodel"}) {
    SCOPED_TRACE(name);
    // A seed that does not open leaves its vector empty, which the assertion below reports before
    // the mutation loop divides by its size.
    std::ifstream in(std::string(VKL_SOURCE_DIR) + "/Tests/MLRuntimeTests/fuzz/model-seeds/" + name,
                     std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(seeds.back().empty());
    EXPECT_EQ(fuzzModelFile(seeds.back().data(), seeds.back().size()),
              ModelFileOutcome::translated);
  }
  // The layers seed also runs.
  const auto compiled = compileModel(seeds[2]);
  // 0.975 s at 16000 Hz is exactly one window, so firstWindow is not needed.
  const auto p = predict(*Model::load(compiled->folder()), fixtures::noise(0.975, 16000));
  ASSERT_EQ(p.size(), 4u);
  EXPECT_NEAR(p[0] + p[1] + p[2] + p[3], 1.0f, 1e-5f);

  std::uint32_t state = 11;
  int translated = 0;
  // With three seeds, round % 3 picks both the seed and the number of edits: the first seed gets
  // one edit, the second two, the third three.
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> copy = seeds[static_cast<std::size_t>(round) % seeds.size()];
    for (int edit = 0; edit < 1 + round % 3; ++edit) {
      state = state * 1664525u + 1013904223u;
      const std::size_t at = state % copy.size();
      // Replacing a byte keeps the length. Erasing and inserting shift what follows, so enclosing
      // length fields may no longer fit, and the next edit must take its position from the new
      // size.
      switch ((state >> 8) % 3) {
      case 0:
        copy[at] = static_cast<std::uint8_t>(state >> 24);
        break;
      case 1:
        copy.erase(copy.begin() + static_cast<long>(at));
        break;
      default:
        copy.insert(copy.begin() + static_cast<long>(at), static_cast<std::uint8_t>(state >> 16));
      }
    }
    translated += fuzzModelFile(copy.data(), copy.size()) == ModelFileOutcome::translated;
  }
  // At least one mutant has to get through, otherwise the loop would have exercised rejection
  // alone.
  EXPECT_GT(translated, 0) << "some mutants still translate";
}

} // namespace
} // namespace vkl::mlrt::tests
