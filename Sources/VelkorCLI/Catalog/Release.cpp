/*
 * Asks the code host for its latest release and works out, from the path of the running
 * executable, which command would update this copy. lookUp makes the request and turns failures
 * into a problem text, while latestPublished and latest only narrow its result. One installSource
 * overload finds the facts and the other applies the rules to them, so the rules can be run on a
 * chosen path. The host addresses pass through hosts(), whose test override is the shared mutable
 * state here and is guarded by a mutex.
 */
#include "VelkorCLI/Catalog/Release.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Catalog/HttpsRequest.hpp"
#include "VelkorCLI/Catalog/Version.hpp"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#ifndef VKL_BUILD_FOLDER
#define VKL_BUILD_FOLDER ""
#endif

namespace vkl::catalog {
namespace {

constexpr const char *kPublicApiBase = "https://api.github.com";
constexpr const char *kPublicDownloadBase = "https://github.com";
// The lookup's answer is a small document; anything near this is not one.
constexpr std::size_t kMaxLookupBytes = 4u * 1024 * 1024;

std::mutex testHostsLock;
std::optional<Release::Hosts> testHosts; // guarded by testHostsLock

std::string trimV(std::string_view text) {
  while (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == 'v')
    text.remove_suffix(1);
  return std::string(text);
}

// On Linux "/proc/self/exe" links to the running program, and canonical follows links to the end.
// A link in a bin folder therefore gives the real location, such as one below "/Cellar/", which
// the path rules need to see.
std::optional<std::string> resolvedExecutable() {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical("/proc/self/exe", error);
  if (error || resolved.empty())
    return std::nullopt;
  return resolved.string();
}

// A HOME that is unset or empty falls through to the password database. getpwuid returns storage
// that a later call may overwrite, so the folder is copied into a string at once.
std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "";
}

bool contains(const std::string &text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

bool isInside(const std::string &path, const std::string &folder) {
  if (folder.empty())
    return false;
  std::error_code error;
  // The executable path has its links resolved, so the folder must be resolved too before their
  // texts can be compared. weakly_canonical also accepts a folder whose last parts do not exist.
  std::string base = std::filesystem::weakly_canonical(folder, error).string();
  if (error || base.empty())
    base = folder;
  // The closing slash makes the match end at a folder boundary: "/src/build" becomes
  // "/src/build/", which "/src/build-old/velkor" does not start with.
  if (base.back() != '/')
    base += '/';
  return path.compare(0, base.size(), base) == 0;
}

} // namespace

std::string Release::Source::updateCommand() const {
  switch (kind) {
  case Kind::homebrew:
    return "brew upgrade velkor";
  case Kind::mise:
    return "mise upgrade ubi:Velkor-Labs/velkor-cli";
  case Kind::sourceBuild:
    return "git pull && Tools/install";
  case Kind::script:
    return "velkor update";
  }
  return "velkor update";
}

std::string Release::Source::words() const {
  switch (kind) {
  case Kind::homebrew:
    return "homebrew";
  case Kind::mise:
    return "mise";
  case Kind::sourceBuild:
    return "a source build";
  case Kind::script:
    return "install script";
  }
  return "install script";
}

Release::Lookup Release::lookUp() {
  Lookup lookup;
  // Declared outside the try block so that the last handler can still name the address.
  std::string url;
  try {
    const Hosts where = hosts();
    url = where.apiBase + latestPath();
    HttpsOptions options;
    options.userAgent = "velkor-cli/" + Version::current();
    options.certificateFile = where.certificateFile;
    options.timeout = lookupTimeout;
    options.maxBodyBytes = kMaxLookupBytes;
    HttpsAnswer answer;
    // An oversized body still means that the host answered. Left to the outer handler, it would be
    // reported with `answered` still false.
    try {
      answer = httpsGet(url, options);
    } catch (const HttpsAnswerTooLarge &failure) {
      lookup.answered = true;
      lookup.problem = failure.what();
      return lookup;
    }
    lookup.answered = true;
    // The status only goes into the text. A 404 whose body is a JSON object without the tag ends
    // as "answered HTTP 404 without a "tag_name"".
    const std::string answered = url + " answered HTTP " + std::to_string(answer.status);
    // With exceptions turned off, a body that does not parse comes back as a discarded value,
    // which is tested next.
    const nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, false);
    if (document.is_discarded()) {
      lookup.problem = answered + " with a body that is not JSON";
      return lookup;
    }
    if (!document.is_object()) {
      lookup.problem = answered + " with JSON that is not an object";
      return lookup;
    }
    const auto tag = document.find("tag_name");
    if (tag == document.end()) {
      lookup.problem = answered + " without a \"tag_name\"";
      return lookup;
    }
    if (!tag->is_string()) {
      lookup.problem = answered + " with a \"tag_name\" that is not a string";
      return lookup;
    }
    // The tag is shown on the terminal: one that could drive it is no release name.
    if (!isPrintableText(tag->get<std::string>())) {
      lookup.problem = answered + " with a \"tag_name\" holding control characters";
      return lookup;
    }
    Published published;
    published.tag = tag->get<std::string>();
    published.version = trimV(published.tag);
    // Set only after every check has passed, so a lookup holds either a release or a problem, not
    // both.
    lookup.published = std::move(published);
    return lookup;
  } catch (const std::exception &failure) {
    lookup.problem = failure.what();
    return lookup;
  } catch (...) {
    lookup.problem = url + ": the lookup failed";
    return lookup;
  }
}

std::optional<Release::Published> Release::latestPublished() { return lookUp().published; }

std::optional<std::string> Release::latest() {
  if (auto published = latestPublished())
    return published->version;
  return std::nullopt;
}

Release::Source Release::installSource() {
  try {
    return installSource(resolvedExecutable(), VKL_BUILD_FOLDER);
  } catch (...) {
    // The same answer as for an executable path that could not be resolved.
    return Source{Source::Kind::sourceBuild, {}};
  }
}

Release::Source Release::installSource(const std::optional<std::string> &resolved,
                                       const std::string &buildFolder) {
  using Kind = Source::Kind;
  if (!resolved)
    return {Kind::sourceBuild, {}};
  const std::string &path = *resolved;
  // The first matching rule wins, so the order matters: a package manager's copy is recognised
  // before the build folder and VELKOR_BIN are considered.
  if (contains(path, "/Cellar/") || contains(path, "/homebrew/") || contains(path, "/linuxbrew/"))
    return {Kind::homebrew, {}};
  if (contains(path, "/mise/"))
    return {Kind::mise, {}};
  // "/.build/" is where a Swift checkout builds; this project's own build folder counts too.
  if (contains(path, "/.build/") || isInside(path, buildFolder))
    return {Kind::sourceBuild, {}};
  if (const char *bin = std::getenv("VELKOR_BIN"))
    return {Kind::script, bin};
  // With VELKOR_BIN unset and HOME at "/home/me", the folder is "/home/me/.local/bin".
  return {Kind::script, (std::filesystem::path(homeFolder()) / ".local/bin").string()};
}

std::string Release::latestPath() {
  return std::string("/repos/") + repository + "/releases/latest";
}

std::string Release::installerPath(const std::string &tag) {
  return std::string("/") + repository + "/releases/download/" + tag + "/install.sh";
}

std::string Release::checksumPath(const std::string &tag) {
  return installerPath(tag) + ".sha256";
}

// Returns a copy made under the lock, so a lookup keeps a matching address and certificate file
// even if the override changes meanwhile.
Release::Hosts Release::hosts() {
  std::lock_guard guard(testHostsLock);
  if (testHosts)
    return *testHosts;
  return Hosts{kPublicApiBase, kPublicDownloadBase, {}};
}

void Release::setTestHosts(std::optional<Hosts> hosts) {
  std::lock_guard guard(testHostsLock);
  testHosts = std::move(hosts);
}

} // namespace vkl::catalog
