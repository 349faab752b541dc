#pragma once

#include "ModelCatalog/DeclaredModel.hpp"
#include "Tagora/TagoraVariant.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the topic model `tagora`: the multilingual variant's files at
// revision "v2.2.0". A process-wide constant; every member is pure and thread-safe.
class TagoraModel final : public DeclaredModel {
public:
  static const TagoraModel &shared();

  static constexpr TagoraVariant variant = TagoraVariant::multilingual;
  // The multilingual variant's file names.
  static constexpr const char *tokenizer = "tagora_tokenizer.bin";
  static constexpr const char *embedding = "tagora_embedding.i8";
  static constexpr const char *embeddingMeta = "tagora_embedding.json";
  static constexpr const char *config = "tagora_config.json";
  static constexpr const char *taxonomy = "taxonomy.json";
  static constexpr const char *tflite = "tagora.tflite";
  static constexpr const char *coreML = "tagora.mlmodelc";
  static std::vector<std::string> sidecars() { return variant.sidecars(); }

private:
  TagoraModel();
};

} // namespace vkl
