#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the spoken-language model `tonkel` at revision "v0.2.0". A
// process-wide constant; every member is pure and thread-safe.
class TonkelModel final : public DeclaredModel {
public:
  static const TonkelModel &shared();

  static constexpr const char *coreML = "tonkel.mlmodelc";
  static constexpr const char *liteRT = "tonkel.tflite";
  static constexpr const char *languages = "languages.json";
  static constexpr const char *meta = "tonkel_meta.json";
  static constexpr const char *melFilters = "mel_filters.f32";
  // languages, meta, melFilters.
  static const std::vector<std::string> &sidecars();

private:
  TonkelModel();
};

} // namespace vkl
