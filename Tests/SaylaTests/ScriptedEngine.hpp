/*
 * Runs the pipeline and CoreMLEngine with a test's function supplying the decode scores.
 * ScriptedPipeline hands a ScriptedLoader to the engine, and the loader answers load() with
 * ScriptedModel objects. Its decode() passes in numbers that encode window and frame; the
 * decode-step model turns them back into a Query, calls the script and writes the scores into the
 * output backings. The loader and its models share one ScriptLog, whose mutex guards the recorded
 * calls, so a test can inspect lane counts and queries afterwards.
 */
#pragma once

// A decode step whose scores come from a test's script instead of a compiled program, behind
// the same model seam the engine uses. The projections of window w carry w + 1 in row 0 and the
// frame index in row 1, and the embedding row of token r reads r + 1, so the script learns for
// every lane which window, frame and last token it scores.

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"
#include "Sayla/CompiledModel.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "Sayla/SaylaModel.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace vkl::sayla::testing {

// What the script is asked about one frame of one lane.
struct Query {
  std::int64_t window = 0;
  std::int64_t frame = 0;
  std::int64_t label = 0;   // the lane's last token (blank before the first)
  // Read from the first c_in value of the lane. Each prediction returns c_in + 1, so this counts
  // how many times the lane has adopted a new state.
  std::int64_t emitted = 0; // tokens whose state the lane has taken (c_in)
};
// The K scores of that frame.
using Script = std::function<std::vector<float>(const Query &)>;

// Shared by the loader and its models. The lock also guards the loader's own list of loads.
struct ScriptLog {
  std::mutex lock;
  // An entry is added before the failure check, so a prediction that fails is counted too.
  std::vector<std::int64_t> laneCounts; // lanes of each prediction, in order
  std::vector<Query> queries;           // every frame scored, in order
  // Calls count from 0, so -1 matches none and nothing fails.
  int failAtCall = -1;                  // the prediction (0-based) that fails
};

inline mlrt::FeatureDescription feature(const char *name, std::vector<std::int64_t> shape) {
  return {name, {mlrt::MultiArrayDataType::float16, std::move(shape), {}}};
}

// Serves as all three models. With an empty script a prediction leaves its outputs untouched; with
// a script it acts as the decode step.
class ScriptedModel final : public CompiledModel {
public:
  ScriptedModel(mlrt::ModelDescription description, mlrt::ModelConfiguration configuration,
                const Configuration &geometry, Script script, std::shared_ptr<ScriptLog> log)
      : description_(std::move(description)), configuration_(std::move(configuration)),
        geometry_(geometry), script_(std::move(script)), log_(std::move(log)) {}

  const mlrt::ModelDescription &description() const override { return description_; }
  const mlrt::ModelConfiguration &configuration() const override { return configuration_; }

protected:
  // Results go only into options.outputBackings, so the caller has to supply logits, h_out and
  // c_out there.
  void run(const mlrt::FeatureDictionary &inputs,
           const mlrt::PredictionOptions &options) const override {
    // Leaves before any lookup, because the mel and encoder models declare no "embed" input.
    if (!script_)
      return; // mel and encoder: nothing to compute
    const auto &g = geometry_;
    // The lane count comes from the input itself, so the same code serves the full width and the
    // narrow functions.
    const std::int64_t lanes = inputs.at("embed").shape().front();
    {
      const std::lock_guard guard(log_->lock);
      // The size before the push is the 0-based index of this call, which is what failAtCall is
      // compared with.
      const int call = static_cast<int>(log_->laneCounts.size());
      log_->laneCounts.push_back(lanes);
      if (call == log_->failAtCall)
        throw mlrt::ModelError(mlrt::ModelError::Kind::prediction, "scripted failure");
    }
    // The arrays are indexed as packed rows with the lane first; strides are not consulted.
    const auto *embed = static_cast<const Half *>(inputs.at("embed").dataPointer());
    const auto *cIn = static_cast<const Half *>(inputs.at("c_in").dataPointer());
    const auto *hIn = static_cast<const Half *>(inputs.at("h_in").dataPointer());
    const auto *enc = static_cast<const Half *>(inputs.at("enc_step").dataPointer());
    auto logits = options.outputBackings.at("logits");
    auto hOut = options.outputBackings.at("h_out");
    auto cOut = options.outputBackings.at("c_out");
    auto *logitsOut = static_cast<Half *>(logits.dataPointer());
    const std::int64_t S = g.stateSize(), W = g.decodeWidth, J = g.jointHidden, K = g.jointWidth(),
                       P = g.predHidden;
    for (std::int64_t r = 0; r < lanes; ++r) {
      Query query;
      // Only the first value of an embedding row carries the code. Token 6 reads 7 and gives label
      // 6.
      query.label = static_cast<std::int64_t>(mlrt::halfToFloat(embed[r * P])) - 1;
      query.emitted = static_cast<std::int64_t>(mlrt::halfToFloat(cIn[r * S]));
      for (std::int64_t k = 0; k < W; ++k) {
        // The layout is lane, row, column. With J = 2 and W = 4, column 2 of lane 1 has its window
        // code at index 10 and its frame at index 14.
        const auto code = static_cast<std::int64_t>(mlrt::halfToFloat(enc[(r * J) * W + k]));
        std::vector<float> scores(static_cast<std::size_t>(K), 0.0f);
        // Window codes start at 1, so 0 marks a column without a coded frame. Such a column keeps
        // its zero scores and is neither logged nor passed to the script. Row 1 could not serve
        // for this test, since frame 0 is a real frame.
        if (code > 0) {
          query.window = code - 1;
          query.frame = static_cast<std::int64_t>(mlrt::halfToFloat(enc[(r * J + 1) * W + k]));
          {
            // The lock ends before the script is called, so scripts of concurrent predictions can
            // overlap.
            const std::lock_guard guard(log_->lock);
            log_->queries.push_back(query);
          }
          // The script has to return at least K scores, because the loop below reads K of them
          // without checking the size.
          scores = script_(query);
        }
        for (std::int64_t cls = 0; cls < K; ++cls)
          logitsOut[(r * K + cls) * W + k] =
              mlrt::floatToHalf(scores[static_cast<std::size_t>(cls)]);
      }
      auto *h = static_cast<Half *>(hOut.dataPointer());
      auto *c = static_cast<Half *>(cOut.dataPointer());
      // h passes through unchanged and every value of c grows by one. Half precision holds whole
      // numbers exactly up to 2048, where adding one no longer changes the value, so the emitted
      // count is exact only up to there.
      for (std::int64_t i = 0; i < S; ++i) {
        h[r * S + i] = hIn[r * S + i];
        c[r * S + i] = mlrt::floatToHalf(mlrt::halfToFloat(cIn[r * S + i]) + 1);
      }
    }
  }

private:
  mlrt::ModelDescription description_;
  mlrt::ModelConfiguration configuration_;
  Configuration geometry_;
  Script script_;
  std::shared_ptr<ScriptLog> log_;
};

// Opens scripted mel, encoder and decode-step models of `geometry` (any folder).
class ScriptedLoader final : public ModelLoader {
public:
  // `lanes` is the width of the decode step when no function is named; `narrowLanes` holds the
  // widths that can be requested by function name.
  ScriptedLoader(Configuration geometry, std::int64_t lanes, std::set<std::int64_t> narrowLanes,
                 Script script)
      : geometry_(std::move(geometry)), lanes_(lanes), narrowLanes_(std::move(narrowLanes)),
        script_(std::move(script)), log(std::make_shared<ScriptLog>()) {}

  std::shared_ptr<const CompiledModel>
  load(const std::filesystem::path &folder,
       const mlrt::ModelConfiguration &configuration) const override {
    const auto &g = geometry_;
    // Only the last path component selects the model. Any name other than the mel or encoder one
    // is treated as the decode step.
    const std::string file = folder.filename().string();
    {
      // Recorded before any refusal, so a request for a missing function also appears in `loads`.
      const std::lock_guard guard(log->lock);
      loads.push_back({file, configuration});
    }
    mlrt::ModelDescription d;
    if (file == SaylaModel::mel) {
      d.inputs = {feature("audio_rows", {1, g.hopLength, 1, g.nRows}),
                  feature("mel_mask", {1, 1, 1, g.validFrames})};
      d.outputs = {feature("mel", {1, g.nMels, 1, g.validFrames})};
      return std::make_shared<ScriptedModel>(d, configuration, g, Script{}, log);
    }
    if (file == SaylaModel::encoder) {
      d.inputs = {feature("mel", {1, g.nMels, 1, g.validFrames}),
                  feature("key_bias", {1, g.encFrames, 1, 1}),
                  feature("pad_mask", {1, 1, 1, g.encFrames})};
      // One window of this output has the layout that codedProjections fills: rows of encFrames
      // values.
      d.outputs = {feature("enc_proj", {1, g.jointHidden, 1, g.encFrames})};
      return std::make_shared<ScriptedModel>(d, configuration, g, Script{}, log);
    }
    std::int64_t lanes = lanes_;
    if (configuration.functionName) {
      const std::string name = *configuration.functionName;
      // The width is the number after the first underscore, so a name ending in "_2" with no
      // earlier underscore gives 2. Text that does not start with a number there makes std::stoll
      // throw.
      lanes = std::stoll(name.substr(name.find('_') + 1));
      // With narrow widths {1, 2}, a request for 3 lanes fails as a model without that function
      // would.
      if (!narrowLanes_.count(lanes))
        throw mlrt::ModelError(mlrt::ModelError::Kind::parameters, "no function " + name);
    }
    const std::int64_t S = g.stateSize();
    // A given shape takes precedence over withEmbed. The input is left out only when withEmbed is
    // false and no shape is set.
    if (embedShape)
      d.inputs.push_back(feature("embed", *embedShape));
    else if (withEmbed)
      d.inputs.push_back(feature("embed", {lanes, g.predHidden, 1, 1}));
    d.inputs.push_back(feature("h_in", {lanes, S, 1, 1}));
    d.inputs.push_back(feature("c_in", {lanes, S, 1, 1}));
    d.inputs.push_back(feature("enc_step", {lanes, g.jointHidden, 1, g.decodeWidth}));
    d.outputs = {feature("logits", {lanes, g.jointWidth(), 1, g.decodeWidth}),
                 feature("h_out", {lanes, S, 1, 1}), feature("c_out", {lanes, S, 1, 1})};
    return std::make_shared<ScriptedModel>(d, configuration, g, script_, log);
  }

  struct Load {
    std::string file;
    mlrt::ModelConfiguration configuration;
  };
  // Mutable because load() is const; written under the log's lock.
  mutable std::vector<Load> loads;
  // Changes to the decode step's "embed" input, for the refusal tests.
  bool withEmbed = true;
  std::optional<std::vector<std::int64_t>> embedShape;

private:
  Configuration geometry_;
  std::int64_t lanes_;
  std::set<std::int64_t> narrowLanes_;
  Script script_;

public:
  // Public so that a test can set failAtCall before decoding and read the records afterwards.
  std::shared_ptr<ScriptLog> log;
};

// A geometry for scripted decoding: pieces 0 ... vocabSize - 1, blank last unless given.
inline Configuration scriptedGeometry(std::int64_t encFrames = 12, std::int64_t vocabSize = 6,
                                      std::int64_t blankIdx = -1,
                                      std::vector<std::int64_t> durations = {0, 1, 2, 3},
                                      std::int64_t decodeWidth = 4) {
  Configuration c;
  c.sampleRate = 16000;
  c.hopLength = 4;
  // Eight hops of 4 samples per encoder frame: 12 frames give 384 samples and 97 valid mel frames.
  // The literal 4 repeats hopLength, so the two have to change together.
  c.nSamples = 8 * 4 * encFrames;
  c.nRows = c.nSamples / 4 + 1;
  c.nMels = 1;
  c.nFFT = 4;
  c.preemph = 0.97f;
  c.nPaddedSamples = c.nSamples;
  c.validFrames = c.nSamples / 4 + 1;
  c.encFrames = encFrames;
  // The coding needs two rows, one for the window and one for the frame.
  c.jointHidden = 2;
  c.predHidden = 2;
  c.predLayers = 1;
  c.vocabSize = vocabSize;
  // Any negative value selects the index after the last piece, 6 for a vocabulary of 6.
  c.blankIdx = blankIdx < 0 ? vocabSize : blankIdx;
  c.durations = std::move(durations);
  c.decodeWidth = decodeWidth;
  return c;
}

// Projections of `windows` windows in the coding above.
inline std::vector<Half> codedProjections(const Configuration &c, std::int64_t windows) {
  std::vector<Half> projections(static_cast<std::size_t>(windows * c.jointHidden * c.encFrames));
  for (std::int64_t w = 0; w < windows; ++w)
    for (std::int64_t f = 0; f < c.encFrames; ++f) {
      // With 2 rows of 12 frames, window 1 starts at index 24. Its frame 5 stores the window code
      // 2 at index 29 and the frame number 5 at index 41.
      projections[static_cast<std::size_t>(w * c.jointHidden * c.encFrames + f)] =
          mlrt::floatToHalf(static_cast<float>(w + 1));
      projections[static_cast<std::size_t>(w * c.jointHidden * c.encFrames + c.encFrames + f)] =
          mlrt::floatToHalf(static_cast<float>(f));
    }
  return projections;
}

// Assets whose embedding row r reads r + 1.
inline Assets codedAssets(const Configuration &c) {
  Assets assets;
  assets.configuration = c;
  for (std::int64_t i = 0; i < c.vocabSize; ++i)
    assets.vocabulary.push_back("p" + std::to_string(i));
  // One row more than there are pieces, so index vocabSize, the default blank, has an embedding
  // too. For 6 pieces the first values run from 1 to 7.
  assets.embedding.assign(static_cast<std::size_t>((c.vocabSize + 1) * c.predHidden), 0);
  for (std::int64_t r = 0; r <= c.vocabSize; ++r)
    assets.embedding[static_cast<std::size_t>(r * c.predHidden)] =
        mlrt::floatToHalf(static_cast<float>(r + 1));
  return assets;
}

// Scores that make `token` the greedy token and duration class `durationClass` the duration.
inline std::vector<float> choose(const Configuration &c, std::int64_t token,
                                 std::int64_t durationClass) {
  // Token classes 0 to vocabSize come first, then the duration classes. `durationClass` is an
  // index into durations, not a frame count: with 6 pieces, class 2 sits at index 9. Neither index
  // is checked.
  std::vector<float> scores(static_cast<std::size_t>(c.jointWidth()), -5.0f);
  scores[static_cast<std::size_t>(token)] = 5.0f;
  scores[static_cast<std::size_t>(c.vocabSize + 1 + durationClass)] = 5.0f;
  return scores;
}

// A pipeline over a scripted engine, in a scratch folder holding empty model folders.
struct ScriptedPipeline {
  // The process id and the object's address keep the folders of pipelines that exist at the same
  // time apart, also across parallel test processes.
  ScriptedPipeline(const Configuration &c, Script script, std::int64_t lanes = 4,
                   std::set<std::int64_t> narrowLanes = {1, 2})
      : folder(std::filesystem::temp_directory_path() /
               ("sayla-scripted-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
        loader(
            std::make_shared<ScriptedLoader>(c, lanes, std::move(narrowLanes), std::move(script))) {
    // The folders can stay empty because ScriptedLoader looks at their names and never opens them.
    for (const char *name : {SaylaModel::mel, SaylaModel::encoder, SaylaModel::decodeStep})
      std::filesystem::create_directories(folder / name);
    // The same `lanes` goes to the loader and to the buffers, so the declared shapes and the
    // buffers agree on the lane count.
    PipelineBuffers buffers(c, lanes, 1, 1);
    auto engine =
        std::make_shared<CoreMLEngine>(folder, ComputeUnits::cpuAndNeuralEngine, buffers, loader);
    pipeline = std::make_unique<Pipeline>(codedAssets(c), engine, buffers);
  }
  ~ScriptedPipeline() {
    // The error_code overload reports failure without a filesystem_error; an exception leaving
    // this destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The outer index is the window; the inner lists hold one entry per token.
  struct Lists {
    std::vector<std::vector<std::int64_t>> tokens, frames, ends;
  };
  // The size of `valids` sets the number of windows, and window w gets code w + 1. The projections
  // are local, so they live only until this call returns.
  Lists decode(const std::vector<std::int64_t> &valids,
               const std::function<void(std::int64_t)> &awaitWindow = {},
               const std::function<bool(std::int64_t)> &isReady = {}) {
    const auto &c = pipeline->assets.configuration;
    const auto projections = codedProjections(c, static_cast<std::int64_t>(valids.size()));
    Lists lists;
    lists.tokens.resize(valids.size());
    lists.frames.resize(valids.size());
    lists.ends.resize(valids.size());
    // The order here is ends, tokens, frames, unlike in Lists. All three have the same type, so a
    // swap would compile and mix up the results.
    pipeline->decode(projections.data(), valids, lists.ends, lists.tokens, lists.frames,
                     awaitWindow, isReady);
    return lists;
  }

  std::filesystem::path folder;
  std::shared_ptr<ScriptedLoader> loader;
  std::unique_ptr<Pipeline> pipeline;
};

} // namespace vkl::sayla::testing
