#pragma once

#include "ModelStore/ModelDistribution.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// Which file set of the topic model to use: `multilingual` at the top of the snapshot, or
// `english` (the same topics for English and other Latin-script text, smaller files) under
// "en/". A value; every member is pure and thread-safe.
class TagoraVariant {
public:
  enum Case { multilingual, english };

  constexpr TagoraVariant(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }
  friend constexpr bool operator==(TagoraVariant, TagoraVariant) = default;

  // Both, in this order.
  static const std::array<TagoraVariant, 2> &allCases();
  static constexpr TagoraVariant defaultVariant() { return multilingual; }
  // The variant of a raw value, or nothing for any other text.
  static std::optional<TagoraVariant> fromRawValue(std::string_view text);

  // "multilingual" or "english"; also its id.
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // "" or "en/": what every file name below starts with.
  std::string_view pathPrefix() const;

  std::string tokenizer() const;     // "tagora_tokenizer.bin"
  std::string embedding() const;     // "tagora_embedding.i8"
  std::string embeddingMeta() const; // "tagora_embedding.json"
  std::string config() const;        // "tagora_config.json"
  std::string taxonomy() const;      // "taxonomy.json"
  std::string tflite() const;        // "tagora.tflite"
  std::string coreML() const;        // "tagora.mlmodelc"

  // tokenizer, embedding, embeddingMeta, config, taxonomy.
  std::vector<std::string> sidecars() const;
  // apple: the compiled-model folder (with its "/"), then the sidecars; every other platform:
  // the LiteRT file, then the sidecars.
  std::map<ModelPlatform, std::vector<std::string>> files() const;
  // The compiled model for apple, the LiteRT file elsewhere.
  std::string artifactFor(ModelPlatform platform) const;
  std::string artifact() const { return artifactFor(ModelPlatform::apple); }
  // "velkor-labs/tagora" at "v2.2.0" (or `revision`) with `files`, no runtime files.
  ModelDistribution distribution() const;
  ModelDistribution distribution(const std::string &revision) const;

private:
  std::string prefixed(std::string_view stem) const;
  Case value_;
};

} // namespace vkl
