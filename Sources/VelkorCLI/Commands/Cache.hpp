#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// Facts about the shared model cache. No instances.
struct CacheLocation {
  // The model store's default cache root joined with "velkor-models", worked out afresh.
  static std::string folder();
  // The ids of the registry's runners whose model is in the cache, sorted.
  static std::vector<std::string> downloaded(const RunnerRegistry &registry = Runners::shared());
  // The sizes of every entry below the folder, read without following links (folders counted,
  // the folder itself not); 0 when it cannot be walked.
  static std::int64_t sizeBytes();
  static std::int64_t sizeBytes(const std::string &folder);
  // Whole decimal units without a space: "999B", "1KB", "734MB", "2GB".
  static std::string human(std::int64_t bytes);
};

// `velkor cache [--path] [--clean [--force]]`.
struct Cache {
  struct Report {
    std::string path;
    std::int64_t sizeBytes = 0;
    std::string size;
    std::vector<std::string> downloaded;
    bool operator==(const Report &) const = default;
  };
  // Deletes a folder and everything in it without following links; throws on failure.
  using Remover = std::function<void(const std::string &)>;

  bool path = false;
  bool clean = false;
  bool force = false;
  GlobalOptions options;

  static Cache from(const ParsedArguments &arguments);
  // A failed deletion throws RunError with the system's message.
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  void run(const RunnerRegistry &registry, const Remover &remove) const;
  static void removeFolder(const std::string &folder);
};

void to_json(nlohmann::json &json, const Cache::Report &report);

} // namespace vkl
