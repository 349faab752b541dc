#include "Lumek/Model.hpp"

#include "Lumek/Decode.hpp"
#include "Lumek/LumekError.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::lumek {
namespace {

constexpr std::int64_t kPhotoSide = 384;
constexpr std::size_t kEmbeddingValues = 512;
constexpr std::size_t kBlurLabels = 3; // "focus" holds three blur values, then bokeh
constexpr std::size_t kBokehIndex = 3;

const std::vector<std::string> kPhotoOutputs = {
    "embedding", "type",   "reject", "sensitive", "scenes",    "rotation",
    "aesthetic", "keeper", "cover",  "focus",     "pet_attrs", "peak_logits"};
// The raw outputs model tags may name.
const std::vector<std::string> kRawOutputs = {"type",     "reject", "sensitive",  "scenes",
                                              "rotation", "focus",  "peak_logits"};
const std::vector<std::string> kSharpOutputs = {"sharpness", "blur_map"};

[[noreturn]] void predictionFailed() { throw LumekError(LumekError::Case::predictionFailed); }

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Labels and values paired as far as the shorter list reaches.
template <class Key, class Value, class Transform>
std::map<Key, double> paired(const std::vector<Key> &labels, const std::vector<Value> &values,
                             Transform transform, std::size_t from = 0) {
  std::map<Key, double> map;
  for (std::size_t i = from; i < std::min(labels.size(), values.size()); ++i)
    map.emplace(labels[i], transform(static_cast<double>(values[i])));
  return map;
}

const auto kRaw = [](double v) { return v; };

} // namespace

Model::Model(ModelAssets assets)
    : sessions_(std::move(assets.sessions)), meta_(std::move(assets.meta)) {
  const auto &scenes = meta_.labels.scenes;
  for (std::size_t i = 0; i < scenes.size(); ++i)
    scene_.emplace(scenes[i], static_cast<std::int64_t>(i));
}

std::map<std::string, Tensor> Model::run(const std::string &function,
                                         const Preprocess::Plane &plane,
                                         const std::vector<std::string> &outputs,
                                         std::stop_token stop) const {
  if (stop.stop_requested())
    throw Cancelled();
  const auto found = sessions_.find(function);
  if (found == sessions_.end() || !found->second)
    throw LumekError(LumekError::Case::resourceMissing);
  const TensorMap inputs{{"image", Preprocess::tensor(plane)}};
  std::vector<Tensor> tensors = found->second->run(inputs, outputs);
  if (tensors.size() != outputs.size())
    predictionFailed();
  std::map<std::string, Tensor> named;
  for (std::size_t i = 0; i < outputs.size(); ++i)
    named.insert_or_assign(outputs[i], std::move(tensors[i]));
  return named;
}

std::vector<float> Model::floats(const Tensor *tensor, std::optional<std::size_t> count) {
  if (!tensor)
    predictionFailed();
  std::optional<std::vector<float>> values = tensor->float32Values();
  if (!values)
    predictionFailed();
  if (!std::all_of(values->begin(), values->end(), [](float v) { return std::isfinite(v); }))
    predictionFailed();
  if (count && values->size() != *count)
    predictionFailed();
  return std::move(*values);
}

std::vector<float> Model::floats(const std::map<std::string, Tensor> &outputs,
                                 const std::string &name, std::optional<std::size_t> count) {
  const auto found = outputs.find(name);
  return floats(found == outputs.end() ? nullptr : &found->second, count);
}

PhotoResult Model::photo(const Preprocess::Plane &plane, std::stop_token stop) const {
  const auto tensors =
      run("photo_peak", Preprocess::centreCrop(plane, kPhotoSide), kPhotoOutputs, stop);
  const Meta::Labels &labels = meta_.labels;
  PhotoResult result;
  Photo &photo = result.photo;
  photo.embedding = floats(tensors, "embedding", kEmbeddingValues);
  const auto type = floats(tensors, "type");
  const auto reject = floats(tensors, "reject");
  const auto sensitive = floats(tensors, "sensitive");
  const auto scenes = floats(tensors, "scenes");
  const auto rotation = floats(tensors, "rotation", labels.rotation.size());
  const auto aesthetic = floats(tensors, "aesthetic", labels.aesthetic.size());
  const auto keeper = floats(tensors, "keeper", 1);
  const auto cover = floats(tensors, "cover", 1);
  const auto focus = floats(tensors, "focus", labels.focus.size());
  const auto pet = floats(tensors, "pet_attrs");
  const auto peak = floats(tensors, "peak_logits");
  // The sidecar reader guarantees one aesthetic label and four focus labels.
  if (aesthetic.empty() || focus.size() <= kBokehIndex)
    predictionFailed();

  photo.type = paired(labels.type, type, kRaw);
  photo.reject = paired(labels.reject, reject, kRaw);
  photo.sensitive = paired(labels.sensitive, sensitive, kRaw);
  photo.scenes = paired(labels.scenes, scenes, kRaw);
  photo.rotation = paired(labels.rotation, rotation, kRaw);
  photo.aesthetic = aesthetic[0];
  photo.aestheticAttributes = paired(labels.aesthetic, aesthetic, kRaw, 1);
  photo.keeper = keeper[0];
  photo.cover = cover[0];
  const std::vector<double> blur =
      Decode::softmax(std::span<const float>(focus.data(), kBlurLabels));
  photo.blur =
      paired(std::vector<std::string>(labels.focus.begin(), labels.focus.begin() + kBlurLabels),
             blur, kRaw);
  photo.bokeh = focus[kBokehIndex];
  photo.pet = paired(labels.petAttrs, pet, sigmoid);
  photo.peak = paired(labels.peakLogits, peak, sigmoid);

  for (const std::string &name : kRawOutputs)
    result.outputs.emplace(name, floats(tensors, name));
  return result;
}

Sharpness Model::sharpness(const Preprocess::Plane &plane, std::stop_token stop) const {
  auto [grey, function] = Preprocess::sharp(plane);
  const auto tensors = run(function, grey, kSharpOutputs, stop);
  const auto map = tensors.find("blur_map");
  if (map == tensors.end())
    predictionFailed();
  const std::vector<std::int64_t> &shape = map->second.shape();
  if (shape.size() < 2)
    predictionFailed();
  const std::int64_t height = shape[shape.size() - 2];
  const std::int64_t width = shape[shape.size() - 1];
  Sharpness result;
  result.score = floats(tensors, "sharpness", 1)[0];
  result.blurMap =
      Grid{width, height, floats(&map->second, static_cast<std::size_t>(width * height))};
  return result;
}

double Model::percentile(double p, double median, double scale) {
  constexpr double kLowest = 0.000001;
  constexpr double kHighest = 0.999999;
  if (p <= kLowest)
    p = kLowest;
  else if (p > kHighest)
    p = kHighest;
  const double z = (std::log(p / (1 - p)) - median) / scale;
  return 0.5 * (1 + std::erf(z / 1.4142135623730951));
}

std::optional<Scores> Model::scores(const Photo &photo) const {
  const auto &calibration = meta_.tags.scores;
  const auto aesthetic = calibration.find("aesthetic");
  const auto keeper = calibration.find("keeper");
  const auto cover = calibration.find("cover");
  if (aesthetic == calibration.end() || keeper == calibration.end() || cover == calibration.end())
    return std::nullopt;
  const auto of = [](double p, const TagSpec::Score &score) {
    return percentile(p, score.median, score.scale);
  };
  return Scores{of(photo.aesthetic, aesthetic->second), of(photo.keeper, keeper->second),
                of(photo.cover, cover->second)};
}

std::optional<Tag> Model::kind(const Photo &photo) const {
  std::optional<Tag> best;
  double bestValue = 0;
  // Sidecar order decides among equal values; a type without a label is never seen.
  for (const std::string &label : meta_.labels.type) {
    const auto found = photo.type.find(label);
    if (found == photo.type.end())
      continue;
    if (!best || found->second > bestValue) {
      best = Tag(label);
      bestValue = found->second;
    }
  }
  return best;
}

std::optional<std::int64_t> Model::rotation(const TagMap &tags, const RawOutputs &outputs) {
  constexpr double kRotatedAt = 0.5;
  const auto rotated = tags.find(Tag("rotated"));
  if (rotated == tags.end() || !(rotated->second >= kRotatedAt))
    return std::nullopt;
  const auto raw = outputs.find("rotation");
  if (raw == outputs.end() || raw->second.size() != 4)
    return std::nullopt;
  const float r1 = raw->second[1];
  const float r2 = raw->second[2];
  const float r3 = raw->second[3];
  const bool secondWins = r1 < r2;
  const float best = secondWins ? r2 : r1;
  if (best < r3)
    return 270;
  return secondWins ? 180 : 90;
}

} // namespace vkl::lumek
