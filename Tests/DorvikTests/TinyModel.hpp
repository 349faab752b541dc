#pragma once

// The tiny diarization model on disk, with its assets read back the way a load reads them.

#include "Dorvik/Model.hpp"
#include "Dorvik/ModelAssets.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace vkl::test {

struct TinyDorvikFolder {
  modelwriter::ScratchFolder scratch;
  dorvikmodels::TinyDorvik spec;

  explicit TinyDorvikFolder(dorvikmodels::TinyDorvik tiny = {}) : spec(std::move(tiny)) {
    dorvikmodels::writeTinyDorvik(folder(), spec);
  }
  std::filesystem::path folder() const { return scratch.path() / "dorvik"; }

  dorvik::ModelAssets assets() const {
    return dorvik::ModelAssets::dorvik(StoredModel::platformLocal(folder().string()),
                                       dorvik::ModelVariant::fp16, ComputeUnits::cpuOnly);
  }
  // The assets with the sidecar changed by `edit`.
  dorvik::ModelAssets assets(const std::function<void(nlohmann::json &)> &edit) const {
    dorvik::ModelAssets read = assets();
    nlohmann::json meta = nlohmann::json::parse(read.metaJSON);
    edit(meta);
    read.metaJSON = meta.dump();
    return read;
  }
};

} // namespace vkl::test
