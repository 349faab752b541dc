#pragma once

#include "Lumek/Analysis.hpp"
#include "Lumek/Records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl::lumek {

// The tag-rule document of the photo sidecar: how each tag's confidence comes from the network's
// outputs, from named measurements and from the faces. Decoded once, never written; immutable, so
// any number of photos may be evaluated against it at once.
struct TagSpec {
  using Curve = std::vector<std::array<double, 2>>; // [x, y] points in ascending x

  struct ModelTag {
    std::string id;
    std::string output;
    std::optional<std::int64_t> index;
    std::optional<std::vector<std::int64_t>> indices;
    std::optional<bool> turned;
    Curve curve;
  };

  struct Threshold {
    bool above = true;
    double value = 0;
    std::optional<double> strict;
  };

  struct Rule {
    enum class Kind { all, any, not_, tag, anyFace, allFaces, count, signal };
    Kind kind = Kind::all;
    // all, any: the list; not, anyFace, allFaces: the one rule.
    std::vector<Rule> rules;
    std::string name; // tag id or signal name
    bool prominent = false;
    Threshold threshold;
  };

  struct RuleTag {
    std::string id;
    Rule rule;
  };

  struct FaceFilter {
    double minConfidence = 0;
    double minSize = 0;
    double minReal = 0;
    double prominentSize = 0;
  };

  struct Score {
    double median = 0;
    double scale = 0;
  };

  struct FaceInput {
    Box box;
    double confidence = 0;
    double isReal = 0;
    std::map<std::string, double> signals;
  };

  struct CountedFace {
    std::map<std::string, double> signals;
    std::map<std::string, double> tags;
    bool prominent = false;
    double side = 0;
  };

  // A rule that names something absent; never leaves `evaluate`.
  struct Unknown {};

  using Signals = std::map<std::string, std::optional<double>>;
  using Confidences = std::map<std::string, double>;

  struct Evaluation {
    Confidences photo;
    std::optional<std::vector<Confidences>> faces; // one per input face, in input order
  };

  std::vector<ModelTag> model;
  std::vector<RuleTag> photo;
  std::vector<RuleTag> face;
  FaceFilter faces;
  std::map<std::string, Score> scores;
  DuplicateRule duplicates;

  // Never fails: a rule naming something absent leaves its photo tag out, or gives a face 0.
  Evaluation evaluate(const std::optional<std::map<std::string, std::vector<float>>> &outputs,
                      std::optional<double> sharpness,
                      const std::optional<std::vector<FaceInput>> &faces, std::int64_t width,
                      std::int64_t height) const;

  // Throws Unknown.
  static double confidence(const Rule &rule, const Signals &signals, const Confidences &tags,
                           const std::vector<CountedFace> *faces);

  // The calibrated value of `x`: held flat outside the points, linear between them.
  static double interp(double x, const Curve &curve);

  // The threshold ramp for a measured value.
  static double through(const Threshold &threshold, double x);
};

// Reading throws nlohmann::json::exception for a missing key or another type, and
// LumekError.resourceMissing for a rule without a selector or threshold, a curve point of fewer
// than two numbers, a negative position, or rules nested deeper than 64.
void from_json(const nlohmann::json &json, TagSpec &spec);
void from_json(const nlohmann::json &json, TagSpec::ModelTag &tag);
void from_json(const nlohmann::json &json, TagSpec::RuleTag &tag);
void from_json(const nlohmann::json &json, TagSpec::Rule &rule);
void from_json(const nlohmann::json &json, TagSpec::FaceFilter &filter);
void from_json(const nlohmann::json &json, TagSpec::Score &score);

} // namespace vkl::lumek
