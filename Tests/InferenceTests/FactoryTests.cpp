/*
 * Pins the refusals of the session factories by their exact messages, and the rule that decides
 * which devices get the faster Neural Engine compile. The system information and the compile
 * setting are changed through static setters whose effect outlives a test, so the tests that touch
 * them reset them afterwards.
 */
#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceError.hpp"
#include "Inference/NeuralEngineCompile.hpp"
#include "Inference/SessionFactories.hpp"
#include "MLRuntime/ModelError.hpp"
#include "PlatformSupport/SystemInformation.hpp"
#include "TinyModels/TinyModels.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using vkl::ComputeUnits;
using vkl::Tensor;

// Returns a fixed text when nothing is thrown, so a missing refusal fails the comparison with a
// readable message.
std::string messageOf(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "(no error)";
}

TEST(FactoryTests, RefusesCoreAIAndInMemoryModels) {
  EXPECT_EQ(messageOf([] { vkl::inferenceSession("x/model.aimodel"); }),
            "Inference session unavailable: Core AI assets need iOS 27 / macOS 27");
  EXPECT_EQ(messageOf([] { vkl::inferenceSession(std::vector<std::byte>(16)); }),
            "Inference session unavailable: in-memory models need LiteRT (Android/Linux)");
  // The suffix is compared case-sensitively: any other path goes to the runtime, whose load
  // error passes through.
  EXPECT_THROW(vkl::inferenceSession("/nonexistent/model.AIMODEL"), vkl::mlrt::ModelError);
  // Only the end of the path counts, so .aimodel in the middle of a name does not trigger the
  // refusal.
  EXPECT_THROW(vkl::inferenceSession("/nonexistent/model.aimodel.mlmodelc"), vkl::mlrt::ModelError);
}

TEST(FactoryTests, NamedFunctionsNeedTheMultifunctionFloor) {
  // Meets only floors with a major below 15, so it falls short whether the factory asks for 15 or
  // 18.
  struct OldSystem : vkl::SystemInformation {
    bool meetsFloor(vkl::SystemVersion floor) const override { return floor.major < 15; }
  };
  vkl::testing::TemporaryFolder folder;
  const auto path = vkl::testing::writeModel(folder.path(), "two", vkl::testing::kTwoFunctions);
  vkl::SystemInformation::setCurrent(std::make_shared<OldSystem>());
  const auto message =
      messageOf([&] { vkl::inferenceSession(path.string(), ComputeUnits::all, "double"); });
  // Reset before the checks; messageOf has caught the exception, so this line is reached. The same
  // call then succeeds, which ties the refusal to the system version.
  vkl::SystemInformation::setCurrent(nullptr);
  EXPECT_EQ(message, "Inference session unavailable: multifunction models need iOS 18 / macOS 15; "
                     "'double' is unreachable here");
  EXPECT_NO_THROW(vkl::inferenceSession(path.string(), ComputeUnits::all, "double"));
}

TEST(NeuralEngineCompileTests, DeviceNameRule) {
  struct Case {
    const char *name;
    std::optional<std::string> device;
    bool qualifies;
  };
  // "Apple M60" begins with "Apple M6", so a plain prefix match would accept it; A20 qualifies
  // only with Pro.
  const Case cases[] = {
      {"no device", std::nullopt, false}, {"M6", "Apple M6", true},
      {"M6 Pro", "Apple M6 Pro", true},   {"M60 is not M6", "Apple M60", false},
      {"A20 Pro", "Apple A20 Pro", true}, {"A20 Pro Max", "Apple A20 Pro Max", true},
      {"A20", "Apple A20", false},        {"M5", "Apple M5 Max", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::NeuralEngineCompile::deviceNameQualifies(c.device), c.qualifies);
  }
  // Expects a machine whose own device does not qualify: the setting is on, yet applies() is
  // false.
  EXPECT_FALSE(vkl::NeuralEngineCompile::applies());
  EXPECT_TRUE(vkl::NeuralEngineCompile::fasterNeuralEngineCompile());
  // An embedding program may turn the setting off and on again.
  vkl::NeuralEngineCompile::setFasterNeuralEngineCompile(false);
  EXPECT_FALSE(vkl::NeuralEngineCompile::fasterNeuralEngineCompile());
  vkl::NeuralEngineCompile::setFasterNeuralEngineCompile(true);
  EXPECT_TRUE(vkl::NeuralEngineCompile::fasterNeuralEngineCompile());
  // Without a qualifying device no configuration takes the options, whatever its units.
  for (const auto units :
       {vkl::mlrt::ComputeUnits::all, vkl::mlrt::ComputeUnits::cpuAndNeuralEngine,
        vkl::mlrt::ComputeUnits::cpuOnly}) {
    vkl::mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    EXPECT_FALSE(vkl::NeuralEngineCompile::apply(configuration));
    EXPECT_EQ(configuration.computeUnits, units);
  }
}

} // namespace
