/*
 * Maps a model precision to its names on disk and to the list of files published for each
 * platform. One table ties each enum case to its text, and directory() and file() build the paths
 * from that text or from the fixed folder of the other platforms. files() joins those paths with
 * the graph list and the side file names, and distribution() pairs the result with a repository
 * and revision.
 */
#include "Dorvik/ModelVariant.hpp"

#include "Dorvik/DorvikModel.hpp"

#include <iterator>

namespace vkl::dorvik {
namespace {

struct VariantRow {
  ModelVariant::Case value;
  const char *rawValue;
};
// Read in both directions, by fromRawValue() and rawValue(), so a new case needs a row here;
// without one, rawValue() returns an empty text.
constexpr VariantRow kVariantRows[] = {{ModelVariant::Case::fp16, "fp16"},
                                       {ModelVariant::Case::int8, "int8"}};
static_assert(std::size(kVariantRows) == 2, "every variant needs its raw value");

constexpr const char *kOtherPlatformsFolder = "litert-int8";

} // namespace

const std::array<ModelVariant, 2> &ModelVariant::allCases() {
  static const std::array<ModelVariant, 2> cases{fp16, int8};
  return cases;
}

std::optional<ModelVariant> ModelVariant::fromRawValue(std::string_view text) {
  for (const VariantRow &row : kVariantRows)
    if (text == row.rawValue)
      return ModelVariant(row.value);
  return std::nullopt;
}

const std::vector<std::string> &ModelVariant::graphs() {
  static const std::vector<std::string> names{"encoder_6000", "queries_6000", "encoder_30000",
                                              "queries_30000", "voice_3256"};
  return names;
}

std::string ModelVariant::rawValue() const {
  for (const VariantRow &row : kVariantRows)
    if (row.value == value_)
      return row.rawValue;
  return {};
}

bool ModelVariant::isAvailable(ModelPlatform platform) const {
  return platform == ModelPlatform::apple || value_ == Case::int8;
}

std::string ModelVariant::directory(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? rawValue() : kOtherPlatformsFolder;
}

// For int8, "voice_3256" gives "int8/voice_3256.mlmodelc" on Apple and
// "litert-int8/voice_3256.tflite" elsewhere.
std::string ModelVariant::file(const std::string &name, ModelPlatform platform) const {
  return directory(platform) + "/" + name +
         (platform == ModelPlatform::apple ? ".mlmodelc" : ".tflite");
}

std::string ModelVariant::compiled(const std::string &name) const {
  return file(name, ModelPlatform::apple);
}

std::string ModelVariant::artifact(ModelPlatform platform) const {
  return file("encoder_6000", platform);
}

std::map<ModelPlatform, std::vector<std::string>> ModelVariant::files() const {
  std::map<ModelPlatform, std::vector<std::string>> files;
  for (ModelPlatform platform : kAllModelPlatforms) {
    // fp16 thus has an entry for Apple alone, rather than an empty list elsewhere.
    if (!isAvailable(platform))
      continue;
    std::vector<std::string> list;
    // The slash marks a compiled graph as a folder; file() leaves it out, so compiled() hands
    // sessions the bare path.
    for (const std::string &graph : graphs())
      list.push_back(file(graph, platform) + (platform == ModelPlatform::apple ? "/" : ""));
    for (const char *name : {DorvikModel::meta, DorvikModel::melBanks, DorvikModel::voiceBanks,
                             DorvikModel::embedding})
      list.push_back(directory(platform) + "/" + name);
    files[platform] = std::move(list);
  }
  return files;
}

ModelDistribution ModelVariant::distribution() const {
  return distribution(DorvikModel::shared().revision());
}

ModelDistribution ModelVariant::distribution(const std::string &revision) const {
  return ModelDistribution{DorvikModel::shared().repo(), revision, files(), {}};
}

} // namespace vkl::dorvik
