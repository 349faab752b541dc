/*
 * Reports whether a newer release is out and, for a copy put in place by the install script, can
 * install it. Update::run looks up the install source and the latest release, then either emits
 * one JSON report and stops, or prints lines and may go on to runInstaller. That is a straight
 * sequence: check the tag, make a private folder, download the script, fetch its digest, hash the
 * saved file, compare, run. A failing step throws RunError, so the script starts only after the
 * steps before it have passed, and unwinding removes the folder.
 */
#include "VelkorCLI/Commands/Update.hpp"

#include "ModelStore/SHA256.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "PlatformSupport/UniqueFd.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/HttpsRequest.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Catalog/Version.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

extern char **environ;

namespace vkl {
namespace {

using catalog::HttpsFailure;
using catalog::HttpsOptions;
using catalog::Release;
using catalog::Version;

// A release script is a few kilobytes; its checksum file one line.
constexpr std::size_t kMaxInstallerBytes = 16u * 1024 * 1024;
constexpr std::size_t kMaxChecksumBytes = 4096;

// A private folder (mode 0700) removed with everything in it when the object goes, or by a
// signal that ends the process first.
class PrivateFolder {
public:
  // If this throws, no PrivateFolder exists, so the destructor does not run and nothing is removed
  // under an unset path.
  PrivateFolder() {
    std::string pattern = temporaryFolder() + "/velkor-update-XXXXXX";
    try {
      listed_ = makePrivateFolder(pattern);
    } catch (const TemporaryFileError &error) {
      throw RunError("could not make a folder for the installer: " + error.code().message());
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing it. An exception
    // leaving this destructor would end the process, perhaps while a RunError is already on its
    // way to the caller.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would name the same folder, and the first of the two to go would delete it under the
  // other.
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
  // Members are destroyed after the destructor's body, so the folder stays listed for removal on a
  // signal until remove_all has returned.
  RemovedOnSignal listed_;
};

// A tag becomes part of a download path, so it may only hold the characters tags are made of.
bool isSafeTag(const std::string &tag) {
  // "." and ".." would pass the character test below, so they are refused by name.
  if (tag.empty() || tag == "." || tag == ".." || tag.size() > 128)
    return false;
  // A slash is refused, which keeps the tag a single path component: "v1.2.0+b1" passes, "v1/../x"
  // stops at its first slash. The loop variable is unsigned because std::isalnum is undefined for
  // negative values.
  for (const unsigned char c : tag)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '+')
      return false;
  return true;
}

HttpsOptions downloadOptions(std::size_t limit) {
  HttpsOptions options;
  options.userAgent = "velkor-cli/" + Version::current();
  options.certificateFile = Release::hosts().certificateFile;
  options.maxBodyBytes = limit;
  return options;
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

// The first word of a checksum file ("<hex>" or "<hex>  install.sh"), when it is 64 hex digits.
std::optional<std::string> publishedDigest(const std::string &text) {
  // Leading white space is skipped and the word ends at the next white space, so a file name after
  // the digest is ignored. An empty body gives an empty word, which the length test turns into
  // nullopt.
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
    ++start;
  std::size_t end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
    ++end;
  std::string word = text.substr(start, end - start);
  if (word.size() != 64)
    return std::nullopt;
  for (char &c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    // runInstaller compares digests as plain strings, so upper-case digits are folded here:
    // "A1B2…" and "a1b2…" give the same text.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

// Hashes what is on disk rather than the bytes as they arrived, so the digest covers the very file
// that runScript is given.
std::string fileDigest(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    throw RunError("could not read the downloaded installer " + path + ": " +
                   std::string(std::strerror(errno)));
  SHA256 digest;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw RunError("could not read the downloaded installer " + path + ": " +
                     std::string(std::strerror(errno)));
    if (n == 0)
      break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return SHA256::hex(digest.finalize());
}

void downloadInstaller(const std::string &url, const std::string &path) {
  // O_EXCL makes an existing file at this path an error instead of writing into it. Mode 0600 has
  // no execute bit and needs none, since /bin/sh reads the script as its argument.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid())
    throw RunError("could not save the installer to " + path + ": " +
                   std::string(std::strerror(errno)));
  long status = 0;
  try {
    status = catalog::httpsDownload(url, fd.get(), downloadOptions(kMaxInstallerBytes));
  } catch (const HttpsFailure &failure) {
    throw RunError("could not download the installer: " + std::string(failure.what()));
  }
  if (!isSuccess(status))
    throw RunError("could not download the installer: " + url + " answered HTTP " +
                   std::to_string(status) + ".");
  // Closing can report a write error that had not shown before, so its result is checked before
  // the file is hashed.
  if (fd.close() != 0)
    throw RunError("could not save the installer to " + path + ": " +
                   std::string(std::strerror(errno)));
}

std::string downloadChecksum(const std::string &url) {
  catalog::HttpsAnswer answer;
  try {
    answer = catalog::httpsGet(url, downloadOptions(kMaxChecksumBytes));
  } catch (const HttpsFailure &failure) {
    throw RunError("could not download the installer's checksum: " + std::string(failure.what()));
  }
  if (!isSuccess(answer.status))
    throw RunError("could not download the installer's checksum: " + url + " answered HTTP " +
                   std::to_string(answer.status) + ".");
  auto digest = publishedDigest(answer.body);
  if (!digest)
    throw RunError("the release publishes no valid checksum for its installer at " + url +
                   "; nothing was run.");
  return *digest;
}

// Our environment with VELKOR_BIN set to `binDir`, added or replaced.
std::vector<std::string> installerEnvironment(const std::string &binDir) {
  // The compared prefix is 11 characters long and includes the "=", so a variable such as
  // VELKOR_BINARY is kept. Dropping each old entry first leaves exactly one VELKOR_BIN.
  std::vector<std::string> entries;
  for (char **entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "VELKOR_BIN=", 11) != 0)
      entries.emplace_back(*entry);
  entries.push_back("VELKOR_BIN=" + binDir);
  return entries;
}

void runScript(const std::string &script, const std::string &binDir) {
  // envp holds pointers into these strings, so the vector must be complete before they are taken
  // and must live until the spawn has returned.
  std::vector<std::string> environment = installerEnvironment(binDir);
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh";
  std::string argument = script;
  std::array<char *, 3> argv{shell.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const ChildSignals signals;
  const int spawned =
      posix_spawn(&pid, shell.c_str(), nullptr, signals.attributes(), argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (spawned != 0)
    throw RunError(std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw RunError(std::strerror(errno));
  }
  // A script stopped by a signal reports it the way shells do, as 128 + the signal.
  const int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  // A script that exits with 3 gives 3, and one ended by SIGTERM, signal 15, gives 143. Both
  // become a RunError.
  if (code != 0)
    throw RunError("the installer exited with status " + std::to_string(code) + ".");
}

} // namespace

Update Update::from(const ParsedArguments &arguments) {
  return Update{arguments.flag("check"), GlobalOptions::from(arguments)};
}

void Update::run() const {
  const Output out(global);
  const Palette palette = Palette::resolve(global.noColor, global.json);
  const Release::Source source = Release::installSource();
  const Release::Lookup lookup = Release::lookUp();
  const std::optional<Release::Published> &latest = lookup.published;
  const std::string current = Version::current();
  // Testing latest first guards the dereference; with no release found, available is false.
  const bool available = latest && Version::isNewer(latest->version, current);

  // This branch returns before any install, so under JSON the command only reports, with or
  // without --check.
  if (global.json) {
    Report report;
    report.current = current;
    if (latest)
      report.latest = latest->version;
    report.updateAvailable = available;
    report.installedVia = source.words();
    report.updateCommand = source.updateCommand();
    out.emit(report);
    return;
  }

  const auto label = [&](const char *text) { return palette.paint(palette.dim(), text) + "  "; };
  out.line(label("current") + current);
  if (!latest) {
    // A host that answered with something other than a release says what it answered.
    out.line(lookup.answered
                 ? "Could not check for a newer release: " + terminalText(lookup.problem) + "."
                 : "Could not reach GitHub to check for a newer release.");
    return;
  }
  out.line(label("latest ") + latest->version);
  if (!available) {
    out.line(palette.paint(Color::sage, "Up to date."));
  } else if (check) {
    out.line(latest->version + " is out. Run " + palette.bold(source.updateCommand()) + ".");
  } else if (source.kind == Release::Source::Kind::script) {
    out.line("Installing " + latest->version + " into " + source.binDir + ".");
    // The tag is passed rather than the version, because the download paths are built from the
    // tag.
    runInstaller(source.binDir, latest->tag);
  } else {
    out.line("This copy is managed by " + source.words() + ". Run " +
             palette.bold(source.updateCommand()) + ".");
  }
}

void Update::runInstaller(const std::string &binDir, const std::string &tag) {
  // Checked before anything touches the disk or the network, since the tag goes into both URLs
  // below.
  if (!isSafeTag(tag))
    throw RunError("the latest release's tag \"" + tag + "\" names no download.");
  const Release::Hosts hosts = Release::hosts();
  // Declared ahead of the downloads so that a throw from any later step removes the folder.
  // runScript waits for the shell to end, so the folder also outlasts the script's run.
  const PrivateFolder folder;
  const std::string script = folder.path() + "/install.sh";
  downloadInstaller(hosts.downloadBase + Release::installerPath(tag), script);
  const std::string published = downloadChecksum(hosts.downloadBase + Release::checksumPath(tag));
  if (fileDigest(script) != published)
    throw RunError("the installer does not match its published checksum; nothing was run.");
  runScript(script, binDir);
}

void to_json(nlohmann::json &json, const Update::Report &report) {
  json = {{"current", report.current},
          {"updateAvailable", report.updateAvailable},
          {"installedVia", report.installedVia},
          {"updateCommand", report.updateCommand}};
  // With no release found the "latest" key is left out rather than written as null.
  if (report.latest)
    json["latest"] = *report.latest;
}

} // namespace vkl
