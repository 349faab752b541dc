#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vkl::catalog {

// Facts about published releases: the latest one on the code host, and how this copy of the
// program was installed. No instances.
struct Release {
  // How this copy was installed.
  struct Source {
    enum class Kind { homebrew, mise, sourceBuild, script };
    Kind kind = Kind::sourceBuild;
    // The folder the install script puts the program in; only for `script`.
    std::string binDir;

    // The shell command that updates a copy installed this way.
    std::string updateCommand() const;
    // The source in words: "homebrew", "mise", "a source build", "install script".
    std::string words() const;
    bool operator==(const Source &) const = default;
  };

  // The latest release as the code host names it.
  struct Published {
    // The tag as the code host reports it, such as "v0.6.0".
    std::string tag;
    // The tag with every "v" trimmed from both ends, such as "0.6.0".
    std::string version;
  };

  // What one lookup found: the latest release, or why there is none.
  struct Lookup {
    std::optional<Published> published;
    // Whether the code host answered at all; false after no connection or a time-out.
    bool answered = false;
    // Why there is no release, naming the URL; empty when there is one.
    std::string problem;
  };

  // Where releases are looked up and downloaded from. The programs use the public code host;
  // only tests move it (to a loopback server whose certificate they trust).
  struct Hosts {
    // The code host's REST API, such as "https://api.github.com".
    std::string apiBase;
    // The code host's download service, such as "https://github.com".
    std::string downloadBase;
    // A certificate bundle to trust instead of the system's; empty for the system's.
    std::string certificateFile;
  };

  static constexpr std::chrono::seconds lookupTimeout{3};
  static constexpr const char *repository = "Velkor-Labs/velkor-cli";

  // The version of the latest release, or none on any failure (transport, time-out, a body that
  // is not an object with a string "tag_name", a tag holding control characters or invalid
  // UTF-8, which no terminal may be shown; the HTTP status is not examined). Never throws.
  static std::optional<std::string> latest();
  // The same lookup, keeping the tag as reported.
  static std::optional<Published> latestPublished();
  // The same lookup, saying why it found nothing. Never throws.
  static Lookup lookUp();

  // Worked out afresh on each call from the real path of the running executable and
  // VELKOR_BIN. Never throws.
  static Source installSource();
  // The rules on a resolved executable path (none when it could not be found); `buildFolder` is
  // this project's build folder, whose copies count as source builds.
  static Source installSource(const std::optional<std::string> &resolvedExecutable,
                              const std::string &buildFolder);

  // "/repos/Velkor-Labs/velkor-cli/releases/latest".
  static std::string latestPath();
  // The release's install script and the file holding its SHA-256, under the download service:
  // "/Velkor-Labs/velkor-cli/releases/download/<tag>/install.sh" and "….sh.sha256".
  static std::string installerPath(const std::string &tag);
  static std::string checksumPath(const std::string &tag);

  static Hosts hosts();
  // For tests only: makes `hosts` the code host of this process (none restores the public one).
  // Nothing in the released program calls it.
  static void setTestHosts(std::optional<Hosts> hosts);
};

} // namespace vkl::catalog
