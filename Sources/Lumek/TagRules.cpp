/*
 * Loads a tag specification from JSON and turns model outputs and face signals into confidences by
 * tag id. Loading builds a tree for each rule, and evaluation walks it recursively. Model tags are
 * computed first, then the face tags of each face, then the photo tags, because a rule can look up
 * only tags already computed. A rule that needs an absent input throws Unknown, which evaluate
 * catches tag by tag. Evaluation keeps its state in locals and leaves the specification unchanged.
 */
#include "Lumek/TagRules.hpp"

#include "Lumek/LumekError.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

// A crafted document must not exhaust the stack.
constexpr int kMaxRuleDepth = 64;

// Raised for content of the right JSON type that the specification cannot use, such as a negative
// index or a rule with no known key.
[[noreturn]] void resourceMissing() { throw LumekError(LumekError::Case::resourceMissing); }

// A key holding null counts as absent, so optional parts may be written either way.
bool present(const nlohmann::json &object, const char *key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// Only the lower bound can be checked while loading; rawValue checks the upper one against the
// actual output.
std::int64_t position(const nlohmann::json &value, std::string_view what) {
  const std::int64_t read = vkl::json::integerValue(value, what);
  if (read < 0)
    resourceMissing();
  return read;
}

// When both keys are given, "above" wins and "below" is ignored.
TagSpec::Threshold readThreshold(const nlohmann::json &object) {
  TagSpec::Threshold threshold;
  if (present(object, "above")) {
    threshold.above = true;
    threshold.value = vkl::json::numberField(object, "above");
  } else if (present(object, "below")) {
    threshold.above = false;
    threshold.value = vkl::json::numberField(object, "below");
  } else {
    resourceMissing();
  }
  threshold.strict = vkl::json::optionalNumberField(object, "strict");
  return threshold;
}

// The first key found in the order tested below decides the kind. An object with both "all" and
// "tag" is read as "all", and its "tag" is ignored.
TagSpec::Rule readRule(const nlohmann::json &object, int depth) {
  using Kind = TagSpec::Rule::Kind;
  // The outermost rule has depth 1, so 64 nested levels are accepted and the 65th is refused.
  if (depth > kMaxRuleDepth)
    resourceMissing();
  if (!object.is_object())
    throw nlohmann::json::type_error::create(302, "a rule must be an object", &object);
  const auto scope = vkl::json::optionalStringField(object, "scope");
  // Any other scope, or none, selects every counted face.
  const bool scopeProminent = scope && *scope == "prominent_faces";
  TagSpec::Rule rule;
  const auto list = [&](const char *key) {
    for (const auto &element : vkl::json::arrayField(object, key))
      rule.rules.push_back(readRule(element, depth + 1));
  };
  // Stores exactly one child, which confidence relies on when it takes rules.front() for these
  // kinds.
  const auto one = [&](const char *key) {
    rule.rules.push_back(readRule(vkl::json::objectField(object, key), depth + 1));
  };
  if (present(object, "all")) {
    rule.kind = Kind::all;
    list("all");
  } else if (present(object, "any")) {
    rule.kind = Kind::any;
    list("any");
  } else if (present(object, "not")) {
    rule.kind = Kind::not_;
    one("not");
  } else if (present(object, "tag")) {
    rule.kind = Kind::tag;
    rule.name = vkl::json::stringField(object, "tag");
  } else if (present(object, "any_face")) {
    rule.kind = Kind::anyFace;
    rule.prominent = scopeProminent;
    one("any_face");
  } else if (present(object, "all_faces")) {
    rule.kind = Kind::allFaces;
    rule.prominent = scopeProminent;
    one("all_faces");
  } else if (present(object, "count")) {
    rule.kind = Kind::count;
    // Here the value of "count" itself names the faces to count; "scope" plays no part.
    rule.prominent = vkl::json::stringField(object, "count") == "prominent_faces";
    rule.threshold = readThreshold(object);
  } else if (present(object, "signal")) {
    rule.kind = Kind::signal;
    rule.name = vkl::json::stringField(object, "signal");
    rule.threshold = readThreshold(object);
  } else {
    resourceMissing();
  }
  return rule;
}

// Document order is kept because it is also the evaluation order: a tag must come after the tags
// its rule names.
std::vector<TagSpec::RuleTag> readRuleTags(const nlohmann::json &array) {
  std::vector<TagSpec::RuleTag> tags;
  for (const auto &element : array)
    tags.push_back(element.get<TagSpec::RuleTag>());
  return tags;
}

// The raw value of a model tag, or nothing when the tag is left out.
std::optional<double> rawValue(const TagSpec::ModelTag &tag, const std::vector<float> &values) {
  // The listed values are summed: indices 0 and 2 of {0.2, 0.5, 0.3} give 0.5. One index beyond
  // the output drops the whole tag, not just that term.
  if (tag.indices) {
    double sum = 0;
    for (std::int64_t i : *tag.indices) {
      if (i < 0 || static_cast<std::size_t>(i) >= values.size())
        return std::nullopt;
      sum += values[static_cast<std::size_t>(i)];
    }
    return sum;
  }
  // Takes the largest value after the first, so {0.7, 0.1, 0.2} gives 0.2. An output too short to
  // have one gives 0 and keeps the tag.
  if (tag.turned.value_or(false)) {
    if (values.size() < 2)
      return 0.0;
    return static_cast<double>(*std::max_element(values.begin() + 1, values.end()));
  }
  if (tag.index && *tag.index >= 0 && static_cast<std::size_t>(*tag.index) < values.size())
    return static_cast<double>(values[static_cast<std::size_t>(*tag.index)]);
  return std::nullopt;
}

// Wraps plain values in the optional form that rules read, where a name without a value differs
// from a missing name.
TagSpec::Signals allPresent(const std::map<std::string, double> &signals) {
  TagSpec::Signals result;
  for (const auto &[name, value] : signals)
    result.emplace(name, value);
  return result;
}

} // namespace

// Piecewise linear lookup, held flat beyond both ends; an empty curve returns x itself. Points
// must be in ascending x, as the first point at or beyond x ends the search. With (0, 0), (0.5,
// 0.8), (1, 1), x = 0.75 gives 0.8 + 0.25 × 0.2 / 0.5 = 0.9.
double TagSpec::interp(double x, const Curve &curve) {
  if (curve.empty())
    return x;
  if (x <= curve.front()[0])
    return curve.front()[1];
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const auto &p = curve[i];
    if (x <= p[0]) {
      const auto &q = curve[i - 1];
      if (p[0] == q[0])
        return p[1];
      return q[1] + (x - q[0]) * (p[1] - q[1]) / (p[0] - q[0]);
    }
  }
  return curve.back()[1];
}

// Without `strict` the result is 0 or 1, and the threshold itself passes. With it the result is a
// ramp: 0.5 at the threshold and 0.9 at a distance of |strict - value| on the passing side.
double TagSpec::through(const Threshold &threshold, double x) {
  if (!threshold.strict) {
    if (threshold.above)
      return x >= threshold.value ? 1 : 0;
    return x <= threshold.value ? 1 : 0;
  }
  // Positive on the passing side in both directions, so one ramp serves "above" and "below".
  const double d = threshold.above ? x - threshold.value : threshold.value - x;
  const double width = std::abs(*threshold.strict - threshold.value);
  // A ramp without width is a step that holds 0.5 exactly at the threshold.
  if (width == 0)
    return d > 0 ? 1 : d < 0 ? 0 : 0.5;
  // For above 0.6 with strict 0.8, x = 0.7 gives 0.5 + 0.4 × 0.1 / 0.2 = 0.7. The ramp reaches 0
  // at 0.35 and 1 at 0.85.
  const double c = 0.5 + 0.4 * d / width;
  if (c <= 0)
    return 0;
  if (c > 1)
    return 1;
  return c;
}

// Unknown thrown anywhere in the tree ends the whole rule. Children are all evaluated without
// stopping early, so an "any" with one unknown child is unknown even if another child scores 1. A
// null `faces` means there is no face list, which is not the same as an empty one.
double TagSpec::confidence(const Rule &rule, const Signals &signals, const Confidences &tags,
                           const std::vector<CountedFace> *faces) {
  using Kind = Rule::Kind;
  switch (rule.kind) {
  case Kind::all:
  case Kind::any: {
    // Without this, an empty list would return the infinite starting value below.
    if (rule.rules.empty())
      return 0;
    double result = rule.kind == Kind::all ? std::numeric_limits<double>::infinity()
                                           : -std::numeric_limits<double>::infinity();
    for (const Rule &sub : rule.rules) {
      const double value = confidence(sub, signals, tags, faces);
      result = rule.kind == Kind::all ? std::min(result, value) : std::max(result, value);
    }
    return result;
  }
  case Kind::not_:
    return 1 - confidence(rule.rules.front(), signals, tags, faces);
  case Kind::tag: {
    const auto found = tags.find(rule.name);
    if (found == tags.end())
      throw Unknown{};
    return found->second;
  }
  case Kind::anyFace:
  case Kind::allFaces: {
    if (faces == nullptr)
      throw Unknown{};
    // With no face selected the result stays 0 for both kinds, so "all faces" does not hold for an
    // empty selection.
    bool any = false;
    double result = 0;
    for (const CountedFace &face : *faces) {
      if (rule.prominent && !face.prominent)
        continue;
      // The child sees only this face's own signals and tags. The null list makes a face or count
      // rule nested inside it unknown.
      const double value =
          confidence(rule.rules.front(), allPresent(face.signals), face.tags, nullptr);
      // The first selected face replaces the initial 0, which would otherwise pull every minimum
      // down to 0.
      result = !any                         ? value
               : rule.kind == Kind::anyFace ? std::max(result, value)
                                            : std::min(result, value);
      any = true;
    }
    return result;
  }
  case Kind::count: {
    // An empty list is counted as 0 and can satisfy a "below" threshold; only a missing list is
    // unknown.
    if (faces == nullptr)
      throw Unknown{};
    const auto selected = std::count_if(faces->begin(), faces->end(), [&](const CountedFace &f) {
      return !rule.prominent || f.prominent;
    });
    return through(rule.threshold, static_cast<double>(selected));
  }
  case Kind::signal: {
    const auto found = signals.find(rule.name);
    if (found == signals.end())
      throw Unknown{};
    // A signal known to have no value scores 0 in either direction, without reaching the
    // threshold.
    if (!found->second)
      return 0;
    return through(rule.threshold, *found->second);
  }
  }
  throw Unknown{};
}

TagSpec::Evaluation
TagSpec::evaluate(const std::optional<std::map<std::string, std::vector<float>>> &outputs,
                  std::optional<double> sharpness,
                  const std::optional<std::vector<FaceInput>> &faceInputs, std::int64_t width,
                  std::int64_t height) const {
  Evaluation result;
  // A model tag whose output is absent or too short gets no entry, so photo rules naming it become
  // unknown unless an earlier photo tag supplies that id.
  if (outputs)
    for (const ModelTag &tag : model) {
      const auto output = outputs->find(tag.output);
      if (output == outputs->end())
        continue;
      if (const auto raw = rawValue(tag, output->second))
        result.photo[tag.id] = interp(*raw, tag.curve);
    }

  std::vector<CountedFace> counted;
  if (faceInputs) {
    // Created before the loop so that an empty input gives an empty list, not an absent one.
    result.faces.emplace();
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double longer = std::max(w, h);
    for (const FaceInput &input : *faceInputs) {
      const Signals signals = allPresent(input.signals);
      Confidences map;
      for (const RuleTag &tag : face) {
        double value = 0;
        try {
          value = confidence(tag.rule, signals, map, nullptr);
        } catch (const Unknown &) {
          // An unknown face tag is stored as 0, so later rules of the same face can still look it
          // up; unknown photo tags are left out instead.
          value = 0;
        }
        map[tag.id] = value;
      }
      // Every face is reported, including those the filter below rejects. This copy must come
      // before `map` is moved into `counted`.
      result.faces->push_back(map);
      // The face's longer side in pixels as a fraction of the photo's longer side. In a 4000 ×
      // 3000 photo, a box 0.1 wide and 0.2 high measures 400 × 600 pixels and gives 0.15.
      const double side =
          std::max((input.box.x1 - input.box.x0) * w, (input.box.y1 - input.box.y0) * h) / longer;
      if (input.confidence >= faces.minConfidence && side >= faces.minSize &&
          input.isReal >= faces.minReal)
        counted.push_back({input.signals, std::move(map), side >= faces.prominentSize, side});
    }
  }

  Signals signals;
  if (outputs) {
    const auto focus = outputs->find("focus");
    if (focus != outputs->end() && focus->second.size() >= 4)
      signals["bokeh"] = focus->second[3];
    const auto peak = outputs->find("peak_logits");
    // The logistic function turns the second logit into a value between 0 and 1; a logit of 0
    // gives 0.5.
    if (peak != outputs->end() && peak->second.size() >= 2)
      signals["peak"] = 1 / (1 + std::exp(-static_cast<double>(peak->second[1])));
  }
  if (sharpness)
    signals["sharpness"] = *sharpness;
  // Average quality of the prominent counted faces, weighted by side: 0.9 at side 0.3 and 0.5 at
  // side 0.1 give 0.32 / 0.4 = 0.8. A face without a quality adds 0 but still adds its weight.
  if (faceInputs) {
    double weighted = 0;
    double total = 0;
    bool anyProminent = false;
    for (const CountedFace &face : counted) {
      if (!face.prominent)
        continue;
      anyProminent = true;
      const auto quality = face.signals.find("quality");
      weighted += (quality == face.signals.end() ? 0 : quality->second) * face.side;
      total += face.side;
    }
    // With no prominent face the signal exists without a value and scores 0; with no face input it
    // is missing and makes its rules unknown.
    signals["faces_quality"] =
        anyProminent ? std::optional<double>(weighted / total) : std::nullopt;
  }

  for (const RuleTag &tag : photo) {
    try {
      // The right side is evaluated before the map entry is created, so a throw adds nothing. If a
      // model tag has the same id, its value is kept in that case and overwritten otherwise.
      result.photo[tag.id] =
          confidence(tag.rule, signals, result.photo, faceInputs ? &counted : nullptr);
    } catch (const Unknown &) {
    }
  }
  return result;
}

void from_json(const nlohmann::json &json, TagSpec::ModelTag &tag) {
  TagSpec::ModelTag read;
  read.id = vkl::json::stringField(json, "id");
  read.output = vkl::json::stringField(json, "output");
  if (present(json, "index"))
    read.index = position(json.at("index"), "index");
  if (present(json, "indices")) {
    read.indices.emplace();
    for (const auto &element : vkl::json::arrayField(json, "indices"))
      read.indices->push_back(position(element, "indices"));
  }
  read.turned = vkl::json::optionalBooleanField(json, "turned");
  for (const auto &point : vkl::json::arrayField(json, "curve")) {
    if (!point.is_array())
      throw nlohmann::json::type_error::create(302, "a curve point must be an array", &point);
    // Numbers after the first two of a point are ignored.
    if (point.size() < 2)
      resourceMissing();
    read.curve.push_back(
        {vkl::json::numberValue(point[0], "curve"), vkl::json::numberValue(point[1], "curve")});
  }
  tag = std::move(read);
}

void from_json(const nlohmann::json &json, TagSpec::Rule &rule) { rule = readRule(json, 1); }

void from_json(const nlohmann::json &json, TagSpec::RuleTag &tag) {
  TagSpec::RuleTag read;
  read.id = vkl::json::stringField(json, "id");
  read.rule = readRule(vkl::json::objectField(json, "rule"), 1);
  tag = std::move(read);
}

void from_json(const nlohmann::json &json, TagSpec::FaceFilter &filter) {
  filter = TagSpec::FaceFilter{
      vkl::json::numberField(json, "min_confidence"), vkl::json::numberField(json, "min_size"),
      vkl::json::numberField(json, "min_real"), vkl::json::numberField(json, "prominent_size")};
}

void from_json(const nlohmann::json &json, TagSpec::Score &score) {
  score =
      TagSpec::Score{vkl::json::numberField(json, "median"), vkl::json::numberField(json, "scale")};
}

// Every section must be present, though its list may be empty. The parts gather in a local, so a
// failed load leaves the caller's specification intact.
void from_json(const nlohmann::json &json, TagSpec &spec) {
  TagSpec read;
  for (const auto &element : vkl::json::arrayField(json, "model"))
    read.model.push_back(element.get<TagSpec::ModelTag>());
  read.photo = readRuleTags(vkl::json::arrayField(json, "photo"));
  read.face = readRuleTags(vkl::json::arrayField(json, "face"));
  read.faces = vkl::json::objectField(json, "faces").get<TagSpec::FaceFilter>();
  for (const auto &[name, value] : vkl::json::objectField(json, "scores").items())
    read.scores.emplace(name, value.get<TagSpec::Score>());
  read.duplicates = vkl::json::objectField(json, "duplicates").get<DuplicateRule>();
  spec = std::move(read);
}

} // namespace vkl::lumek
