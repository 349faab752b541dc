/*
 * Works out where each input file should go, then copies, moves or renames it there, or only shows
 * the plan. Both steps gather their files, build one target per file and hand the two parallel
 * lists to FileOps::carry, which plans or goes on to FileOps::apply. There a free name is chosen
 * first and the file is then placed by a call that refuses a taken name, so a name lost in between
 * leads to another try. In a move across file systems the source is removed last.
 */
#include "VelkorFlows/FileSteps.hpp"

#include "PlatformSupport/FileMoves.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/FolderWriter.hpp"
#include "VelkorFlows/Internal/FileCopy.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"
#include "VelkorFlows/Placeholders.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace vkl::flows {
namespace {

std::string reason(int error) { return std::strerror(error); }

// The absolute path with links followed in the part that exists, so that a target not yet made can
// still be compared with its source. When that fails, "." and ".." are only taken out of the text.
std::string resolved(const std::string &path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error)
    return path;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

bool exists(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a link that points nowhere still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder a path lies in; the current folder for a bare file name.
fs::path folderOf(const std::string &path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The absolute folder of a source: where a rename in place puts its new name.
std::string sourceFolder(const std::string &source) {
  std::error_code error;
  const fs::path absolute = fs::absolute(source, error);
  // Links are not followed here: a source that is a link gets its new name beside the link, not
  // beside the file it points to.
  return (error ? folderOf(source) : absolute.lexically_normal().parent_path()).string();
}

// Equal contents, compared as streams: sizes first, then block by block.
bool sameContents(const std::string &a, const std::string &b) {
  std::error_code error;
  // A size that cannot be read comes back as the largest value, so one failure makes the sizes
  // differ; when both fail the values are equal, but `error` is set.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error)
    return false;
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second)
    return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  // A short read ends the loop on both sides. Two files of exactly 65536 bytes take two rounds: a
  // full block each, then 0 bytes each, which sets the end-of-file mark.
  while (first && second) {
    first.read(left.data(), static_cast<std::streamsize>(left.size()));
    second.read(right.data(), static_cast<std::streamsize>(right.size()));
    if (first.gcount() != second.gcount() ||
        std::memcmp(left.data(), right.data(), static_cast<std::size_t>(first.gcount())) != 0)
      return false;
  }
  // A stream that stopped for a read error is not at its end, so a file that could not be read
  // through never counts as equal.
  return first.eof() && second.eof();
}

// The first numbered name beside `target` at which nothing stands; the target itself when every
// one is taken, so that the operation then fails rather than replaces.
std::string freeName(const std::string &target) {
  try {
    return Destination::firstFreeName(target);
  } catch (const std::exception &) {
    return target;
  }
}

// Where the copy of `source` goes when `target` is taken: nowhere when the target or one of the
// numbered names before the first free one already holds equal contents (a copy an earlier run
// made), so that running a flow again copies nothing twice; else the first free name.
std::optional<std::string> copyTarget(const std::string &source, const std::string &target) {
  if (sameContents(source, target))
    return std::nullopt;
  // The numbered names are compared from 2 up to the first gap, and nothing after the gap is
  // looked at. With numbers 2 and 3 taken and 4 free, the contents of 2 and 3 are compared and 4
  // ends the search.
  for (int n = 2; n <= 9999; ++n) {
    const std::string candidate = Destination::numberedName(target, n);
    if (!exists(candidate))
      return freeName(target);
    if (sameContents(source, candidate))
      return std::nullopt;
  }
  return freeName(target);
}

// Marked noreturn, so a function that must return a value can end in a call to it, as the catch
// block of copyTo does.
[[noreturn]] void failed(const std::string &verb, const std::string &source,
                         const std::string &target, int error) {
  throw StepError("could not " + verb + " " + source + " to " + target + ": " + reason(error));
}

// The name to try once `target` turned out taken after it was chosen (another run got there
// first): the first free name of the `planned` target, as when it was taken from the start, so
// runs racing for one name number from it in turn. Fails when there is no other.
std::string nextName(const std::string &planned, const std::string &target, const std::string &verb,
                     const std::string &source) {
  const std::string next = freeName(planned);
  // Getting the refused name back means that there is no other to try; going on with it would
  // repeat the same attempt without end.
  if (next == target)
    failed(verb, source, target, EEXIST);
  return next;
}

// Copies `source` to `target` without replacing anything and gives the name used; none when a
// name taken meanwhile turns out to hold a copy with equal contents.
std::optional<std::string> copyTo(const std::string &source, std::string target,
                                  const std::string &planned) {
  try {
    // The contents are copied once, before the loop; each further round only tries to place that
    // copy under another name.
    internal::PendingFile copy = internal::PendingFile::copyOf(source, folderOf(target).string());
    for (;;) {
      const int error = copy.placeWithoutReplacing(target);
      if (error == 0)
        return target;
      if (error != EEXIST)
        failed("copy", source, target, error);
      // Someone took the name after it was chosen, so the contents are compared again, counting
      // from the planned target. A parallel run of the same flow may have just placed the very
      // same copy.
      const std::optional<std::string> free = copyTarget(source, planned);
      if (!free)
        return std::nullopt;
      if (*free == target)
        failed("copy", source, target, error);
      target = *free;
    }
  } catch (const std::system_error &error) {
    failed("copy", source, target, error.code().value());
  }
}

// Moves `source` to `target` without replacing anything and gives the name used.
std::string moveTo(const std::string &source, std::string target, const std::string &planned,
                   const std::string &verb) {
  for (;;) {
    // The rename itself refuses a taken name, which leaves no gap between looking and moving as a
    // separate check would.
    const int error = renameWithoutReplacing(source, target);
    if (error == 0)
      return target;
    // EXDEV means that source and target lie on different file systems, which a rename cannot
    // cross. `target` keeps the last name tried, and the copy below starts from it.
    if (error == EXDEV)
      break;
    if (error != EEXIST)
      failed(verb, source, target, error);
    target = nextName(planned, target, verb, source);
  }
  // Across file systems: a whole, synced copy goes in without replacing, then the source goes.
  try {
    internal::PendingFile copy = internal::PendingFile::copyOf(source, folderOf(target).string());
    // The copy is synced before the source is removed; otherwise a crash soon after could lose
    // both the old file and the new contents.
    if (const int synced = copy.sync(); synced != 0)
      failed(verb, source, target, synced);
    for (;;) {
      const int placed = copy.placeWithoutReplacing(target);
      if (placed == 0)
        break;
      if (placed != EEXIST)
        failed(verb, source, target, placed);
      target = nextName(planned, target, verb, source);
    }
  } catch (const std::system_error &copyError) {
    failed(verb, source, target, copyError.code().value());
  }
  // The copy already stands at the target here. If the source cannot be removed, both files stay
  // and the move is reported as failed.
  if (::unlink(source.c_str()) != 0)
    failed(verb, source, target, errno);
  return target;
}

// A rename onto the same file under another name (a hard link, or a letter-case change where
// case is ignored): through a hidden name, the source restored when the second half fails.
void moveThroughHiddenName(const std::string &source, const std::string &target) {
  // The hidden name lies in the source's own folder, so the first rename stays within one file
  // system, and its random part keeps it apart from other names there.
  const std::string hidden = (folderOf(source) / ("." + randomUUID())).string();
  if (::rename(source.c_str(), hidden.c_str()) != 0)
    throw StepError("could not move " + source + " to " + hidden + ": " + reason(errno));
  // The error is held in a local, so the rename back to the source's name cannot change the reason
  // that is reported.
  if (const int error = renameWithoutReplacing(hidden, target); error != 0) {
    ::rename(hidden.c_str(), source.c_str());
    throw StepError("could not rename " + source + " to " + target + ": " + reason(error));
  }
}

// The word used in messages and in the plan. A rename step in copy mode says "copy", since the
// action decides before the step type does.
std::string verbFor(FileOps::Action action, const StepContext &context) {
  if (action == FileOps::Action::copy)
    return "copy";
  return context.step().type == "rename" ? "rename" : "move";
}

// Two lists of equal length: a[i] is the value that fills {{a}} for paths[i], or none. The steps
// index both with the same i without a further check.
struct Sources {
  std::vector<std::string> paths;
  std::vector<std::optional<Value>> a;
};

Sources gather(const StepRun &run) {
  Sources sources;
  const auto files = run.inputs.find("files");
  if (files == run.inputs.end())
    return sources;
  std::vector<Value> labels;
  if (const auto a = run.inputs.find("a"); a != run.inputs.end())
    labels = a->second.present();
  const std::vector<Value> items = files->second.present();
  // The index counts each present item, not only the paths. With the items path, text, path and
  // three labels, the second path takes the third label. A path beyond the last label gets none.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const std::string *path = items[i].ifPath()) {
      sources.paths.push_back(*path);
      sources.a.push_back(i < labels.size() ? std::optional<Value>(labels[i]) : std::nullopt);
    }
  }
  return sources;
}

// None when the parameter was not given, so that each caller names its own default.
std::optional<std::string> setting(const StepRun &run, const char *name) {
  const auto found = run.params.find(name);
  if (found == run.params.end())
    return std::nullopt;
  return found->second.string();
}

// The width that lets the highest number fit: 9 files give 1, 10 give 2, 100 give 3. Zero gives 1.
int digits(std::size_t count) {
  int width = 1;
  while (count >= 10) {
    count /= 10;
    ++width;
  }
  return width;
}

StepOutputs rename(const StepRun &run) {
  const Sources sources = gather(run);
  // Without files the step ends here with no outputs, before the mode is looked at, so a wrong
  // mode is reported only when there is something to do.
  if (sources.paths.empty())
    return {};
  const std::string mode = setting(run, "mode").value_or("copy");
  if (mode != "copy" && mode != "rename")
    throw StepError("mode is copy or rename, not " + mode + ".");
  const FileOps::Action action = mode == "rename" ? FileOps::Action::move : FileOps::Action::copy;
  // All names are made in one call, because a name can only be kept apart from the others when
  // these are known.
  const std::vector<std::string> names =
      FileOps::names(sources.paths, setting(run, "pattern").value_or("{{name}}"), sources.a);
  const std::string folder = setting(run, "folder").value_or("");
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < sources.paths.size(); ++i) {
    // The folder setting counts only for copies. In rename mode, or without a folder, each file
    // gets its new name beside its source, so sources from several folders stay in theirs.
    const std::string base = action == FileOps::Action::copy && !folder.empty()
                                 ? FolderWriter::resolve(folder, run.context->run().outputRoot())
                                 : sourceFolder(sources.paths[i]);
    targets.push_back((fs::path(base) / names[i]).string());
  }
  FileOps::carry(sources.paths, targets, action, *run.context);
  // The output holds the names as planned, in the order of the sources. A number that apply adds
  // because a name is taken on disk does not show here.
  std::vector<Value::Item> items;
  for (const std::string &name : names)
    items.push_back(Value::text(name));
  return {{"names", Value::list(std::move(items))}};
}

StepOutputs copy(const StepRun &run) {
  const Sources sources = gather(run);
  if (sources.paths.empty())
    return {};
  const std::string mode = setting(run, "mode").value_or("copy");
  if (mode != "copy" && mode != "move")
    throw StepError("mode is copy or move, not " + mode + ".");
  const FileOps::Action action = mode == "move" ? FileOps::Action::move : FileOps::Action::copy;
  const std::string root =
      FolderWriter::resolve(setting(run, "folder").value_or(""), run.context->run().outputRoot());
  const std::string subfolder = setting(run, "subfolder").value_or("");
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < sources.paths.size(); ++i) {
    fs::path target = root;
    // The number and width are fixed at 1, so {{n}} gives "1" for each file. With the subfolder
    // "{{a}}" and the label Work, /in/x.JPG goes to Work/x.JPG under the root; the file name
    // itself is kept as it is. An empty result leaves the file directly in the root.
    if (const std::string sub = FileOps::fill(subfolder, sources.paths[i], 1, 1, sources.a[i]);
        !sub.empty())
      target /= sub;
    targets.push_back((target / fs::path(sources.paths[i]).filename()).string());
  }
  FileOps::carry(sources.paths, targets, action, *run.context);
  return {};
}

} // namespace

std::vector<std::string> FileOps::names(const std::vector<std::string> &paths,
                                        std::string_view pattern,
                                        const std::vector<std::optional<Value>> &a) {
  // The width comes from the number of paths, so that with 12 files the names run from 01 to 12
  // and sort in order.
  const int width = digits(paths.size());
  std::set<std::string> given;
  std::vector<std::string> names;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const fs::path path(paths[k]);
    std::string base = fill(pattern, paths[k], static_cast<long long>(k + 1), width,
                            k < a.size() ? a[k] : std::nullopt);
    if (base.empty())
      base = path.stem().string();
    const std::string extension = lowercased(path.extension().string());
    std::string name = base + extension;
    // Names are compared in lower case, since some file systems ignore case. With the pattern
    // {{name}}, /a/Cat.JPG becomes Cat.jpg; /b/cat.jpg would then differ only in case and becomes
    // cat-2.jpg. The number goes before the extension, and the loop goes on until a name is
    // unused.
    for (int i = 2; given.count(lowercased(name)) != 0; ++i)
      name = base + "-" + std::to_string(i) + extension;
    given.insert(lowercased(name));
    names.push_back(std::move(name));
  }
  return names;
}

std::string FileOps::fill(std::string_view pattern, const std::string &path, long long number,
                          int width, const std::optional<Value> &a) {
  const std::string filled = Placeholders::fill(
      pattern, [&] { return date(path); },
      [&](const std::string &key) -> std::optional<std::string> {
        if (key == "name")
          return fs::path(path).stem().string();
        if (key == "n") {
          // Zeros are put in front up to the width: 7 at width 3 gives 007. A number that is
          // already wider is never cut.
          std::string digits = std::to_string(number);
          if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
          return digits;
        }
        if (key == "a") {
          // A missing label fills in as empty text, while an unknown key below gives no value at
          // all; the two must stay distinct for Placeholders::fill.
          if (!a)
            return std::string();
          const std::vector<Value> present = a->present();
          return present.empty() ? std::string() : present.front().asText();
        }
        return std::nullopt;
      });
  std::string out;
  std::size_t start = 0;
  // The cut comes after the filling, so a "/" inside a filled value also starts a new folder.
  // "a//../b" gives "a/b": the empty piece is dropped, and ".." is empty once cleaned. The result
  // therefore never begins with "/" and never climbs to a parent folder. The test is <= so that
  // the end is passed once, and start then lies beyond it.
  while (start <= filled.size()) {
    std::size_t slash = filled.find('/', start);
    if (slash == std::string::npos)
      slash = filled.size();
    const std::string piece = clean(std::string_view(filled).substr(start, slash - start));
    if (!piece.empty())
      out += (out.empty() ? "" : "/") + piece;
    start = slash + 1;
  }
  return out;
}

std::chrono::system_clock::time_point FileOps::date(const std::string &path) {
  using namespace std::chrono;
  // The capture date is taken as seconds, with fractions, since the epoch of the system clock.
  if (const auto captured = Pictures::captureDate(path))
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(*captured)));
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) == 0) {
    const auto at = [](const struct statx_timestamp &t) {
      return system_clock::time_point(
          duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
    };
    // statx can succeed without a birth time, as not all file systems keep one. The mask tells
    // which fields were filled in, so each is tested before use.
    if (st.stx_mask & STATX_BTIME)
      return at(st.stx_btime);
    if (st.stx_mask & STATX_MTIME)
      return at(st.stx_mtime);
  }
  return system_clock::now();
}

std::string FileOps::clean(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Unsigned, because a plain char may be negative from 0x80 up; the bytes of letters beyond
    // ASCII would then pass the test for below 0x20 and turn into "-".
    const unsigned char c = static_cast<unsigned char>(part[i]);
    // U+0085, U+2028 and U+2029 break lines too.
    if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) == 0x85) {
      out += '-';
      // Steps over the rest of the sequence, so a line break of two or three bytes becomes one
      // "-".
      ++i;
    } else if (c == 0xE2 && i + 2 < part.size() &&
               static_cast<unsigned char>(part[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(part[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(part[i + 2]) == 0xA9)) {
      out += '-';
      i += 2;
    } else if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) {
      out += '-';
    } else {
      out += static_cast<char>(c);
    }
  }
  // White space goes first and dots second, once each: " .notes. " becomes "notes", while ". a"
  // keeps its inner space and becomes " a". A result never starts with a dot, which would hide the
  // file, and is never "." or "..".
  std::string_view trimmed = internal::trimWhiteSpace(out);
  while (!trimmed.empty() && trimmed.front() == '.')
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.')
    trimmed.remove_suffix(1);
  return std::string(trimmed);
}

bool FileOps::sameFile(const std::string &a, const std::string &b) {
  return Destination::sameFile(a, b);
}

std::vector<std::string> FileOps::apply(const std::vector<std::string> &sources,
                                        const std::vector<std::string> &targets, Action action,
                                        const std::string &verb) {
  std::vector<std::string> written;
  // Pairs are taken by position, and a longer list's surplus is left alone.
  const std::size_t count = std::min(sources.size(), targets.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string &source = sources[i];
    const std::string &planned = targets[i];
    std::string target = planned;
    // A file that is already where it should go is neither touched nor listed as written.
    if (resolved(source) == resolved(target))
      continue;
    std::error_code error;
    fs::create_directories(folderOf(target), error);
    if (error)
      throw StepError("could not make the folder " + folderOf(target).string() + ": " +
                      error.message() + ".");
    if (exists(target)) {
      if (action == Action::copy) {
        // Equal contents at the target, or at a numbered name before the first gap, mean that the
        // copy is already there; the pair is passed over and not listed.
        const std::optional<std::string> free = copyTarget(source, target);
        if (!free)
          continue;
        target = *free;
      } else if (sameFile(source, target)) {
        moveThroughHiddenName(source, target);
        written.push_back(target);
        continue;
      } else {
        target = freeName(target);
      }
    }
    // The name chosen above may be taken by now. Both calls therefore also get the planned target,
    // so that a new number is counted from it and not added to a name that already has one.
    if (action == Action::copy) {
      const std::optional<std::string> copied = copyTo(source, target, planned);
      if (!copied)
        continue;
      target = *copied;
    } else {
      target = moveTo(source, target, planned, verb == "rename" ? "move" : verb);
    }
    // The name really used, which can differ from the planned one by a number.
    written.push_back(target);
  }
  return written;
}

void FileOps::carry(const std::vector<std::string> &sources,
                    const std::vector<std::string> &targets, Action action, StepContext &context) {
  const std::string verb = verbFor(action, context);
  FlowRun &run = context.run();
  if (run.options().apply) {
    // Only paths that apply returns are recorded, so files that were passed over do not show up as
    // written.
    for (const std::string &path : apply(sources, targets, action, verb))
      run.recordWritten(path);
    return;
  }
  std::vector<Value::Item> plan;
  std::vector<std::string> lines;
  const std::size_t count = std::min(sources.size(), targets.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The same test as in apply, so the plan leaves out files that would stay where they are.
    // Whether a target is taken is not looked at here: the plan shows the planned name, without a
    // number.
    if (resolved(sources[i]) == resolved(targets[i]))
      continue;
    plan.push_back(Value::record({{"action", Value::text(verb)},
                                  {"from", Value::file(sources[i])},
                                  {"to", Value::file(targets[i])}}));
    lines.push_back("would " + verb + " " + sources[i] + " to " + targets[i]);
  }
  // Counted before `lines` is moved from in the next call, after which its size could no longer be
  // relied on.
  const std::size_t planned = lines.size();
  run.show(context.step().id, Value::list(std::move(plan)), std::move(lines));
  context.setRemark(
      "pass --apply to " + verb + " " +
      (planned == 1 ? std::string("this file") : "these " + std::to_string(planned) + " files"));
}

StepFunction FileSteps::runFor(std::string_view type) {
  if (type == "rename")
    return rename;
  if (type == "copy")
    return copy;
  return {};
}

} // namespace vkl::flows
