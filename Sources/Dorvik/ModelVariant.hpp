#pragma once

#include "ModelStore/ModelDistribution.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::dorvik {

// A precision variant of the diarization model's files. fp16 is published for Apple platforms
// only, int8 for every platform. A value; every member is pure and thread-safe.
class ModelVariant {
public:
  enum class Case { fp16, int8 };

  static const ModelVariant fp16;
  static const ModelVariant int8;

  constexpr explicit ModelVariant(Case value) : value_(value) {}

  // fp16.
  static ModelVariant defaultVariant() { return ModelVariant(Case::fp16); }
  // fp16, int8.
  static const std::array<ModelVariant, 2> &allCases();
  // The variant of exactly "fp16" or "int8" (case-sensitive), else none.
  static std::optional<ModelVariant> fromRawValue(std::string_view text);
  // "encoder_6000", "queries_6000", "encoder_30000", "queries_30000", "voice_3256".
  static const std::vector<std::string> &graphs();

  Case value() const noexcept { return value_; }
  // "fp16" or "int8".
  std::string rawValue() const;
  std::string id() const { return rawValue(); }

  // Apple, or any platform for int8.
  bool isAvailable(ModelPlatform platform) const;
  // The id on apple, "litert-int8" elsewhere.
  std::string directory(ModelPlatform platform) const;
  // directory + "/" + name + ".mlmodelc" on apple, ".tflite" elsewhere; no trailing slash.
  std::string file(const std::string &name, ModelPlatform platform) const;
  // file(name, apple).
  std::string compiled(const std::string &name) const;
  // file("encoder_6000", platform).
  std::string artifact(ModelPlatform platform) const;
  // Per platform where the variant is published: the five graphs (apple: compiled folders with
  // a trailing "/"), then the sidecar, both bank files and the embedding file.
  std::map<ModelPlatform, std::vector<std::string>> files() const;
  // {"velkor-labs/dorvik", revision ("v0.3.1" by default), files, no runtime files}.
  ModelDistribution distribution() const;
  ModelDistribution distribution(const std::string &revision) const;

  bool operator==(const ModelVariant &) const = default;

private:
  Case value_;
};

inline constexpr ModelVariant ModelVariant::fp16{ModelVariant::Case::fp16};
inline constexpr ModelVariant ModelVariant::int8{ModelVariant::Case::int8};

} // namespace vkl::dorvik
