#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// What the rest of the system needs to know about the redaction model's files without running
// it. The members follow the catalog-declaration order: id, product, revision, sdkVersion,
// summary, files, runtimeFiles (none), osFloor, artifact(for:).
struct BlottiModel {
  // The platforms that key `files`, in the model store's order.
  enum class Platform { apple, android, linux, windows, web };

  struct OSFloor {
    int iOS;
    int macOS;
    int tvOS;
    int visionOS;
    int watchOS;
    friend bool operator==(const OSFloor &, const OSFloor &) = default;
  };

  static constexpr std::string_view id = "blotti";
  static constexpr std::string_view product = "Blotti";
  static constexpr std::string_view revision = "v0.4.0";
  static constexpr std::string_view sdkVersion = "4.1.0";
  static constexpr std::string_view summary = "Multilingual on-device PII detection and redaction.";
  static constexpr std::string_view tokenizer = "blotti_tokenizer.bin";
  static constexpr std::string_view labels = "labels.json";
  static constexpr std::string_view tflite = "blotti.tflite";
  static constexpr std::string_view coreML = "blotti.mlmodelc";
  static constexpr OSFloor osFloor{16, 13, 16, 1, 9};

  // "velkor-labs/" followed by the id.
  static std::string repo();

  // `tokenizer`, then `labels`.
  static const std::vector<std::string> &sidecars();

  // The files of a platform in fetch order; the compiled Core ML model is a folder, so its entry
  // ends in "/". Built once; thread-safe.
  static const std::vector<std::string> &files(Platform platform);

  // The model artifact of a platform: "blotti.mlmodelc" for apple, "blotti.tflite" otherwise.
  static std::string_view artifact(Platform platform);
};

} // namespace vkl
