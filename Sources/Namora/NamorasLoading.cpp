// Loading with our own decoder, apart from the rest so that a program that brings its own
// decoder loader (the tests do) does not need ours linked in.

#include "Namora/Namoras.hpp"

namespace vkl {

Namoras::Namoras(const std::filesystem::path &directory, int maxTokens)
    : Namoras(directory, maxTokens,
              [](const std::filesystem::path &folder) { return lm::loadDecoder(folder); }) {}

} // namespace vkl
