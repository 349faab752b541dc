#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vkl::catalog {

// The daily update notice of the home screen, backed by a small cache file so that the code
// host is asked at most about once a day. No instances.
struct UpdateCheck {
  // The cache file's content.
  struct Cached {
    // The version the last lookup found; none when it found nothing.
    std::optional<std::string> latest;
    // When that lookup was made, in seconds since 2001-01-01 00:00:00 UTC.
    double checkedAt = 0;
    bool operator==(const Cached &) const = default;
  };

  // What the notice reads of the world; tests replace each part.
  struct World {
    // Now, in seconds since 2001-01-01 00:00:00 UTC.
    std::function<double()> now;
    // The latest release's version, or none (Release::latest).
    std::function<std::optional<std::string>()> latest;
    // The update command of this copy (Release::installSource().updateCommand()).
    std::function<std::string()> updateCommand;
    std::string cacheFile;
    // Whether VELKOR_NO_UPDATE_CHECK is present, even empty.
    std::function<bool()> optedOut;

    static World system();
  };

  static constexpr double freshness = 86'400;
  // Unix time of 2001-01-01 00:00:00 UTC.
  static constexpr double referenceEpoch = 978'307'200;

  // "velkor/latest-release.json" in the user's Caches folder (else the temporary folder).
  static std::string cacheFile();

  // "<latest> is out: <update command>" when a newer release exists, else none. Nothing is read
  // or sent when `interactive` is false or VELKOR_NO_UPDATE_CHECK is present. A cache younger
  // than a day (or dated in the future) answers without a request; otherwise one lookup is made
  // and the cache rewritten, also after a failed lookup. Never throws.
  static std::optional<std::string> notice(bool interactive);
  static std::optional<std::string> notice(bool interactive, const World &world);

  // The compact JSON of the file: {"checkedAt":…,"latest":"…"} with `latest` left out when none.
  static std::string encode(const Cached &cached);
  // Exactly that form: `checkedAt` present and a number, `latest` a string when present. Other
  // keys are ignored. None for anything else.
  static std::optional<Cached> decode(std::string_view text);
  // Writes through a temporary file beside it and a rename, making missing folders first.
  // Returns false when it could not (the notice ignores that).
  static bool write(const std::string &path, const Cached &cached);
};

} // namespace vkl::catalog
