/*
 * Gathers what the diarization model is built from: it checks the variant against the running
 * platform, opens one session per graph, then reads the four side files from the same variant
 * folder.
 */
#include "Dorvik/ModelAssets.hpp"

#include "Dorvik/DorvikError.hpp"
#include "Dorvik/DorvikModel.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"

namespace vkl::dorvik {

ModelAssets ModelAssets::dorvik(const StoredModel &files, ModelVariant variant,
                                ComputeUnits computeUnits) {
  // Checked first, so an unpublished variant throws before any session is opened or file read.
  if (!variant.isAvailable(currentModelPlatform()))
    throw DorvikError::invalidModel("the " + variant.id() +
                                    " precision is published for Apple platforms only; this "
                                    "platform runs int8");
  ModelAssets assets;
  for (const std::string &graph : ModelVariant::graphs())
    assets.sessions[graph] = inferenceSession(files, variant.compiled(graph), computeUnits);
  // The folder that compiled() also uses, such as "fp16/".
  const std::string folder = variant.directory(ModelPlatform::apple) + "/";
  assets.metaJSON = files.readString(folder + DorvikModel::meta);
  assets.melBanks = files.read(folder + DorvikModel::melBanks);
  assets.voiceBanks = files.read(folder + DorvikModel::voiceBanks);
  assets.embedding = files.read(folder + DorvikModel::embedding);
  return assets;
}

} // namespace vkl::dorvik
