#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// `velkor doctor`: the versions and the release check, the machine and its runtimes, the models
// that run here and are cached, the cache and the catalog. Read-only; never fails.
struct Doctor {
  struct Report {
    std::string os;
    std::string arch;
    bool coreml = true;
    bool mlx = true;
    bool litert = false;
    bool ffmpeg = false;
    // Whether the default caption typeface ships beside this program.
    bool captionFont = false;
    std::string cachePath;
    std::int64_t cacheBytes = 0;
    std::vector<std::string> downloaded;
    std::vector<std::string> runnable;
    std::string version;
    std::string coreVersion;
    std::optional<std::string> latest;
    bool updateAvailable = false;
    std::string updateCommand;
    std::int64_t models = 0;
    std::int64_t shipping = 0;
    bool operator==(const Report &) const = default;
  };

  GlobalOptions options;

  // The machine's name as uname reports it: "x86_64", "aarch64".
  static std::string architecture();
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

void to_json(nlohmann::json &json, const Doctor::Report &report);

} // namespace vkl
