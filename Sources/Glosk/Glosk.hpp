#pragma once

#include "Glosk/Metadata.hpp"
#include "Glosk/Router.hpp"
#include "Glosk/Weights.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

enum class Reliability { confident, likely, tentative, empty };

// "confident", "likely", "tentative", "empty".
std::string_view textValue(Reliability reliability);

// The answer to which language a text is in.
struct Detection {
  std::string normalized;
  std::vector<Prediction> candidates; // most probable first
  Reliability reliability = Reliability::empty;
  Route route;
  bool isTooCloseToCall = false;

  // The first candidate's language, or none.
  std::optional<std::string> language() const;
  bool operator==(const Detection &) const = default;
};

// The text-language model: one loaded model, immutable; any number of threads may detect
// with one object at once.
struct Glosk {
  // The folder that holds the resources beside the program.
  static constexpr const char *bundleName = "Velkor_Glosk.bundle";

  Weights weights;
  Metadata metadata;
  // Which labels, in label order, are among the metadata's Latin labels: made at load so that
  // detection does not look each one up again; empty when the model was put together otherwise.
  std::vector<bool> latinAllowed;

  // Loads the model from "Velkor_Glosk.bundle" in the folder of the running executable's real
  // path. The folder is looked up once per process; a failed lookup is not remembered.
  // Throws GloskError::bundledModelMissing when the bundle or one of its two files is missing,
  // std::system_error when a file cannot be read or the metadata is not UTF-8, and the
  // GloskError of `fromMemory`.
  static Glosk fromBundle();
  // Reads the metadata file, then the weight file. Throws as `fromBundle` (a missing file is a
  // std::system_error here).
  static Glosk fromFiles(const std::filesystem::path &weightsPath,
                         const std::filesystem::path &metadataPath);
  // "glosk_int8.bin" and "glosk_meta.json" of one folder.
  static Glosk fromDirectory(const std::filesystem::path &directory);
  // Metadata::fromJSON, then Weights::fromBytes. Throws their GloskError.
  static Glosk fromMemory(std::string_view metadataJSON, std::span<const std::uint8_t> weightBytes);

  // Normalises, routes, and where the script leaves a choice ranks the allowed languages.
  // With topK 1 two languages are ranked so the margin is known; topK <= 0 gives no
  // candidates (outside the callers' contract, which pass 1 or more). Never throws.
  Detection detect(std::string_view text, std::int64_t topK) const;
};

// The folder holding the running executable (the real path of /proc/self/exe). Throws
// std::system_error when it cannot be read.
std::filesystem::path executableFolder();

} // namespace vkl::glosk
