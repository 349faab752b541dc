/*
 * Gives scalar types their text, looks up a function's inputs by name and reports that this system
 * has no runtime.
 */
#include "Inference/CoreAIRuntime.hpp"

#include <array>

namespace vkl::coreai {
namespace {

constexpr std::array<std::string_view, 9> kScalarTypeTexts = {
    "float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "bool"};
// Texts are found by enumerator value, so both lists must keep the same order; this checks their
// length.
static_assert(static_cast<std::size_t>(ScalarType::boolean) + 1 == kScalarTypeTexts.size());

} // namespace

std::string_view textValue(ScalarType type) {
  return kScalarTypeTexts[static_cast<std::size_t>(type)];
}

const InputDescriptor *FunctionDescriptor::inputDescriptor(std::string_view name) const {
  const auto found = inputs.find(name);
  return found == inputs.end() ? nullptr : &found->second;
}

std::shared_ptr<Runtime> systemRuntime() { return nullptr; }

} // namespace vkl::coreai
