#pragma once

#include "ModelStore/ModelDistribution.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::sonvel {

// The two enhancement models: one repository and revision, different model file names.
enum class ModelVariant { sonvelStudio, sonvelNatural };

inline constexpr std::array<ModelVariant, 2> kAllModelVariants = {ModelVariant::sonvelStudio,
                                                                  ModelVariant::sonvelNatural};
inline constexpr ModelVariant kDefaultModelVariant = ModelVariant::sonvelStudio;

// The pinned repository and revision of both variants.
inline constexpr const char *kModelRepo = "velkor-labs/sonvel";
inline constexpr const char *kModelRevision = "v0.3.0";

// "sonvel-studio" or "sonvel-natural": raw value, id and display name alike.
std::string_view textValue(ModelVariant variant);
// Exactly one of the two texts (case-sensitive), else none.
std::optional<ModelVariant> modelVariantFromText(std::string_view text);

// raw value + ".mlmodelc", ".tflite", ".aimodel".
std::string coreMLFile(ModelVariant variant);
std::string tfliteFile(ModelVariant variant);
std::string coreAIFile(ModelVariant variant);
// apple: the compiled Core ML folder's name; every other platform: the ".tflite" file.
std::string artifactFor(ModelVariant variant, ModelPlatform platform = ModelPlatform::apple);
// The file of a runtime: ".mlmodelc", ".aimodel" or ".tflite".
std::string artifactFor(ModelVariant variant, ModelRuntime runtime);

// What a snapshot must hold per platform: apple the folder (trailing "/"), others the ".tflite".
// Built once per variant; thread-safe.
const std::map<ModelPlatform, std::vector<std::string>> &filesOf(ModelVariant variant);
// One entry: coreAI, the ".aimodel/" folder.
const std::map<ModelRuntime, std::vector<std::string>> &runtimeFilesOf(ModelVariant variant);

// {"velkor-labs/sonvel", revision, files, runtime files}; the revision defaults to "v0.3.0".
ModelDistribution distributionOf(ModelVariant variant,
                                 const std::string &revision = kModelRevision);

// The variant whose raw value starts the last non-empty "/"-piece of `path` (the whole path
// when there is none), else none.
std::optional<ModelVariant> inferredModelVariant(std::string_view path);

} // namespace vkl::sonvel
