/*
 * Gives error kinds their text from a table in enum order, whose length is checked at compile time
 * against the last kind.
 */
#include "MLRuntime/ModelError.hpp"

#include <array>

namespace vkl::mlrt {

namespace {
constexpr std::array<std::string_view, 6> kKindTexts = {
    "io", "invalidModel", "unsupported", "featureType", "prediction", "parameters"};
static_assert(kKindTexts.size() == static_cast<size_t>(ModelError::Kind::parameters) + 1);
} // namespace

std::string_view textValue(ModelError::Kind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

} // namespace vkl::mlrt
