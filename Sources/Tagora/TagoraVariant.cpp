/*
 * Turns a variant into the file names, platform lists and download description of its model. A
 * constant table gives each variant its raw value and path prefix, and every file name is that
 * prefix plus a fixed stem. The lists are built from those names, so a renamed stem reaches them
 * all. Only the distribution calls go back to the shared model declaration, for its repository and
 * revision.
 */
#include "Tagora/TagoraVariant.hpp"

#include "Tagora/TagoraModel.hpp"

#include <iterator>

namespace vkl {
namespace {

struct VariantRow {
  TagoraVariant::Case value;
  std::string_view rawValue;
  std::string_view pathPrefix;
};

constexpr VariantRow kVariantRows[] = {
    {TagoraVariant::multilingual, "multilingual", ""},
    {TagoraVariant::english, "english", "en/"},
};
static_assert(std::size(kVariantRows) == 2, "every variant needs its row");

// Linear search by enum value. The reference points into the constant table, so it stays valid for
// the life of the process.
const VariantRow &rowOf(TagoraVariant::Case value) {
  for (const VariantRow &row : kVariantRows)
    if (row.value == value)
      return row;
  // Reached only for a value that has no row; the first row, multilingual, then stands in, so
  // callers need no error path.
  return kVariantRows[0];
}

} // namespace

const std::array<TagoraVariant, 2> &TagoraVariant::allCases() {
  static const std::array<TagoraVariant, 2> cases{multilingual, english};
  return cases;
}

std::optional<TagoraVariant> TagoraVariant::fromRawValue(std::string_view text) {
  for (const VariantRow &row : kVariantRows)
    if (row.rawValue == text)
      return TagoraVariant(row.value);
  return std::nullopt;
}

std::string_view TagoraVariant::rawValue() const { return rowOf(value_).rawValue; }
std::string_view TagoraVariant::pathPrefix() const { return rowOf(value_).pathPrefix; }

std::string TagoraVariant::prefixed(std::string_view stem) const {
  return std::string(pathPrefix()).append(stem);
}

std::string TagoraVariant::tokenizer() const { return prefixed("tagora_tokenizer.bin"); }
std::string TagoraVariant::embedding() const { return prefixed("tagora_embedding.i8"); }
std::string TagoraVariant::embeddingMeta() const { return prefixed("tagora_embedding.json"); }
std::string TagoraVariant::config() const { return prefixed("tagora_config.json"); }
std::string TagoraVariant::taxonomy() const { return prefixed("taxonomy.json"); }
std::string TagoraVariant::tflite() const { return prefixed("tagora.tflite"); }
std::string TagoraVariant::coreML() const { return prefixed("tagora.mlmodelc"); }

std::vector<std::string> TagoraVariant::sidecars() const {
  return {tokenizer(), embedding(), embeddingMeta(), config(), taxonomy()};
}

// The TagoraModel constructor calls this and artifactFor(), so neither may use
// TagoraModel::shared(): that would re-enter a static still being initialised.
std::map<ModelPlatform, std::vector<std::string>> TagoraVariant::files() const {
  std::map<ModelPlatform, std::vector<std::string>> table;
  const std::vector<std::string> side = sidecars();
  for (ModelPlatform platform : kAllModelPlatforms) {
    // The added "/" marks a folder; artifactFor() names the same item without it. For english on
    // apple this entry is "en/tagora.mlmodelc/".
    std::vector<std::string> list{platform == ModelPlatform::apple ? coreML() + "/" : tflite()};
    list.insert(list.end(), side.begin(), side.end());
    table[platform] = std::move(list);
  }
  return table;
}

std::string TagoraVariant::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML() : tflite();
}

ModelDistribution TagoraVariant::distribution() const {
  return distribution(TagoraModel::shared().revision());
}

// Only the revision follows the argument; the repository and file lists are the same for any
// revision.
ModelDistribution TagoraVariant::distribution(const std::string &revision) const {
  return ModelDistribution{TagoraModel::shared().repo(), revision, files(), {}};
}

} // namespace vkl
