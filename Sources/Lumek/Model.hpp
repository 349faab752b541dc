#pragma once

#include "Inference/InferenceSession.hpp"
#include "Lumek/Analysis.hpp"
#include "Lumek/Decode.hpp"
#include "Lumek/ImagePixels.hpp"
#include "Lumek/Meta.hpp"
#include "Lumek/Preprocess.hpp"
#include "Lumek/Records.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vkl::lumek {

// The raw values of the whole-photo outputs that model tags may name, by output name.
using RawOutputs = std::map<std::string, std::vector<float>>;

// The whole-photo step's result.
struct PhotoResult {
  Photo photo;
  // "type", "reject", "sensitive", "scenes", "rotation", "focus" and "peak_logits" as the model
  // gave them.
  RawOutputs outputs;
};

// The loaded photo model: one session per model function and the parsed sidecar. Immutable, so
// any number of photos may be analysed on one instance at once from any threads.
class Model {
public:
  using Sessions = std::map<std::string, std::shared_ptr<InferenceSession>>;

  // Keeps the assets' sessions and sidecar and indexes the scene labels. Never fails.
  explicit Model(ModelAssets assets);

  const Sessions &sessions() const noexcept { return sessions_; }
  const Meta &meta() const noexcept { return meta_; }
  // The position of every scene label in the sidecar's list.
  const std::map<std::string, std::int64_t> &scene() const noexcept { return scene_; }

  // Runs one function on `plane` (as its one input "image") and returns the outputs by name.
  // Throws Cancelled when `stop` is set, LumekError.resourceMissing for a function without a
  // session, LumekError.predictionFailed when the session returns another number of tensors
  // than names; the session's own errors pass through unchanged.
  std::map<std::string, Tensor> run(const std::string &function, const Preprocess::Plane &plane,
                                    const std::vector<std::string> &outputs,
                                    std::stop_token stop = {}) const;

  // The values of an output read as 32-bit floats. Throws LumekError.predictionFailed when the
  // tensor is absent (null), not float32, holds a value that is not finite, or, with `count`,
  // holds another number of values.
  static std::vector<float> floats(const Tensor *tensor,
                                   std::optional<std::size_t> count = std::nullopt);
  // The same for the output of that name in `outputs`.
  static std::vector<float> floats(const std::map<std::string, Tensor> &outputs,
                                   const std::string &name,
                                   std::optional<std::size_t> count = std::nullopt);

  // The whole-photo heads on the centre 384 crop of a 3-channel plane. Throws as `run` and
  // LumekError.predictionFailed for an output that breaks its size rule.
  PhotoResult photo(const Preprocess::Plane &plane, std::stop_token stop = {}) const;

  // The sharpness function nearest the photo's aspect on its grey copy. Throws as `run` and
  // LumekError.predictionFailed for a "sharpness" of other than one value or a "blur_map" of
  // fewer than two dimensions or another number of values than its last two give.
  Sharpness sharpness(const Preprocess::Plane &plane, std::stop_token stop = {}) const;

  // The layout on the bicubic 384 × 384 plane: attention, people, pets gated by their scene in
  // `scenes` (the whole-photo scene map), the shot and the crops in candidate order. Throws as
  // `run` and LumekError.predictionFailed for an output that breaks its size rule (detection
  // maps shorter than the grid included) or a box that is not finite.
  Details::Layout layout(const Preprocess::Plane &plane, const ScoreMap &scenes,
                         std::stop_token stop = {}) const;

  // The faces of the 768 letterbox, most confident first, at most `limit` of them described
  // (fewer when the attribute heads say a detection is not a face). Throws as `run` and
  // LumekError.predictionFailed for malformed outputs, or a face whose crop square would be
  // wider than 8 times the photo's longer side.
  std::vector<FaceDetails> faces(const Preprocess::Plane &plane, std::int64_t limit,
                                 std::stop_token stop = {}) const;

  // The steps `options.parts` asks for, in order (the whole-photo step also for the layout
  // alone), assembled into one analysis. Throws the first step's error; nothing partial is
  // returned. Thread-safe.
  Analysis analyze(const ImagePixels &pixels, const Options &options,
                   std::stop_token stop = {}) const;

  // The summary of the step results, each absent when its step did not run. Never fails.
  Analysis analysis(std::int64_t width, std::int64_t height,
                    const std::optional<PhotoResult> &photo,
                    const std::optional<Details::Layout> &layout,
                    const std::optional<std::vector<FaceDetails>> &faces,
                    const std::optional<Sharpness> &sharpness) const;

  // The gate factor of a pet label: its capitalised scene's value raised to `power` (1 when
  // absent), 1 without that scene, NaN for a negative scene or 0 to the power 0.
  static double sceneGate(const std::string &label, const ScoreMap &scenes,
                          std::optional<double> power);

  // The face inputs of the tag rules: box, confidence, isReal, and the signals "eyes_open",
  // "smile", "looking", "quality" and "expression.<label>" (the four fixed ones win a clash).
  static TagSpec::FaceInput faceInput(const FaceDetails &face);

  // Percentiles of the aesthetic, keeper and cover heads against the sidecar's calibration;
  // absent when any of the three calibration entries is missing.
  std::optional<Scores> scores(const Photo &photo) const;
  // The type label with the largest value, the first in sidecar order among equal values;
  // absent when the type map is empty.
  std::optional<Tag> kind(const Photo &photo) const;
  // Degrees the photo is turned clockwise (90, 180 or 270), from the "rotated" tag (at least
  // 0.5) and the four raw "rotation" values; absent otherwise.
  static std::optional<std::int64_t> rotation(const TagMap &tags, const RawOutputs &outputs);

  // The version the summaries name: "lumek@v1.0.0".
  static constexpr const char *kModelName = "lumek@v1.0.0";
  // The most crops a summary keeps.
  static constexpr std::size_t kMaxCrops = 100;

  // 0.5 × (1 + erf(z / √2)) with z the clamped head value's log-odds less `median`, over
  // `scale`.
  static double percentile(double p, double median, double scale);

private:
  std::vector<Detection> detections(const std::map<std::string, Tensor> &outputs,
                                    const std::string &prefix,
                                    const std::vector<std::string> &labels,
                                    const Meta::BoxDecoding &rule,
                                    const std::vector<double> &gates) const;
  std::optional<FaceDetails> describe(const Preprocess::Plane &plane, const Decode::Candidate &box,
                                      double scale, std::stop_token stop) const;

  Sessions sessions_;
  Meta meta_;
  std::map<std::string, std::int64_t> scene_;
};

} // namespace vkl::lumek
