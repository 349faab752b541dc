/*
 * Turns one photo into an Analysis by running the model's functions and decoding their tensors.
 * analyze converts the pixels once, runs the requested parts in the order photo, layout, faces,
 * sharpness, and hands the results to analysis, which joins them with the sidecar's tag rules. The
 * photo part must come before the layout, whose pet gates read its scene scores. Tensors go
 * through run and floats, which turn a missing, non-finite or miscounted output into
 * predictionFailed. The methods that handle a photo write no member, so nothing carries over from
 * one photo to the next.
 */
#include "Lumek/Model.hpp"

#include "Lumek/Decode.hpp"
#include "Lumek/LumekError.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

constexpr std::int64_t kPhotoSide = 384;
constexpr std::size_t kEmbeddingValues = 512;
constexpr std::size_t kBlurLabels = 3; // "focus" holds three blur values, then bokeh
constexpr std::size_t kBokehIndex = 3;

// These lists are sent to the session as the wanted outputs, and run names the returned tensors by
// position in them.
const std::vector<std::string> kPhotoOutputs = {
    "embedding", "type",   "reject", "sensitive", "scenes",    "rotation",
    "aesthetic", "keeper", "cover",  "focus",     "pet_attrs", "peak_logits"};
// The raw outputs model tags may name.
const std::vector<std::string> kRawOutputs = {"type",     "reject", "sensitive",  "scenes",
                                              "rotation", "focus",  "peak_logits"};
const std::vector<std::string> kSharpOutputs = {"sharpness", "blur_map"};
const std::vector<std::string> kSpatialOutputs = {"subject",       "pet_heatmap",    "pet_size",
                                                  "pet_offset",    "person_heatmap", "person_size",
                                                  "person_offset", "shot_logits",    "crop_scores"};
const std::vector<std::string> kDetectOutputs = {"heatmap", "size", "offset", "landmarks"};
const std::vector<std::string> kFaceOutputs = {
    "is_face", "is_real",   "eyes_open", "blink",    "smile",    "mouth", "expression",
    "looking", "occlusion", "sharp",     "lighting", "keepsake", "pose",  "quality"};

constexpr std::int64_t kLayoutSide = 384;
constexpr std::int64_t kDetectionGrid = 48;
constexpr std::int64_t kAttentionSide = 64;
constexpr double kSuppressionRatio = 0.5;
constexpr std::int64_t kLetterboxSide = 768;
constexpr double kFaceStride = 4;
constexpr double kFaceIoU = 0.4;
constexpr double kLowestFaceConfidence = 0.3;
constexpr double kCropHalfSide = 0.7; // of the face box's longer side
// A crop square is made from e^size, which nothing bounds: wider than this many photo sides it
// is no face of this photo.
constexpr double kLargestCropSides = 8;
constexpr std::int64_t kFaceInputSide = 128;
constexpr double kIsFaceAt = 0.5;
constexpr double kPoseDegrees = 45;

[[noreturn]] void predictionFailed() { throw LumekError(LumekError::Case::predictionFailed); }

// Maps 0 to 0.5. For a very negative x the exponential overflows to infinity and the result is 0,
// not NaN.
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Labels and values paired as far as the shorter list reaches.
template <class Key, class Value, class Transform>
std::map<Key, double> paired(const std::vector<Key> &labels, const std::vector<Value> &values,
                             Transform transform, std::size_t from = 0) {
  // Label i goes with value i even when `from` skips the start. Three labels and two values give
  // two entries, and from 1 only the second pair remains.
  std::map<Key, double> map;
  for (std::size_t i = from; i < std::min(labels.size(), values.size()); ++i)
    map.emplace(labels[i], transform(static_cast<double>(values[i])));
  return map;
}

const auto kRaw = [](double v) { return v; };
const auto kUnitClamp = [](double v) { return std::clamp(v, 0.0, 1.0); };

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The
// value must be finite and fit 64 bits, or the cast is undefined.
std::int64_t roundEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// A map from labels to the softmax of the values.
ScoreMap softmaxed(const std::vector<std::string> &labels, const std::vector<float> &values) {
  // The softmax runs over all values before pairing, so with fewer labels than values the map's
  // entries add up to less than 1.
  return paired(labels, Decode::softmax(values), kRaw);
}

} // namespace

Model::Model(ModelAssets assets)
    : sessions_(std::move(assets.sessions)), meta_(std::move(assets.meta)) {
  // Reads the member, because the labels in `assets` have already been moved out.
  const auto &scenes = meta_.labels.scenes;
  for (std::size_t i = 0; i < scenes.size(); ++i)
    scene_.emplace(scenes[i], static_cast<std::int64_t>(i));
}

std::map<std::string, Tensor> Model::run(const std::string &function,
                                         const Preprocess::Plane &plane,
                                         const std::vector<std::string> &outputs,
                                         std::stop_token stop) const {
  // The token is looked at once before each function and is not passed to the session, so an
  // inference that has started runs to its end.
  if (stop.stop_requested())
    throw Cancelled();
  const auto found = sessions_.find(function);
  // A session that is present but null counts as missing.
  if (found == sessions_.end() || !found->second)
    throw LumekError(LumekError::Case::resourceMissing);
  const TensorMap inputs{{"image", Preprocess::tensor(plane)}};
  std::vector<Tensor> tensors = found->second->run(inputs, outputs);
  // Results are matched to names by index alone, so a different count would shift names or read
  // past the end.
  if (tensors.size() != outputs.size())
    predictionFailed();
  std::map<std::string, Tensor> named;
  for (std::size_t i = 0; i < outputs.size(); ++i)
    named.insert_or_assign(outputs[i], std::move(tensors[i]));
  return named;
}

// Checks run from presence through type and finiteness to count. Refusing NaN and infinity here
// lets the later sorting and comparing of scores rely on ordered values. An empty tensor passes
// unless a count other than 0 is asked for.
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
  // An absent name becomes a null pointer, so it fails in the same way as an unreadable tensor.
  return floats(found == outputs.end() ? nullptr : &found->second, count);
}

PhotoResult Model::photo(const Preprocess::Plane &plane, std::stop_token stop) const {
  const auto tensors =
      run("photo_peak", Preprocess::centreCrop(plane, kPhotoSide), kPhotoOutputs, stop);
  const Meta::Labels &labels = meta_.labels;
  PhotoResult result;
  Photo &photo = result.photo;
  // Outputs read with a count must match it exactly. The others may be longer or shorter than
  // their label list, and pairing then stops at the shorter one.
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
  // Position 0 is reported by itself as the aesthetic value, so the attributes start at 1: labels
  // a, b, c leave b and c in the map.
  photo.aestheticAttributes = paired(labels.aesthetic, aesthetic, kRaw, 1);
  photo.keeper = keeper[0];
  photo.cover = cover[0];
  // Only the first three focus values share the softmax. The fourth is kept raw as bokeh, and
  // including it would change the three blur shares.
  const std::vector<double> blur =
      Decode::softmax(std::span<const float>(focus.data(), kBlurLabels));
  photo.blur =
      paired(std::vector<std::string>(labels.focus.begin(), labels.focus.begin() + kBlurLabels),
             blur, kRaw);
  photo.bokeh = focus[kBokehIndex];
  photo.pet = paired(labels.petAttrs, pet, sigmoid);
  photo.peak = paired(labels.peakLogits, peak, sigmoid);

  // Kept as plain vectors beside the labelled maps, because the tag rules and the rotation choice
  // work on positions and unpaired values.
  for (const std::string &name : kRawOutputs)
    result.outputs.emplace(name, floats(tensors, name));
  return result;
}

Sharpness Model::sharpness(const Preprocess::Plane &plane, std::stop_token stop) const {
  // The plane and the function name come as a pair, since each sharpness function has its own
  // input shape. A name without a session makes run throw resourceMissing.
  auto [grey, function] = Preprocess::sharp(plane);
  const auto tensors = run(function, grey, kSharpOutputs, stop);
  const auto map = tensors.find("blur_map");
  if (map == tensors.end())
    predictionFailed();
  const std::vector<std::int64_t> &shape = map->second.shape();
  if (shape.size() < 2)
    predictionFailed();
  // The last two dimensions are the map's height and width. A shape of 1 × 1 × 48 × 64 needs 3072
  // values; a leading dimension of 2 would give 6144 and fail the count.
  const std::int64_t height = shape[shape.size() - 2];
  const std::int64_t width = shape[shape.size() - 1];
  Sharpness result;
  result.score = floats(tensors, "sharpness", 1)[0];
  result.blurMap =
      Grid{width, height, floats(&map->second, static_cast<std::size_t>(width * height))};
  return result;
}

double Model::sceneGate(const std::string &label, const ScoreMap &scenes,
                        std::optional<double> power) {
  // Pet labels are matched to scene names after raising the first letter, so "cat" looks up "Cat".
  // A label without such a scene gets the factor 1, which leaves its confidence as it was. A scene
  // value of 0.25 with power 0.5 gives 0.5, turning a confidence of 0.8 into 0.4.
  std::string scene = label;
  if (!scene.empty())
    scene[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(scene[0])));
  const auto found = scenes.find(scene);
  if (found == scenes.end())
    return 1;
  const double value = found->second;
  const double exponent = power.value_or(1);
  // std::pow would return 1 for zero to the power zero and a positive number for a negative value
  // squared, which would let the candidate through. NaN marks it for removal in detections.
  if (value < 0 || (value == 0 && exponent == 0))
    return std::numeric_limits<double>::quiet_NaN();
  return std::pow(value, exponent);
}

// Decodes one detector's three tensors, scales confidences by label, suppresses overlaps and keeps
// what reaches the threshold. `gates` needs one entry for each label in the same order, because
// both are indexed by the candidate's label.
std::vector<Detection> Model::detections(const std::map<std::string, Tensor> &outputs,
                                         const std::string &prefix,
                                         const std::vector<std::string> &labels,
                                         const Meta::BoxDecoding &rule,
                                         const std::vector<double> &gates) const {
  const auto heatmap = floats(outputs, prefix + "_heatmap");
  const auto size = floats(outputs, prefix + "_size");
  const auto offset = floats(outputs, prefix + "_offset");
  std::vector<Decode::Candidate> candidates =
      Decode::boxes(heatmap, size, offset, static_cast<std::int64_t>(labels.size()), kDetectionGrid,
                    kDetectionGrid);
  // Applied before suppression so that overlapping candidates compete with their gated confidence:
  // 0.9 with gate 0.5 counts as 0.45 and ranks below an ungated 0.6.
  for (Decode::Candidate &candidate : candidates)
    candidate.confidence *= gates[static_cast<std::size_t>(candidate.label)];
  // A gate that is no number could never pass the threshold; leaving such candidates out keeps
  // NaN away from the suppression's ordering.
  std::erase_if(candidates, [](const Decode::Candidate &c) { return std::isnan(c.confidence); });
  std::vector<Detection> found;
  for (const Decode::Candidate &c :
       Decode::nms(std::move(candidates), rule.nmsIoU, rule.nmsContain, kSuppressionRatio))
    if (c.confidence >= rule.threshold)
      found.push_back(Detection{labels[static_cast<std::size_t>(c.label)], c.confidence,
                                Box{c.x0, c.y0, c.x1, c.y1}});
  return found;
}

Details::Layout Model::layout(const Preprocess::Plane &plane, const ScoreMap &scenes,
                              std::stop_token stop) const {
  const auto outputs = run(
      "spatial", Preprocess::resize(plane, kLayoutSide, kLayoutSide, Preprocess::Filter::bicubic),
      kSpatialOutputs, stop);
  const Meta::Labels &labels = meta_.labels;
  // Built in the order of the pet labels, which is how detections indexes it. People get the
  // single constant gate 1.
  std::vector<double> petGates;
  for (const std::string &label : labels.pets)
    petGates.push_back(sceneGate(label, scenes, meta_.pet.sceneGatePower));

  Details::Layout layout;
  const auto subject =
      floats(outputs, "subject", static_cast<std::size_t>(kAttentionSide * kAttentionSide));
  // Spreads a total of 1 over the 64 × 64 = 4096 cells, so a cell is a share of the attention and
  // not a score by itself.
  const std::vector<double> attention = Decode::softmax(subject);
  layout.attention =
      Grid{kAttentionSide, kAttentionSide, std::vector<float>(attention.begin(), attention.end())};
  // The exact count lets the loop below pair score i with candidate i. The crops stay in sidecar
  // order here; analysis sorts its own copy.
  const auto cropScores = floats(outputs, "crop_scores", meta_.cropCandidates.size());
  layout.people = detections(outputs, "person", {"person"}, meta_.person, {1.0});
  layout.pets = detections(outputs, "pet", labels.pets, meta_.pet, petGates);
  layout.shot = softmaxed(labels.shot, floats(outputs, "shot_logits", labels.shot.size()));
  for (std::size_t i = 0; i < meta_.cropCandidates.size(); ++i)
    layout.crops.push_back(Crop{meta_.cropCandidates[i], static_cast<double>(cropScores[i])});
  return layout;
}

// Finds faces on a letterboxed copy, then has describe analyse each survivor on the original
// plane. The limit applies before that second step, so fewer faces than the limit may come back:
// with limit 5 and 8 candidates, 5 are analysed, and if 2 prove not to be faces, 3 are returned.
std::vector<FaceDetails> Model::faces(const Preprocess::Plane &plane, std::int64_t limit,
                                      std::stop_token stop) const {
  const auto [canvas, scale] = Preprocess::letterbox(plane, kLetterboxSide);
  const auto outputs = run("faces_detect", canvas, kDetectOutputs, stop);
  const auto heat = outputs.find("heatmap");
  // Four dimensions are required because the grid's height and width are read from the third and
  // fourth.
  if (heat == outputs.end() || heat->second.shape().size() != 4)
    predictionFailed();
  const std::int64_t h = heat->second.shape()[2];
  const std::int64_t w = heat->second.shape()[3];
  std::vector<Decode::Candidate> found = Decode::nms(
      Decode::faces(floats(outputs, "heatmap"), floats(outputs, "size"), floats(outputs, "offset"),
                    floats(outputs, "landmarks"), h, w, kFaceStride),
      kFaceIoU, std::nullopt, kSuppressionRatio);
  // The negated comparison also removes a NaN confidence, which a plain "less than" would keep.
  std::erase_if(
      found, [](const Decode::Candidate &c) { return !(c.confidence >= kLowestFaceConfidence); });
  // A negative limit counts as 0. What stays is the front of the suppressed list.
  if (static_cast<std::int64_t>(found.size()) > std::max<std::int64_t>(0, limit))
    found.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  std::vector<FaceDetails> faces;
  for (const Decode::Candidate &candidate : found)
    if (auto face = describe(plane, candidate, scale, stop))
      faces.push_back(std::move(*face));
  return faces;
}

std::optional<FaceDetails> Model::describe(const Preprocess::Plane &plane,
                                           const Decode::Candidate &box, double scale,
                                           std::stop_token stop) const {
  // Dividing by the letterbox scale returns to photo pixels: at scale 0.5 canvas x 100 becomes
  // 200. No offset is subtracted, so this relies on the photo starting at the canvas's top left
  // corner.
  const double x0 = box.x0 / scale, y0 = box.y0 / scale;
  const double x1 = box.x1 / scale, y1 = box.y1 / scale;
  // A box of 100 × 80 pixels gives a half side of 70, so the crop is a square of 140 around the
  // box's centre, with a margin for the surroundings.
  const double half = kCropHalfSide * std::max(x1 - x0, y1 - y0);
  const double longest = static_cast<double>(std::max(plane.width, plane.height));
  // Must come before the crop is allocated, since its size follows from `half`. For a photo 4000
  // pixels long the side may reach 32000. Throwing here ends the whole faces call, not just this
  // face.
  if (!std::isfinite(half) || 2 * half > kLargestCropSides * longest)
    predictionFailed();
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  // Each edge is rounded by itself, so the sides can differ by one pixel: centre 50.3 with half
  // 10.4 runs from 40 to 61, 21 pixels, while centre 50 runs from 40 to 60. The minimum of 1 keeps
  // a tiny box from making an empty plane.
  const std::int64_t left = roundEven(cx - half), top = roundEven(cy - half);
  const std::int64_t width = std::max<std::int64_t>(1, roundEven(cx + half) - left);
  const std::int64_t height = std::max<std::int64_t>(1, roundEven(cy + half) - top);

  // Black outside the photo.
  const std::int64_t c = plane.channels;
  Preprocess::Plane crop{width, height, c,
                         std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * c))};
  // Only the overlap of crop and photo is copied. With left -10, width 40 and a photo 100 wide,
  // columns 0 to 29 are read and land from crop column 10 onwards.
  const std::int64_t fromX = std::max<std::int64_t>(0, left);
  const std::int64_t toX = std::min(plane.width, left + width);
  for (std::int64_t y = std::max<std::int64_t>(0, top); y < std::min(plane.height, top + height);
       ++y) {
    // A crop lying wholly beside the photo has no columns to copy. Without this stop the copy
    // would get a reversed range.
    if (fromX >= toX)
      break;
    const auto source = plane.bytes.begin() + (y * plane.width + fromX) * c;
    std::copy(source, source + (toX - fromX) * c,
              crop.bytes.begin() + ((y - top) * width + (fromX - left)) * c);
  }
  const auto outputs =
      run("faces_analyze",
          Preprocess::resize(crop, kFaceInputSide, kFaceInputSide, Preprocess::Filter::bilinear),
          kFaceOutputs, stop);
  const auto scalar = [&](const char *name) { return sigmoid(floats(outputs, name, 1)[0]); };
  // Nothing else of a detection that is not a face is read.
  const double isFace = scalar("is_face");
  // A probability of 0.5 is a raw output of 0, so zero and above counts as a face.
  if (isFace < kIsFaceAt)
    return std::nullopt;

  const Meta::Labels &labels = meta_.labels;
  const auto photoWidth = static_cast<double>(plane.width);
  const auto photoHeight = static_cast<double>(plane.height);
  FaceDetails face;
  const auto pose = floats(outputs, "pose", 3);
  // Stored as fractions of the photo's size and not clamped, so a box reaching over the edge has
  // values below 0 or above 1.
  face.box = Box{x0 / photoWidth, y0 / photoHeight, x1 / photoWidth, y1 / photoHeight};
  face.confidence = box.confidence;
  // Same way back as the box: canvas x 192 at scale 0.5 is pixel 384, which in a photo 1536 wide
  // is 0.25.
  for (const auto &[x, y] : box.landmarks)
    face.landmarks.push_back(Point{x / scale / photoWidth, y / scale / photoHeight});
  face.isFace = isFace;
  face.isReal = scalar("is_real");
  face.eyesOpen = scalar("eyes_open");
  // Blink values are cut to the range 0 to 1 and do not pass through the sigmoid: 0.3 stays 0.3
  // and 1.2 becomes 1.
  face.blink = paired(labels.faceBlink, floats(outputs, "blink"), kUnitClamp);
  face.smile = scalar("smile");
  face.mouth = softmaxed(labels.faceMouth, floats(outputs, "mouth"));
  face.expression = softmaxed(labels.faceExpression, floats(outputs, "expression"));
  face.looking = scalar("looking");
  face.occlusion = paired(labels.faceOcclusion, floats(outputs, "occlusion"), sigmoid);
  face.sharp = scalar("sharp");
  face.lighting = softmaxed(labels.faceLighting, floats(outputs, "lighting"));
  face.keepsake = scalar("keepsake");
  // An output of 0.2 becomes about 9 degrees.
  face.pose = Pose{kPoseDegrees * pose[0], kPoseDegrees * pose[1], kPoseDegrees * pose[2]};
  face.quality = scalar("quality");
  return face;
}

Analysis Model::analyze(const ImagePixels &pixels, const Options &options,
                        std::stop_token stop) const {
  const Preprocess::Plane plane = Preprocess::rgb(pixels);
  const Parts parts = options.parts;
  std::optional<PhotoResult> photo;
  std::optional<Details::Layout> layout;
  std::optional<std::vector<FaceDetails>> faces;
  std::optional<Sharpness> sharp;
  // The layout alone also triggers this run, which is what makes reading `photo` in the next step
  // valid.
  if (!parts.isDisjoint(Parts::photo | Parts::layout))
    photo = this->photo(plane, stop);
  if (parts.contains(Parts::layout))
    layout = this->layout(plane, photo->photo.scenes, stop);
  if (parts.contains(Parts::faces))
    faces = this->faces(plane, options.maxFaces, stop);
  if (parts.contains(Parts::sharpness))
    sharp = sharpness(plane, stop);
  // A whole-photo result made only for the layout's scenes is not reported.
  if (!parts.contains(Parts::photo))
    photo.reset();
  // With the photo result reset, the tag rules receive no raw outputs, and kind, scores, rotation
  // and embedding stay unset.
  return analysis(pixels.width(), pixels.height(), photo, layout, faces, sharp);
}

// Gives one face's values the names under which the tag rules receive them; an expression label
// gets the prefix "expression.". Changing a name here means changing the sidecar rules that use
// it.
TagSpec::FaceInput Model::faceInput(const FaceDetails &face) {
  TagSpec::FaceInput input{face.box, face.confidence, face.isReal, {}};
  for (const auto &[label, probability] : face.expression)
    input.signals["expression." + label] = probability;
  input.signals["eyes_open"] = face.eyesOpen;
  input.signals["smile"] = face.smile;
  input.signals["looking"] = face.looking;
  input.signals["quality"] = face.quality;
  return input;
}

Analysis Model::analysis(std::int64_t width, std::int64_t height,
                         const std::optional<PhotoResult> &photo,
                         const std::optional<Details::Layout> &layout,
                         const std::optional<std::vector<FaceDetails>> &faces,
                         const std::optional<Sharpness> &sharpness) const {
  // No value means faces were not requested, while an empty list means none were found. The inputs
  // keep the order of `faces`, so tag result i belongs to face i.
  std::optional<std::vector<TagSpec::FaceInput>> inputs;
  if (faces) {
    inputs.emplace();
    for (const FaceDetails &face : *faces)
      inputs->push_back(faceInput(face));
  }
  const TagSpec::Evaluation tags = meta_.tags.evaluate(
      photo ? std::optional<RawOutputs>(photo->outputs) : std::nullopt,
      sharpness ? std::optional<double>(sharpness->score) : std::nullopt, inputs, width, height);

  Analysis analysis;
  analysis.model = kModelName;
  analysis.width = width;
  analysis.height = height;
  analysis.confidences = tagged(tags.photo);
  if (photo) {
    analysis.kind = kind(photo->photo);
    analysis.scores = scores(photo->photo);
    // Reads the "rotated" confidence, so the confidences must be assigned first.
    analysis.rotation = rotation(analysis.confidences, photo->outputs);
    analysis.embedding = photo->photo.embedding;
  }
  if (layout) {
    analysis.people = layout->people;
    analysis.pets = layout->pets;
    // Sorting a copy leaves the layout in `details` in sidecar order. The stable sort keeps that
    // order among equal scores, so the cut at kMaxCrops gives the same crops each time.
    std::vector<Crop> crops = layout->crops;
    std::stable_sort(crops.begin(), crops.end(),
                     [](const Crop &a, const Crop &b) { return a.score > b.score; });
    if (crops.size() > kMaxCrops)
      crops.resize(kMaxCrops);
    analysis.crops = std::move(crops);
  }
  if (faces) {
    analysis.faces.emplace();
    for (std::size_t i = 0; i < faces->size(); ++i) {
      const FaceDetails &face = (*faces)[i];
      analysis.faces->push_back(Face{face.box, face.confidence, face.landmarks, face.pose,
                                     face.quality,
                                     tags.faces ? tagged((*tags.faces)[i]) : TagMap{}});
    }
  }
  Details details;
  if (photo)
    details.photo = photo->photo;
  details.layout = layout;
  details.faces = faces;
  details.sharpness = sharpness;
  analysis.details = std::move(details);
  analysis.duplicates = meta_.tags.duplicates;
  return analysis;
}

// Places a probability within a normal distribution of log-odds, as a fraction from 0 to 1. With
// median 0 and scale 2, p 0.8808 has log-odds 2, z is 1 and the result is about 0.841; p 0.5 gives
// exactly 0.5. `scale` must not be 0.
double Model::percentile(double p, double median, double scale) {
  constexpr double kLowest = 0.000001;
  constexpr double kHighest = 0.999999;
  // Limits p first, because 0 would take the logarithm of zero and 1 would divide by zero.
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
  // All three calibrations are needed; if one is absent, no score is reported.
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
    // The first label found is taken whatever its value, and a later one must be strictly greater:
    // 0.4, 0.7, 0.7 picks the second.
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
  // The negated comparison also refuses NaN.
  if (rotated == tags.end() || !(rotated->second >= kRotatedAt))
    return std::nullopt;
  const auto raw = outputs.find("rotation");
  if (raw == outputs.end() || raw->second.size() != 4)
    return std::nullopt;
  // Position 0 is left out, since the tag has already decided that the photo is rotated. Positions
  // 1, 2 and 3 mean 90, 180 and 270, and a tie goes to the smaller angle: values 5, 1, 2, 2 give
  // 180.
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
