#pragma once

#include "Blotti/Blotti.hpp"
#include "Glosk/Glosk.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace vkl::flows {

// The model objects of the steps whose models have no runner interface to stand behind. They
// live in FlowModels like the others; tests seed scripted ones there.
struct StepModels {
  // What the redaction step asks of its model; `Blotti` in the program, a script in tests.
  class Redactor {
  public:
    virtual ~Redactor() = default;
    virtual Blotti::Redaction redaction(std::string_view text, const Blotti::Options &options) = 0;
  };

  // How the text-language step gets a model for one run. The program's makes a new `Glosk` from
  // the shipped bundle on every call, so a bundle fixed during a command is read again.
  struct LanguageModels {
    std::function<glosk::Detection(std::string_view text, std::int64_t topK)> detect;
  };
};

} // namespace vkl::flows
