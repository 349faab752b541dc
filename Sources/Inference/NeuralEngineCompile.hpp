#pragma once

#include "MLRuntime/Model.hpp"

#include <optional>
#include <string>

namespace vkl {

// Extra compiler options for the Neural Engine of some chips. This platform has no GPU device
// to name, so they never apply; the device-name rule stays testable on its own.
struct NeuralEngineCompile {
  static constexpr const char *options =
      "EnableLowEffortCPAllocation=true,CompilerMultithreading=false,"
      "EnableNonbondedNetworks=false,UseExtendedMachoFormat=true";

  // The process-wide setting (true by default) an embedding program may turn off. Thread-safe.
  static bool fasterNeuralEngineCompile();
  static void setFasterNeuralEngineCompile(bool enabled);

  // Whether a device of that name (absent: no device) takes the options.
  static bool deviceNameQualifies(const std::optional<std::string> &deviceName);

  // Computed once per process: a qualifying device exists and the configuration can take the
  // options. False on this platform.
  static bool applies();

  // Whether `configuration` would get the options; sets nothing here (no options key exists).
  static bool apply(mlrt::ModelConfiguration &configuration);
};

} // namespace vkl
