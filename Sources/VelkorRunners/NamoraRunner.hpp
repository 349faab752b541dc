#pragma once

#include "VelkorRunners/RegisteredRunner.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace vkl {

// `namora`: a title and a one-paragraph description for one text. It holds no model: each run
// finds the snapshot in the cache, makes a generator over it and releases it afterwards.
class NamoraRunner final : public RegisteredRunner<> {
public:
  static constexpr int maxTokens = 96;

  struct Document {
    std::string title;
    std::string description;
    bool operator==(const Document &) const = default;
  };

  // Describes a text with the generator made over a snapshot folder; the registry gives the
  // title model, tests a scripted one.
  using Describer =
      std::function<Document(const std::filesystem::path &snapshot, const std::string &text)>;

  NamoraRunner();
  explicit NamoraRunner(Describer describer);

  std::string id() const override { return "namora"; }
  // Whether the snapshot is complete in the default cache. Never downloads.
  bool isDownloaded() const override;
  // Fractions of the bytes the store reports, never above 1.
  void download(const RunnerProgress &progress) const override;
  // The store's, the generator's and the generation's errors pass through; the first-load
  // marker is written only after a description came back.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

private:
  Describer describer_;
};

void to_json(nlohmann::json &json, const NamoraRunner::Document &document);

} // namespace vkl
