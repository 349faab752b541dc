#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl::glosk {

// The catalog declaration of the text-language model. Its files ship with the program in the
// resource bundle; nothing resolves or downloads them through the model store. A process-wide
// constant; every member is pure and may be called from any thread.
class GloskModel final : public DeclaredModel {
public:
  static const GloskModel &shared();

  static constexpr const char *weights = "glosk_int8.bin";
  static constexpr const char *meta = "glosk_meta.json";

private:
  GloskModel();
};

} // namespace vkl::glosk
