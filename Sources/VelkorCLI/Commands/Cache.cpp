/*
 * Shows where the shared model cache is and how large it is, or deletes it. Cache::run settles on
 * one outcome in a fixed order: the bare path, a request to confirm, the deletion, or the full
 * report. The disk walk and the registry scan happen just for the report, after the other outcomes
 * have returned. JSON and text output are filled from the same Report values.
 */
#include "VelkorCLI/Commands/Cache.hpp"

#include "ModelStore/FileSystem.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vkl {
namespace {

// nftw calls back without a user pointer; one walk at a time keeps its total here.
thread_local std::int64_t walkTotal = 0;

// Level 0 is the starting folder, which the total leaves out, and FTW_NS means stat failed, so
// info holds no usable size. Returning 0 tells nftw to go on; any other value would end the walk
// early.
int addEntry(const char *, const struct stat *info, int flag, struct FTW *where) {
  if (where->level == 0 || flag == FTW_NS)
    return 0;
  walkTotal += static_cast<std::int64_t>(info->st_size);
  return 0;
}

} // namespace

std::string CacheLocation::folder() {
  return (std::filesystem::path(FoundationFileSystem().defaultCacheRoot()) / "velkor-models")
      .string();
}

// Sorted so that the order does not depend on how the registry stores its runners.
std::vector<std::string> CacheLocation::downloaded(const RunnerRegistry &registry) {
  std::vector<std::string> ids;
  for (const auto &[key, runner] : registry.all())
    if (runner->isDownloaded())
      ids.push_back(runner->id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::int64_t CacheLocation::sizeBytes() { return sizeBytes(folder()); }

std::int64_t CacheLocation::sizeBytes(const std::string &folder) {
  // lstat does not follow links, so a cache folder that is itself a symlink gives 0, as a missing
  // one does.
  struct stat root {};
  if (::lstat(folder.c_str(), &root) != 0 || !S_ISDIR(root.st_mode))
    return 0;
  // The total outlives a walk, so without this reset a second call on the same thread would add to
  // the first result.
  walkTotal = 0;
  // Unreadable folders only lower the total (FTW_DNR entries still count their own size).
  if (::nftw(folder.c_str(), &addEntry, 64, FTW_PHYS) != 0)
    return walkTotal;
  return walkTotal;
}

// Division drops the remainder instead of rounding: 1,999,999 bytes gives "1MB" and 999,999 gives
// "999KB".
std::string CacheLocation::human(std::int64_t bytes) {
  if (bytes >= 1'000'000'000)
    return std::to_string(bytes / 1'000'000'000) + "GB";
  if (bytes >= 1'000'000)
    return std::to_string(bytes / 1'000'000) + "MB";
  if (bytes >= 1'000)
    return std::to_string(bytes / 1'000) + "KB";
  return std::to_string(bytes) + "B";
}

Cache Cache::from(const ParsedArguments &arguments) {
  return Cache{arguments.flag("path"), arguments.flag("clean"), arguments.flag("force"),
               GlobalOptions::from(arguments)};
}

// run turns a std::system_error into a RunError, so a replacement remover should fail with that
// type; others pass through run unchanged.
void Cache::removeFolder(const std::string &folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error)
    throw std::system_error(error);
}

void Cache::run(const RunnerRegistry &registry) const { run(registry, &Cache::removeFolder); }

void Cache::run(const RunnerRegistry &registry, const Remover &remove) const {
  const std::string where = CacheLocation::folder();
  // This check comes first, so --path wins over --clean and --json, and stdout gets just the
  // folder and a newline for scripts to capture.
  if (path) {
    std::fwrite(where.data(), 1, where.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  const Output out(options);
  const Palette palette = Palette::resolve(options.noColor, options.json);
  // Nothing is deleted without force, and the command returns normally instead of throwing.
  if (clean && !force) {
    out.line("This deletes every downloaded model under " + where +
             ", a directory other Velkor apps share.");
    out.line("Run again with --clean --force to confirm.");
    return;
  }
  if (clean) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link still goes to remove. A missing
    // folder skips the removal and is still reported as cleaned.
    if (std::filesystem::symlink_status(where, error).type() != std::filesystem::file_type::not_found) {
      try {
        remove(where);
      } catch (const std::system_error &failure) {
        throw RunError(failure.code().message());
      }
    }
    if (out.json)
      out.emit(nlohmann::json{{"cleaned", true}});
    else
      out.line(palette.paint(Color::sage, "cleaned") + "  the cache is empty.");
    return;
  }
  Report report;
  report.path = where;
  report.sizeBytes = CacheLocation::sizeBytes(where);
  report.size = CacheLocation::human(report.sizeBytes);
  report.downloaded = CacheLocation::downloaded(registry);
  if (out.json) {
    out.emit(report);
    return;
  }
  const Color note = palette.dim();
  std::string models;
  for (const std::string &id : report.downloaded)
    models += (models.empty() ? "" : ", ") + id;
  out.line("");
  out.line(palette.paint(note, "path    ") + report.path);
  out.line(palette.paint(note, "size    ") + report.size);
  out.line(palette.paint(note, "models  ") +
           (models.empty() ? palette.paint(note, "none downloaded yet") : models));
  out.line("");
}

void to_json(nlohmann::json &json, const Cache::Report &report) {
  json = {{"path", report.path},
          {"sizeBytes", report.sizeBytes},
          {"size", report.size},
          {"downloaded", report.downloaded}};
}

} // namespace vkl
