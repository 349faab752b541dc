#pragma once

#include "Blotti/Blotti.hpp"
#include "Glosk/Glosk.hpp"
#include "Sonvel/Options.hpp"

#include <cstdint>
#include <functional>
#include <string>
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

  // What the enhancement step asks of its model; `Sonvel` in the program, a script in tests.
  class Enhancer {
  public:
    virtual ~Enhancer() = default;
    // Writes the enhanced recording to `output`, in the format its extension names.
    virtual sonvel::Result
    enhance(const std::string &input, const std::string &output, const sonvel::Options &options,
            const std::function<void(const sonvel::Progress &)> &progress) = 0;
  };

  // How the text-language step gets a model for one run. The program's is the glosk runner's
  // real detector, which makes a new `Glosk` from the shipped bundle on every call, so a bundle
  // fixed during a command is read again.
  struct LanguageModels {
    std::function<glosk::Detection(std::string_view text, std::int64_t topK)> detect;
  };
};

} // namespace vkl::flows
