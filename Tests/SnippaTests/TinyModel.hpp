#pragma once

// The tiny clip model on disk, a transcript whose clips it is known to pick, and a scripted
// session that records what it was asked.

#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Snippa/ClipModel.hpp"
#include "SnippaModels/SnippaModels.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vkl::test {

// Answers every prediction with `answer` and keeps a copy of its inputs.
class ScriptedSession final : public InferenceSession {
public:
  using Answer = std::function<std::vector<Tensor>(const TensorMap &)>;
  ScriptedSession(Answer answer, std::optional<std::int64_t> width)
      : answer_(std::move(answer)), width_(width) {}

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back(inputs);
      asked_.push_back(outputs);
    }
    return answer_(inputs);
  }
  using InferenceSession::run;
  std::optional<std::int64_t> inputWidth(const std::string &name) const override {
    std::lock_guard guard(lock_);
    widthQueries_.push_back(name);
    return width_;
  }

  std::vector<TensorMap> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<std::vector<std::string>> askedOutputs() const {
    std::lock_guard guard(lock_);
    return asked_;
  }
  std::vector<std::string> widthQueries() const {
    std::lock_guard guard(lock_);
    return widthQueries_;
  }

private:
  Answer answer_;
  std::optional<std::int64_t> width_;
  mutable std::mutex lock_; // guards the records
  std::vector<TensorMap> calls_;
  std::vector<std::vector<std::string>> asked_;
  mutable std::vector<std::string> widthQueries_;
};

// `count` float32 tensors of shape [16], every value `value`.
inline std::vector<Tensor> floatRows(std::size_t count, float value = 0.0f) {
  const std::vector<float> values(16, value);
  return std::vector<Tensor>(count, Tensor::float32(values, {16}));
}

// The tiny model written to a scratch folder.
struct TinyClipFolder {
  modelwriter::ScratchFolder scratch;
  testsupport::TinySnippa recipe;

  explicit TinyClipFolder(testsupport::TinySnippa tiny = {}) : recipe(std::move(tiny)) {
    testsupport::writeTinySnippa(folder(), recipe);
  }
  std::filesystem::path folder() const { return scratch.path() / "snippa"; }
  snippa::ModelAssets assets() const {
    return snippa::ModelAssets::clip(StoredModel::platformLocal(folder().string()),
                                     ComputeUnits::cpuOnly);
  }
};

// One clip as the tiny model must give it.
struct ExpectedClip {
  std::vector<std::int64_t> sentenceIDs;
  std::string text;
  double score;
  double estimatedDurationSec;
};

// 48 sentences: "hot" said 4, 3, 2 and 1 times at sentences 2, 14, 26 and 38, each after a
// filler of two words, every other sentence one letter. A span scores its hot words less 0.01
// per token (2 for a letter, 1 for "hot", 2 for the begin and end ids), so the best span of each
// hot sentence is it and the two letters after it; they lie too far apart to share a span.
inline std::vector<std::string> hotTranscript() {
  std::vector<std::string> sentences;
  for (int i = 0; i < 48; ++i) {
    const std::string letter(1, static_cast<char>('a' + i % 26));
    sentences.push_back(letter);
  }
  const int hot[] = {2, 14, 26, 38};
  for (int k = 0; k < 4; ++k) {
    std::string words;
    for (int n = 0; n < 4 - k; ++n)
      words += n == 0 ? "hot" : " hot";
    sentences[static_cast<std::size_t>(hot[k])] = words;
    std::string &before = sentences[static_cast<std::size_t>(hot[k] - 1)];
    before = before + " " + before;
  }
  return sentences;
}

// The clips of `hotTranscript`, best first.
inline std::vector<ExpectedClip> hotClips() {
  return {
      {{2, 3, 4}, "hot hot hot hot d e", 4 - 0.01 * 10, 6 / 2.5},
      {{14, 15, 16}, "hot hot hot p q", 3 - 0.01 * 9, 5 / 2.5},
      {{26, 27, 28}, "hot hot b c", 2 - 0.01 * 8, 4 / 2.5},
      {{38, 39, 40}, "hot n o", 1 - 0.01 * 7, 3 / 2.5},
  };
}

} // namespace vkl::test
