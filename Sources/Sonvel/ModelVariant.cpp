/*
 * Maps each enhancement variant to its text and derives its file names by adding a runtime's
 * extension. One row table serves both directions, variant to text and text to variant, as well as
 * the guess from a path. The file tables are filled on first use and handed out by reference;
 * `distributionOf` joins them with the repository and a revision.
 */
#include "Sonvel/ModelVariant.hpp"

#include <iterator>

namespace vkl::sonvel {
namespace {

struct VariantRow {
  ModelVariant variant;
  std::string_view rawValue;
};

constexpr VariantRow kVariantRows[] = {
    {ModelVariant::sonvelStudio, "sonvel-studio"},
    {ModelVariant::sonvelNatural, "sonvel-natural"},
};
static_assert(std::size(kVariantRows) == kAllModelVariants.size(), "every variant needs its text");

std::string raw(ModelVariant variant) { return std::string(textValue(variant)); }

// Remembers the last non-empty piece, so trailing slashes do not matter:
// "a/sonvel-studio.mlmodelc/" gives "sonvel-studio.mlmodelc", while "//" comes back whole. The
// result is a view into `path` and is valid only as long as its characters.
std::string_view lastPiece(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // The final piece has no slash after it; ending it at the size moves `start` past the end and
    // stops the loop.
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      last = path.substr(start, end - start);
    start = end + 1;
  }
  return last.empty() ? path : last;
}

} // namespace

std::string_view textValue(ModelVariant variant) {
  for (const auto &row : kVariantRows) {
    if (row.variant == variant)
      return row.rawValue;
  }
  return {};
}

std::optional<ModelVariant> modelVariantFromText(std::string_view text) {
  for (const auto &row : kVariantRows) {
    if (row.rawValue == text)
      return row.variant;
  }
  return std::nullopt;
}

std::string coreMLFile(ModelVariant variant) { return raw(variant) + ".mlmodelc"; }
std::string tfliteFile(ModelVariant variant) { return raw(variant) + ".tflite"; }
std::string coreAIFile(ModelVariant variant) { return raw(variant) + ".aimodel"; }

std::string artifactFor(ModelVariant variant, ModelPlatform platform) {
  return platform == ModelPlatform::apple ? coreMLFile(variant) : tfliteFile(variant);
}

std::string artifactFor(ModelVariant variant, ModelRuntime runtime) {
  switch (runtime) {
  case ModelRuntime::coreML:
    return coreMLFile(variant);
  case ModelRuntime::coreAI:
    return coreAIFile(variant);
  case ModelRuntime::liteRT:
    return tfliteFile(variant);
  }
  // Reached only by a value that none of the cases names.
  return coreMLFile(variant);
}

const std::map<ModelPlatform, std::vector<std::string>> &filesOf(ModelVariant variant) {
  using Table = std::map<ModelPlatform, std::vector<std::string>>;
  // The first call fills the tables of both variants, and concurrent first calls wait for it.
  // Afterwards they are only read, so the returned references stay valid.
  static const std::array<Table, kAllModelVariants.size()> tables = [] {
    std::array<Table, kAllModelVariants.size()> built;
    for (size_t v = 0; v < kAllModelVariants.size(); ++v) {
      for (ModelPlatform platform : kAllModelPlatforms) {
        // Hides the function's parameter on purpose of scope: the tables outlive this call and
        // must not depend on its argument.
        const ModelVariant variant = kAllModelVariants[v];
        built[v][platform] = {platform == ModelPlatform::apple ? coreMLFile(variant) + "/"
                                                               : tfliteFile(variant)};
      }
    }
    return built;
  }();
  // The enum value is the index, which holds because `kAllModelVariants` lists the variants in the
  // order they are declared. Another order would return the wrong variant's files.
  return tables[static_cast<size_t>(variant)];
}

const std::map<ModelRuntime, std::vector<std::string>> &runtimeFilesOf(ModelVariant variant) {
  using Table = std::map<ModelRuntime, std::vector<std::string>>;
  static const std::array<Table, kAllModelVariants.size()> tables = [] {
    std::array<Table, kAllModelVariants.size()> built;
    // Only coreAI gets an entry, so a lookup of another runtime in this map finds nothing.
    for (size_t v = 0; v < kAllModelVariants.size(); ++v)
      built[v][ModelRuntime::coreAI] = {coreAIFile(kAllModelVariants[v]) + "/"};
    return built;
  }();
  return tables[static_cast<size_t>(variant)];
}

ModelDistribution distributionOf(ModelVariant variant, const std::string &revision) {
  return ModelDistribution{kModelRepo, revision, filesOf(variant), runtimeFilesOf(variant)};
}

// Tests for a prefix, so any extension will do: "x/sonvel-natural.tflite" gives sonvelNatural.
// Only the last piece counts, so "sonvel-studio/model.bin" gives none. Should one raw value ever
// start another, the longer must come first in the table.
std::optional<ModelVariant> inferredModelVariant(std::string_view path) {
  const std::string_view piece = lastPiece(path);
  for (const auto &row : kVariantRows) {
    if (piece.starts_with(row.rawValue))
      return row.variant;
  }
  return std::nullopt;
}

} // namespace vkl::sonvel
