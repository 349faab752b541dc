#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {
class FFIWriter;
} // namespace vkl

namespace vkl::lumek {

// Positions are fractions of the analysed image's width (x) and height (y) from its top-left
// corner; nothing here clamps or reorders them.
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  // Plain differences: negative when the edges are given swapped.
  double width() const noexcept { return x1 - x0; }
  double height() const noexcept { return y1 - y0; }

  friend bool operator==(const Box &, const Box &) = default;
};

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point &, const Point &) = default;
};

// Head pose in degrees.
struct Pose {
  double yaw = 0, pitch = 0, roll = 0;
  friend bool operator==(const Pose &, const Pose &) = default;
};

// One person or pet of the layout head.
struct Detection {
  std::string label;
  double confidence = 0;
  Box box;
  friend bool operator==(const Detection &, const Detection &) = default;
};

struct Crop {
  Box box;
  double score = 0;
  friend bool operator==(const Crop &, const Crop &) = default;
};

using ScoreMap = std::map<std::string, double>;

// Whole-photo head outputs.
struct Photo {
  std::vector<float> embedding;
  ScoreMap type;
  ScoreMap reject;
  ScoreMap sensitive;
  ScoreMap scenes;
  std::map<std::int64_t, double> rotation; // keyed by the sidecar's rotation labels
  double aesthetic = 0;
  ScoreMap aestheticAttributes;
  double keeper = 0;
  double cover = 0;
  ScoreMap blur;
  double bokeh = 0;
  ScoreMap pet;
  ScoreMap peak;
};

// Everything the face heads say about one face.
struct FaceDetails {
  Box box;
  double confidence = 0;
  std::vector<Point> landmarks;
  double isFace = 0;
  double isReal = 0;
  double eyesOpen = 0;
  ScoreMap blink;
  double smile = 0;
  ScoreMap mouth;
  ScoreMap expression;
  double looking = 0;
  ScoreMap occlusion;
  double sharp = 0;
  ScoreMap lighting;
  double keepsake = 0;
  Pose pose;
  double quality = 0;
};

// Cells row by row, top row first, `width` values a row.
struct Grid {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<float> values;

  // The cell in column `x` of row `y`; the index y × width + x must lie inside `values`
  // (a caller error otherwise).
  float operator()(std::int64_t x, std::int64_t y) const {
    return values[static_cast<std::size_t>(y * width + x)];
  }
  friend bool operator==(const Grid &, const Grid &) = default;
};

struct Sharpness {
  double score = 0;
  Grid blurMap;
};

struct Details {
  using Grid = lumek::Grid;

  struct Layout {
    Grid attention;
    std::vector<Detection> people;
    std::vector<Detection> pets;
    ScoreMap shot;
    std::vector<Crop> crops;
  };

  std::optional<Photo> photo;
  std::optional<Layout> layout;
  std::optional<std::vector<FaceDetails>> faces; // empty and absent differ
  std::optional<Sharpness> sharpness;

  // Appends the C interface's details block: each member behind a presence word, score maps
  // in sorted key order, rotation keys in numeric order, crops as five floats each.
  void write(FFIWriter &writer) const;
};

// Which parts an analysis computes. Bits outside the four members are kept.
struct Parts {
  std::int64_t rawValue = 0;

  constexpr Parts() = default;
  constexpr explicit Parts(std::int64_t raw) : rawValue(raw) {}

  static const Parts photo, layout, faces, sharpness, all;

  constexpr bool contains(Parts other) const noexcept {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isEmpty() const noexcept { return rawValue == 0; }
  constexpr bool isSubset(Parts other) const noexcept { return (rawValue & ~other.rawValue) == 0; }
  constexpr bool isSuperset(Parts other) const noexcept { return other.isSubset(*this); }
  constexpr bool isDisjoint(Parts other) const noexcept { return (rawValue & other.rawValue) == 0; }
  constexpr Parts subtracting(Parts other) const noexcept {
    return Parts(rawValue & ~other.rawValue);
  }
  friend constexpr Parts operator|(Parts a, Parts b) { return Parts(a.rawValue | b.rawValue); }
  friend constexpr Parts operator&(Parts a, Parts b) { return Parts(a.rawValue & b.rawValue); }
  friend constexpr Parts operator^(Parts a, Parts b) { return Parts(a.rawValue ^ b.rawValue); }
  friend bool operator==(const Parts &, const Parts &) = default;
};

inline constexpr Parts Parts::photo{1};
inline constexpr Parts Parts::layout{2};
inline constexpr Parts Parts::faces{4};
inline constexpr Parts Parts::sharpness{8};
inline constexpr Parts Parts::all{15};

// A list of members as one set (their OR).
constexpr Parts makeParts(std::initializer_list<Parts> members) {
  Parts result;
  for (Parts member : members)
    result = result | member;
  return result;
}

struct Options {
  Parts parts;
  std::int64_t maxFaces = 0;

  // `maxFaces` below 0 is stored as 0.
  Options(Parts parts, std::int64_t maxFaces)
      : parts(parts), maxFaces(maxFaces < 0 ? 0 : maxFaces) {}
  friend bool operator==(const Options &, const Options &) = default;
};

// Hash of doubles that hashes 0 and -0 alike, as they compare equal.
std::size_t hashDouble(double value) noexcept;
inline void hashCombine(std::size_t &seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// JSON: one object whose keys are the field names, every key written and required.
// Reading throws nlohmann::json::exception for a missing key or another type.
void to_json(nlohmann::json &json, const Box &box);
void from_json(const nlohmann::json &json, Box &box);
void to_json(nlohmann::json &json, const Point &point);
void from_json(const nlohmann::json &json, Point &point);
void to_json(nlohmann::json &json, const Pose &pose);
void from_json(const nlohmann::json &json, Pose &pose);
void to_json(nlohmann::json &json, const Detection &detection);
void from_json(const nlohmann::json &json, Detection &detection);
void to_json(nlohmann::json &json, const Crop &crop);
void from_json(const nlohmann::json &json, Crop &crop);

} // namespace vkl::lumek

template <> struct std::hash<vkl::lumek::Box> {
  std::size_t operator()(const vkl::lumek::Box &b) const noexcept {
    std::size_t seed = 0;
    for (double v : {b.x0, b.y0, b.x1, b.y1})
      vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(v));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Point> {
  std::size_t operator()(const vkl::lumek::Point &p) const noexcept {
    std::size_t seed = vkl::lumek::hashDouble(p.x);
    vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(p.y));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Pose> {
  std::size_t operator()(const vkl::lumek::Pose &p) const noexcept {
    std::size_t seed = 0;
    for (double v : {p.yaw, p.pitch, p.roll})
      vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(v));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Detection> {
  std::size_t operator()(const vkl::lumek::Detection &d) const noexcept {
    std::size_t seed = std::hash<std::string>{}(d.label);
    vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(d.confidence));
    vkl::lumek::hashCombine(seed, std::hash<vkl::lumek::Box>{}(d.box));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Crop> {
  std::size_t operator()(const vkl::lumek::Crop &c) const noexcept {
    std::size_t seed = std::hash<vkl::lumek::Box>{}(c.box);
    vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(c.score));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Details::Grid> {
  std::size_t operator()(const vkl::lumek::Details::Grid &g) const noexcept {
    std::size_t seed = std::hash<std::int64_t>{}(g.width);
    vkl::lumek::hashCombine(seed, std::hash<std::int64_t>{}(g.height));
    for (float v : g.values)
      vkl::lumek::hashCombine(seed, vkl::lumek::hashDouble(v));
    return seed;
  }
};
template <> struct std::hash<vkl::lumek::Parts> {
  std::size_t operator()(const vkl::lumek::Parts &p) const noexcept {
    return std::hash<std::int64_t>{}(p.rawValue);
  }
};
template <> struct std::hash<vkl::lumek::Options> {
  std::size_t operator()(const vkl::lumek::Options &o) const noexcept {
    std::size_t seed = std::hash<std::int64_t>{}(o.parts.rawValue);
    vkl::lumek::hashCombine(seed, std::hash<std::int64_t>{}(o.maxFaces));
    return seed;
  }
};
