/*
 * Converts the analysis of one picture to and from JSON and answers questions about it: which tags
 * pass a level, which crop suits an aspect ratio, how close two embeddings are. The nlohmann
 * library finds the to_json and from_json overloads by argument type, so converting an Analysis
 * also runs those for its faces, scores and duplicate rule. Each reader assigns its target only
 * after all fields have been read, so an exception leaves the old value in place. Optional parts
 * are left out on writing and may be missing or null on reading.
 */
#include "Lumek/Analysis.hpp"

#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vkl::lumek {
namespace {

// bestCrop compares ratios by the logarithm of their quotient, which treats too wide and too
// narrow alike: for a wanted ratio of 1 it accepts about 0.909 to 1.1.
constexpr double kAspectTolerance = 0.09531017980432493; // ln 1.1

// A tag that is not in the map counts as 0.0, which is below both cutoffs. The comparison includes
// the cutoff itself, so exactly 0.5 passes the lower level.
bool passes(const TagMap &map, const Tag &tag, Level level) {
  const auto found = map.find(tag);
  const double value = found == map.end() ? 0.0 : found->second;
  return value >= cutoff(level); // false for NaN
}

// Unlike passes(), keeps a missing tag apart from one stored with the value 0.
std::optional<double> lookup(const TagMap &map, const Tag &tag) {
  const auto found = map.find(tag);
  if (found == map.end())
    return std::nullopt;
  return found->second;
}

// The member under `key`, or null when it is missing or JSON null.
const nlohmann::json *optionalMember(const nlohmann::json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return nullptr;
  return &*found;
}

TagMap readTagMap(const nlohmann::json &object) {
  // Without this check items() would also walk an array and use its indexes as tag names.
  if (!object.is_object())
    throw nlohmann::json::type_error::create(302, "\"tags\" must be an object", &object);
  TagMap map;
  for (const auto &[key, value] : object.items())
    map.emplace(Tag(key), vkl::json::numberValue(value, key));
  return map;
}

nlohmann::json writeTagMap(const TagMap &map) {
  // Starts as an object so that an empty map is written as {} and not as null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto &[id, value] : untagged(map))
    object[id] = value;
  return object;
}

template <class T> std::vector<T> readArray(const nlohmann::json &array) {
  std::vector<T> values;
  values.reserve(array.size());
  for (const auto &element : array)
    values.push_back(element.get<T>());
  return values;
}

// Keeps three cases apart: a missing or null member gives nullopt, an empty array gives an empty
// vector, and any other type throws.
template <class T>
std::optional<std::vector<T>> readOptionalArray(const nlohmann::json &object, const char *key) {
  const nlohmann::json *member = optionalMember(object, key);
  if (member == nullptr)
    return std::nullopt;
  if (!member->is_array())
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be an array",
                                             member);
  return readArray<T>(*member);
}

std::vector<float> readEmbedding(const nlohmann::json &array) {
  std::vector<float> values;
  values.reserve(array.size());
  for (const auto &element : array)
    values.push_back(static_cast<float>(vkl::json::numberValue(element, "embedding")));
  return values;
}

} // namespace

// The limits are inclusive, and every level other than strict uses the lower one.
double cutoff(Level level) noexcept { return level == Level::strict ? 0.9 : 0.5; }

std::optional<double> Face::confidence(const Tag &tag) const { return lookup(confidences, tag); }
bool Face::has(const Tag &tag, Level level) const { return passes(confidences, tag, level); }

std::optional<double> Analysis::confidence(const Tag &tag) const {
  return lookup(confidences, tag);
}
bool Analysis::has(const Tag &tag, Level level) const { return passes(confidences, tag, level); }

// Lists the highest confidence first and breaks ties by name, so the order is always the same.
// With a = 0.6, b = 0.95 and c = 0.6 the lower level gives b, a, c.
std::vector<Tag> Analysis::tags(Level level) const {
  std::vector<std::pair<Tag, double>> kept;
  for (const auto &[tag, value] : confidences)
    if (value >= cutoff(level))
      kept.emplace_back(tag, value);
  // NaN is filtered out above, so the comparison is a strict weak order.
  std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) {
    if (a.second != b.second)
      return a.second > b.second;
    return a.first.rawValue < b.first.rawValue;
  });
  std::vector<Tag> result;
  result.reserve(kept.size());
  for (auto &entry : kept)
    result.push_back(std::move(entry.first));
  return result;
}

// Returns the first listed crop whose ratio is within the tolerance. If there is none, it cuts the
// first crop down to the wanted ratio around its own centre. Boxes are in fractions of the width
// and height, while `aspect` is a ratio of pixels.
std::optional<Box> Analysis::bestCrop(double aspect) const {
  // Written as !(aspect > 0) so that NaN is turned away together with zero and negative values.
  if (!crops || crops->empty() || !(aspect > 0))
    return std::nullopt;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  for (const Crop &crop : *crops) {
    const Box &b = crop.box;
    // The sides are scaled to pixels before dividing, and the lower bound keeps a box without
    // height from dividing by zero.
    const double a = (b.x1 - b.x0) * w / std::max((b.y1 - b.y0) * h, 1e-9);
    // The logarithm needs a positive ratio, so a box with no width or with swapped sides is passed
    // over.
    if (a > 0 && std::abs(std::log(a / aspect)) <= kAspectTolerance)
      return b;
  }
  const Box &first = crops->front().box;
  const double cw = first.x1 - first.x0;
  const double ch = first.y1 - first.y0;
  // The wanted ratio in fractions. For a 4000 x 3000 picture and aspect 1 it is 0.75, since a
  // square covers less of the width than of the height.
  const double r = aspect * h / w;
  double nw = cw;
  double nh = cw / r;
  // Keeps one side and shortens the other, so the result fits in the first crop. A 0.8 x 0.8 crop
  // with r = 0.75 is too wide and becomes 0.6 x 0.8, which is 2400 x 2400 pixels in that picture.
  if (cw / ch > r) {
    nw = r * ch;
    nh = ch;
  }
  const double larger = std::max(nw, nh);
  // Both sides shrink by the same factor, which keeps the ratio.
  if (larger > 1) {
    nw /= larger;
    nh /= larger;
  }
  const double hw = nw / 2;
  const double hh = nh / 2;
  // Moves the centre just far enough for the box to stay within 0 to 1: with a half width of 0.3 a
  // centre at 0.2 moves to 0.3. The limits cannot cross, because no side is longer than 1 by now.
  const double cx = std::min(std::max((first.x0 + first.x1) / 2, hw), 1 - hw);
  const double cy = std::min(std::max((first.y0 + first.y1) / 2, hh), 1 - hh);
  return Box{cx - hw, cy - hh, cx + hw, cy + hh};
}

// `b` must have at least as many elements as `a`, since only the length of `a` is looked at;
// similarity() makes sure they are equal. The sum is kept in float and widened on return.
double dotProduct(std::span<const float> a, std::span<const float> b) noexcept {
  float sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return static_cast<double>(sum);
}

// Without two embeddings of the same length there is no answer, which is not the same as a
// similarity of 0. The value is a plain dot product, so it equals the cosine only for vectors of
// length 1.
std::optional<double> Analysis::similarity(const Analysis &other) const {
  if (!embedding || !other.embedding || embedding->size() != other.embedding->size())
    return std::nullopt;
  return dotProduct(*embedding, *other.embedding);
}

std::map<std::string, double> untagged(const TagMap &map) {
  std::map<std::string, double> result;
  for (const auto &[tag, value] : map)
    result.emplace(tag.rawValue, value);
  return result;
}

TagMap tagged(const std::map<std::string, double> &map) {
  TagMap result;
  for (const auto &[id, value] : map)
    result.emplace(Tag(id), value);
  return result;
}

void to_json(nlohmann::json &json, const Scores &scores) {
  // nlohmann turns a braced list into an object when each element is a pair that begins with a
  // string, as here.
  json = {{"aesthetic", scores.aesthetic}, {"keeper", scores.keeper}, {"cover", scores.cover}};
}
void from_json(const nlohmann::json &json, Scores &scores) {
  scores = Scores{vkl::json::numberField(json, "aesthetic"), vkl::json::numberField(json, "keeper"),
                  vkl::json::numberField(json, "cover")};
}

void to_json(nlohmann::json &json, const DuplicateRule &rule) {
  json = {{"similarity", rule.similarity},
          {"window_seconds", rule.windowSeconds},
          {"window_seconds_people", rule.windowSecondsPeople}};
}
void from_json(const nlohmann::json &json, DuplicateRule &rule) {
  rule = DuplicateRule{vkl::json::numberField(json, "similarity"),
                       vkl::json::numberField(json, "window_seconds"),
                       vkl::json::numberField(json, "window_seconds_people")};
}

void to_json(nlohmann::json &json, const Face &face) {
  json = nlohmann::json::object();
  json["box"] = face.box;
  json["detection_confidence"] = face.detectionConfidence;
  json["landmarks"] = face.landmarks;
  json["pose"] = face.pose;
  json["quality"] = face.quality;
  json["tags"] = writeTagMap(face.confidences);
}
void from_json(const nlohmann::json &json, Face &face) {
  Face read;
  read.box = vkl::json::objectField(json, "box").get<Box>();
  read.detectionConfidence = vkl::json::numberField(json, "detection_confidence");
  read.landmarks = readArray<Point>(vkl::json::arrayField(json, "landmarks"));
  read.pose = vkl::json::objectField(json, "pose").get<Pose>();
  read.quality = vkl::json::numberField(json, "quality");
  read.confidences = readTagMap(vkl::json::objectField(json, "tags"));
  face = std::move(read);
}

// An absent list has no key while an empty one is written as [], so the two stay distinct when
// read back by from_json.
void to_json(nlohmann::json &json, const Analysis &analysis) {
  json = nlohmann::json::object();
  json["model"] = analysis.model;
  json["width"] = analysis.width;
  json["height"] = analysis.height;
  json["tags"] = writeTagMap(analysis.confidences);
  if (analysis.kind)
    json["kind"] = analysis.kind->rawValue;
  if (analysis.scores)
    json["scores"] = *analysis.scores;
  if (analysis.rotation)
    json["rotation"] = *analysis.rotation;
  if (analysis.embedding) {
    // Made an array first, so that an embedding without values is written as [] and not as null.
    nlohmann::json values = nlohmann::json::array();
    for (float value : *analysis.embedding)
      values.push_back(jsonNumber(value));
    json["embedding"] = std::move(values);
  }
  if (analysis.people)
    json["people"] = *analysis.people;
  if (analysis.pets)
    json["pets"] = *analysis.pets;
  if (analysis.faces)
    json["faces"] = *analysis.faces;
  if (analysis.crops)
    json["crops"] = *analysis.crops;
  if (analysis.duplicates)
    json["duplicates"] = *analysis.duplicates;
}

void from_json(const nlohmann::json &json, Analysis &analysis) {
  Analysis read;
  read.model = vkl::json::stringField(json, "model");
  read.width = vkl::json::integerField(json, "width");
  read.height = vkl::json::integerField(json, "height");
  read.confidences = readTagMap(vkl::json::objectField(json, "tags"));
  if (auto kind = vkl::json::optionalStringField(json, "kind"))
    read.kind = Tag(std::move(*kind));
  if (const nlohmann::json *scores = optionalMember(json, "scores"))
    read.scores = scores->get<Scores>();
  read.rotation = vkl::json::optionalIntegerField(json, "rotation");
  if (const nlohmann::json *embedding = optionalMember(json, "embedding")) {
    // Checked here because readEmbedding loops over whatever it is given, and looping over an
    // object would take its member values for the vector.
    if (!embedding->is_array())
      throw nlohmann::json::type_error::create(302, "\"embedding\" must be an array", embedding);
    read.embedding = readEmbedding(*embedding);
  }
  read.people = readOptionalArray<Detection>(json, "people");
  read.pets = readOptionalArray<Detection>(json, "pets");
  read.faces = readOptionalArray<Face>(json, "faces");
  read.crops = readOptionalArray<Crop>(json, "crops");
  if (const nlohmann::json *rule = optionalMember(json, "duplicates"))
    read.duplicates = rule->get<DuplicateRule>();
  analysis = std::move(read);
}

} // namespace vkl::lumek
