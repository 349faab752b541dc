/*
 * Decides whether to announce a newer release, asking the network only when the cache file cannot
 * answer. notice reads and decodes the cache, falls back to a lookup whose result it writes back,
 * and then compares the version with the running one. The clock, lookup, update command and
 * opt-out come in through World as functions, so the same path runs against substitutes. Cache
 * failures do not surface: they lead to a fresh lookup or an unsaved result.
 */
#include "VelkorCLI/Catalog/UpdateCheck.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Catalog/Version.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vkl::catalog {
namespace {

// The cache file is a few dozen bytes; a larger one is not ours.
constexpr std::uintmax_t kMaxCacheBytes = 64 * 1024;

// The size is checked before reading to bound the memory used. A missing, oversized or unreadable
// file gives none, which notice treats as having no cache.
std::optional<std::string> readSmallFile(const std::string &path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxCacheBytes)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return text;
}

} // namespace

UpdateCheck::World UpdateCheck::World::system() {
  World world;
  world.now = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The system clock counts from 1970, so the offset moves zero to 2001: Unix time 978,393,600
    // becomes 86,400.
    return std::chrono::duration<double>(since).count() - referenceEpoch;
  };
  world.latest = [] { return Release::latest(); };
  world.updateCommand = [] { return Release::installSource().updateCommand(); };
  world.cacheFile = UpdateCheck::cacheFile();
  world.optedOut = [] { return std::getenv("VELKOR_NO_UPDATE_CHECK") != nullptr; };
  return world;
}

std::string UpdateCheck::cacheFile() {
  return userCachesFolder(CachesFallback::temporaryFolder) + "/velkor/latest-release.json";
}

std::optional<std::string> UpdateCheck::notice(bool interactive) {
  // Returns before World::system() runs, so not even the cache path is worked out.
  if (!interactive)
    return std::nullopt;
  return notice(interactive, World::system());
}

std::optional<std::string> UpdateCheck::notice(bool interactive, const World &world) {
  try {
    if (!interactive || world.optedOut())
      return std::nullopt;
    std::optional<std::string> latest;
    std::optional<Cached> cached;
    if (auto text = readSmallFile(world.cacheFile))
      cached = decode(*text);
    const double now = world.now();
    // A check made at 1,000 still counts at 87,400, exactly 86,400 seconds later, but not beyond.
    // A fresh entry without a version counts too, so a failed lookup is not repeated at every
    // start.
    if (cached && now - cached->checkedAt <= freshness) {
      latest = cached->latest;
    } else {
      latest = world.latest();
      write(world.cacheFile, Cached{latest, now});
    }
    // A version that could drive the terminal (a cache written before lookups refused one) is
    // no version.
    if (latest && isPrintableText(*latest) && Version::isNewer(*latest, Version::current()))
      return *latest + " is out: " + world.updateCommand();
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string UpdateCheck::encode(const Cached &cached) {
  nlohmann::json document = nlohmann::json::object();
  document["checkedAt"] = cached.checkedAt;
  if (cached.latest)
    document["latest"] = *cached.latest;
  return document.dump();
}

std::optional<UpdateCheck::Cached> UpdateCheck::decode(std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse yields a discarded value, which is not an object either, so one test
  // covers both.
  if (!document.is_object())
    return std::nullopt;
  const auto checkedAt = document.find("checkedAt");
  if (checkedAt == document.end() || !checkedAt->is_number())
    return std::nullopt;
  Cached cached;
  cached.checkedAt = checkedAt->get<double>();
  // A missing "latest" is a valid record of a lookup that found nothing, whereas a null or a
  // number rejects the whole cache.
  if (const auto latest = document.find("latest"); latest != document.end()) {
    if (!latest->is_string())
      return std::nullopt;
    cached.latest = latest->get<std::string>();
  }
  return cached;
}

bool UpdateCheck::write(const std::string &path, const Cached &cached) {
  try {
    const std::filesystem::path target(path);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    const std::string folder = target.parent_path().string();
    // The temporary file sits in the target's own folder because a rename replaces a file in one
    // step only within one file system.
    TemporaryFile temporary(
        [&] { return folder + "/" + randomFileName(".latest-release-", ".json"); });
    const std::string text = encode(cached);
    temporary.write({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
    // Closed before the rename, since a write error may only show at close and must not replace a
    // good cache.
    if (temporary.close() != 0)
      return false;
    // Our own cache file: the newest complete write replaces it.
    if (std::rename(temporary.path().c_str(), path.c_str()) != 0)
      return false;
    temporary.keep();
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace vkl::catalog
