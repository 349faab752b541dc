/*
 * Declares which files the clip-selection model consists of on each platform and how its select
 * and score functions are called there. The file lists and the `selector` and `scorer` exports use
 * the same name constants, so what is listed and what is opened stay in step. There is one static
 * declaration per deliverable, and the deliverable also decides the SDK version.
 */
#include "Snippa/SnippaModel.hpp"

namespace vkl {
namespace {

// apple: the compiled folder (with its "/"); android, linux and windows: the two LiteRT files;
// nothing for web. Each list ends with the sidecars.
std::map<ModelPlatform, std::vector<std::string>> snippaFiles() {
  std::map<ModelPlatform, std::vector<std::string>> files;
  for (ModelPlatform platform : kAllModelPlatforms) {
    // Without this, web would fall into the else branch below and list the LiteRT files.
    if (platform == ModelPlatform::web)
      continue;
    std::vector<std::string> list;
    if (platform == ModelPlatform::apple)
      list = {std::string(SnippaModel::coreML) + "/"};
    else
      list = {SnippaModel::selectorTFLite, SnippaModel::scorerTFLite};
    // Both calls return the same static vector, which is what makes the two iterators a valid
    // range.
    list.insert(list.end(), SnippaModel::sidecars().begin(), SnippaModel::sidecars().end());
    files[platform] = std::move(list);
  }
  return files;
}

} // namespace

SnippaModel::SnippaModel(Deliverable deliverable)
    : DeclaredModel({.id = "snippa",
                     .product = "Snippa",
                     .revision = "v0.1.0",
                     .sdkVersion = sdkVersionOf(deliverable),
                     .summary =
                         "Short clips and highlights from talking video and audio: podcasts, "
                         "interviews, meetings. On-device.",
                     .files = snippaFiles(),
                     .osFloor = OSFloor::multifunction,
                     // The selector's file, without the folder's trailing "/".
                     .artifacts = artifactsFrom([](ModelPlatform p) { return selector(p).file; })}),
      deliverable_(deliverable) {}

const SnippaModel &SnippaModel::forDeliverable(Deliverable deliverable) {
  // Both declarations are built on the first call, whichever is asked for; static initialisation
  // makes concurrent first calls wait.
  static const SnippaModel velkorModel(Deliverable::velkor);
  static const SnippaModel workerModel(Deliverable::worker);
  return deliverable == Deliverable::worker ? workerModel : velkorModel;
}

const std::vector<std::string> &SnippaModel::sidecars() {
  static const std::vector<std::string> names{tokenizer};
  return names;
}

// Names are matched by position across platforms: the second input is `mask` on apple and `args_1`
// elsewhere. Reordering one list would feed the wrong tensor.
SnippaModel::Export SnippaModel::selector(ModelPlatform platform) {
  if (platform == ModelPlatform::apple)
    return Export{
        coreML, selectFunction, {"ids", "mask", "disc"}, {"saliency", "start_p", "end_p"}};
  return Export{selectorTFLite,
                std::nullopt,
                {"args_0", "args_1", "args_2"},
                {"output_0", "output_1", "output_2"}};
}

// On apple this names the same folder as `selector`, and only the function name tells them apart.
// The LiteRT files need no function name, since each holds one function.
SnippaModel::Export SnippaModel::scorer(ModelPlatform platform) {
  if (platform == ModelPlatform::apple)
    return Export{coreML, scoreFunction, {"ids", "mask"}, {"score"}};
  return Export{scorerTFLite, std::nullopt, {"args_0", "args_1"}, {"output_0"}};
}

} // namespace vkl
