#pragma once

#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vkl {

class ParsedArguments;

// `velkor update [--check]`: brings a copy put in place by the install script to the latest
// release, names the command that updates any other copy, or only reports.
struct Update {
  struct Report {
    std::string current;
    std::optional<std::string> latest;
    bool updateAvailable = false;
    std::string installedVia;
    std::string updateCommand;
    bool operator==(const Report &) const = default;
  };

  bool check = false;
  GlobalOptions global;

  static Update from(const ParsedArguments &arguments);
  void run() const;

  // Downloads the install script of the release tagged `tag` and its published SHA-256 over
  // HTTPS into a private folder, compares them and only then runs the script with /bin/sh, its
  // one argument the verified file, VELKOR_BIN set to `binDir` and our stdio. Throws RunError
  // for a failed download, a missing or malformed checksum, a mismatch or a non-zero exit; the
  // folder is removed on every path.
  static void runInstaller(const std::string &binDir, const std::string &tag);
};

void to_json(nlohmann::json &json, const Update::Report &report);

} // namespace vkl
