#pragma once

#include "Dorvik/ModelVariant.hpp"
#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the diarization model `dorvik`: its fp16 file set on Apple. A
// process-wide constant; every member is pure and may be called from any thread.
class DorvikModel final : public DeclaredModel {
public:
  static const DorvikModel &shared();

  // File names inside a variant's folder.
  static constexpr const char *meta = "dorvik_meta.json";
  static constexpr const char *melBanks = "dorvik_mel_banks.f32";
  static constexpr const char *voiceBanks = "dorvik_voice_banks.f32";
  static constexpr const char *embedding = "dorvik_embed.f16";

  // The variant the declaration describes: fp16.
  static dorvik::ModelVariant variant() { return dorvik::ModelVariant::fp16; }

private:
  DorvikModel();
};

} // namespace vkl
