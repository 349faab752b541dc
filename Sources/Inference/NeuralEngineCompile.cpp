/*
 * Decides whether a model configuration qualifies for the extra compiler options, from a
 * mutex-guarded process-wide switch, a cached device check and the configuration's compute units.
 * The device check is given no name here, so the answer is false and the configuration is left
 * untouched.
 */
#include "Inference/NeuralEngineCompile.hpp"

#include <mutex>

namespace vkl {
namespace {

std::mutex settingLock; // guards `faster`
bool faster = true;

} // namespace

bool NeuralEngineCompile::fasterNeuralEngineCompile() {
  const std::lock_guard lock(settingLock);
  return faster;
}

void NeuralEngineCompile::setFasterNeuralEngineCompile(bool enabled) {
  const std::lock_guard lock(settingLock);
  faster = enabled;
}

bool NeuralEngineCompile::deviceNameQualifies(const std::optional<std::string> &deviceName) {
  if (!deviceName)
    return false;
  const std::string &name = *deviceName;
  // The space in the second test keeps out a longer number such as "Apple M60".
  return name == "Apple M6" || name.starts_with("Apple M6 ") || name.starts_with("Apple A20 Pro");
}

bool NeuralEngineCompile::applies() {
  // No GPU device to name, and the runtime's configuration has no compiler-options key.
  static const bool value = deviceNameQualifies(std::nullopt);
  return value;
}

bool NeuralEngineCompile::apply(mlrt::ModelConfiguration &configuration) {
  const auto units = configuration.computeUnits;
  return fasterNeuralEngineCompile() && applies() && units != mlrt::ComputeUnits::cpuOnly &&
         units != mlrt::ComputeUnits::cpuAndGPU;
}

} // namespace vkl
