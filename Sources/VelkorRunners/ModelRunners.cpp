/*
 * Pairs each runner id with a small function that makes the runner, so that a caller can look
 * through the ids and construct just the runner it wants.
 */
#include "VelkorRunners/ModelRunners.hpp"

#include "VelkorRunners/AudioRunners.hpp"
#include "VelkorRunners/BlottiRunner.hpp"
#include "VelkorRunners/DorvikRunner.hpp"
#include "VelkorRunners/ImageAndMediaRunners.hpp"
#include "VelkorRunners/LumekRunner.hpp"
#include "VelkorRunners/NamoraRunner.hpp"
#include "VelkorRunners/SaylaRunner.hpp"
#include "VelkorRunners/SnippaRunner.hpp"
#include "VelkorRunners/TextRunners.hpp"

namespace vkl {

const std::vector<RunnerMaker> &modelRunners() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. Each call of a row's function makes a new runner, shared as const: runners can be
  // used only through their const methods. A new runner needs its header above and a row here.
  static const std::vector<RunnerMaker> makers = {
      {"pikto", [] { return std::make_shared<const PiktoRunner>(); }},
      {"blotti", [] { return std::make_shared<const BlottiRunner>(); }},
      {"tagora", [] { return std::make_shared<const TagoraRunner>(); }},
      {"glosk", [] { return std::make_shared<const GloskRunner>(); }},
      {"sonvel", [] { return std::make_shared<const SonvelRunner>(); }},
      {"tonkel", [] { return std::make_shared<const TonkelRunner>(); }},
      {"guardel", [] { return std::make_shared<const GuardelRunner>(); }},
      {"hesko", [] { return std::make_shared<const HeskoRunner>(); }},
      {"dorvik", [] { return std::make_shared<const DorvikRunner>(); }},
      {"lumek", [] { return std::make_shared<const LumekRunner>(); }},
      {"namora", [] { return std::make_shared<const NamoraRunner>(); }},
      {"sayla", [] { return std::make_shared<const SaylaRunner>(); }},
      {"snippa", [] { return std::make_shared<const SnippaRunner>(); }},
  };
  return makers;
}

} // namespace vkl
