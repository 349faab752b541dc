#pragma once

#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sonvel/Sonvel.hpp"
#include "SonvelModels/SonvelModels.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vkl::sonveltest {

// The two tiny models, written once for the whole test program.
class TinySonvelModels : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!folder_) {
      folder_ = std::make_unique<modelwriter::ScratchFolder>();
      testsupport::writeTinySonvelSnapshot(folder_->path());
    }
  }
  static std::string modelPath(const char *name) { return (folder_->path() / name).string(); }
  static std::string snapshotFolder() { return folder_->path().string(); }
  static std::shared_ptr<InferenceSession> session(const char *name) {
    return inferenceSession(modelPath(name), ComputeUnits::cpuOnly);
  }
  static Sonvel studio() {
    return Sonvel(
        Sonvel::ModelAssets(session("sonvel-studio.mlmodelc"), Sonvel::ModelVariant::sonvelStudio));
  }
  static Sonvel natural() {
    return Sonvel(Sonvel::ModelAssets(session("sonvel-natural.mlmodelc"),
                                      Sonvel::ModelVariant::sonvelNatural));
  }

private:
  // Kept until the program ends (then removed): suites of several files share it.
  static inline std::unique_ptr<modelwriter::ScratchFolder> folder_;
};

// Options with mastering off, everything else as given.
inline Sonvel::Options unmastered(double strength = 1.0,
                                  Sonvel::ChannelMode mode = Sonvel::ChannelMode::mono,
                                  double sampleRate = 48000) {
  return Sonvel::Options(strength, Sonvel::Mastering::bypass(), sampleRate, mode);
}

} // namespace vkl::sonveltest
