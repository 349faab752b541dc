/*
 * Saves flow values as files in a folder and picks the file's form from the value's kind: text,
 * JSON, CSV or a copy of an existing file. FolderWriter::write makes one Claims per call, which
 * decides each name and remembers what the call has written. Content is first prepared as a
 * PendingFile and then moved to the chosen name, with a numbered name as the way out when that one
 * is taken. FolderWriter::keep uses the same path to bring files out of a run's temporary folder
 * and returns values that point at the copies.
 */
#include "VelkorFlows/FolderWriter.hpp"

#include "Regex/Regex.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Internal/FileCopy.hpp"
#include "VelkorFlows/Internal/Folders.hpp"
#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"
#include "VelkorFlows/Placeholders.hpp"
#include "VelkorFlows/Steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;

namespace vkl::flows {
namespace {

// The unnumbered name counts as the first, so a.txt is followed by a-2.txt and so on up to
// a-9999.txt.
constexpr int kFirstNumber = 2;
constexpr int kLastNumber = 9999;

std::string reason(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string &path, int error) {
  throw StepError("could not save " + path + ": " + reason(error) + ".");
}

// lstat does not follow links, so a link whose target is gone still counts as taken. A failed
// lstat reads as free; the later move reports what is really wrong.
bool taken(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file or a symbolic link: the only entries `force` may replace.
bool replaceable(const std::string &path) {
  // Folders, devices and sockets fail this test, so even under `force` the new file gets a
  // numbered name beside them.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Two spellings can mean one file through links or "..", and the path may not exist yet.
// weakly_canonical resolves the part that exists and normalises the rest, so such paths can still
// be compared. A path that cannot be resolved counts as different.
bool samePath(const std::string &a, const std::string &b) {
  if (Destination::sameFile(a, b))
    return true;
  std::error_code error;
  const fs::path first = fs::weakly_canonical(a, error);
  if (error)
    return false;
  const fs::path second = fs::weakly_canonical(b, error);
  return !error && first == second;
}

std::string joined(const std::string &folder, const std::string &name) {
  return (fs::path(folder) / name).string();
}

// "<stem>-<n>.<ext>" beside `path`; a leading dot names a hidden file, not an extension.
std::string numbered(const std::string &path, int n) {
  // The folder is split off first so that a dot in its name is not taken for an extension. With n
  // = 2, "out/a.tar.gz" gives "out/a.tar-2.gz", "v1.0/notes" gives "v1.0/notes-2" and ".env" gives
  // ".env-2".
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return folder + last + "-" + std::to_string(n);
  return folder + last.substr(0, dot) + "-" + std::to_string(n) + last.substr(dot);
}

// One call's claims: the paths it wrote, and the inputs nothing may replace.
class Claims {
public:
  Claims(bool force, const std::vector<std::string> &inputs) : force_(force), inputs_(inputs) {}

  const std::vector<std::string> &written() const { return written_; }
  void wrote(std::string path) { written_.push_back(std::move(path)); }

  // Where a new file for `target` goes: the target itself when it is free (or, under `force`,
  // replaceable), else the first free numbered name.
  std::string choose(const std::string &target) const {
    // Protection comes before `force`: an input, or a file this call has already written, is never
    // given back as the target, even when it is a plain file that `force` could replace.
    if (protectedPath(target) || (taken(target) && !(force_ && replaceable(target))))
      return nextFree(target);
    return target;
  }

  // The first numbered name that nothing stands at and that is no protected path.
  std::string nextFree(const std::string &target) const {
    // Each candidate is numbered from the original target, so the names run a-2, a-3 and not
    // a-2-3.
    for (int n = kFirstNumber; n <= kLastNumber; ++n) {
      std::string candidate = numbered(target, n);
      if (!taken(candidate) && !protectedPath(candidate))
        return candidate;
    }
    throw StepError("could not save " + target + ": every numbered name is taken.");
  }

  // Asked again at the moment of placing, since what stands at the path may have changed after
  // choose().
  bool mayReplace(const std::string &path) const {
    return force_ && replaceable(path) && !protectedPath(path);
  }

private:
  // Written paths are compared as text, while inputs go through samePath, because the user may
  // have typed an input in another form or through a link.
  bool protectedPath(const std::string &path) const {
    for (const std::string &done : written_)
      if (done == path)
        return true;
    for (const std::string &input : inputs_)
      if (samePath(path, input))
        return true;
    return false;
  }

  bool force_;
  // Held by reference: the caller's vector must outlive this object.
  const std::vector<std::string> &inputs_;
  std::vector<std::string> written_;
};

// Moves the finished file to `chosen` (Claims::choose of `target`), or to the next free name of
// `target` when it was taken meanwhile, so that runs racing for one name number from it in turn;
// under `force` a replaceable entry is replaced itself. Gives the path used.
std::string moveIn(internal::PendingFile &pending, const std::string &target, std::string chosen,
                   const Claims &claims) {
  // Two runs may both find a.txt free. The one that comes second gets EEXIST and tries a-2.txt,
  // then the next free name. The loop ends with a placed file, with another error, or when
  // nextFree runs out of numbers.
  while (true) {
    if (claims.mayReplace(chosen)) {
      if (const int error = pending.placeReplacing(chosen); error != 0)
        fail(chosen, error);
      return chosen;
    }
    const int error = pending.placeWithoutReplacing(chosen);
    if (error == 0)
      return chosen;
    if (error != EEXIST)
      fail(chosen, error);
    chosen = claims.nextFree(target);
  }
}

// Turns a system error from preparing the file into a StepError that names the destination the
// user knows, not the hidden name.
internal::PendingFile pending(const std::function<internal::PendingFile()> &make,
                              const std::string &path) {
  try {
    return make();
  } catch (const std::system_error &error) {
    fail(path, error.code().value());
  }
}

// Written under a hidden name and moved in whole, so no file is ever half there under its name.
std::string saveBytes(const std::string &folder, const std::string &target, std::string_view bytes,
                      Claims &claims) {
  // Chosen before the content is written because the hidden file is made with the final name at
  // hand, and errors name it too.
  std::string path = claims.choose(target);
  internal::PendingFile file = pending(
      [&] { return internal::PendingFile::holding(bytes, folder, fs::path(path).filename()); },
      path);
  path = moveIn(file, target, path, claims);
  // Claimed only after the move, with the name really used, which may differ from the one chosen
  // first.
  claims.wrote(path);
  return path;
}

// Copies the file at `source` into `folder` under its own name; none when it is already there.
std::optional<std::string> saveCopy(const std::string &folder, const std::string &source,
                                    Claims &claims) {
  const std::string target = joined(folder, fs::path(source).filename().string());
  // Must come before choose(): a source already in the folder would find its own name taken and be
  // copied beside itself, a.wav as a-2.wav.
  if (samePath(target, source))
    return std::nullopt;
  const std::string path = claims.choose(target);
  internal::PendingFile file =
      pending([&] { return internal::PendingFile::copyOf(source, folder); }, path);
  std::string placed = moveIn(file, target, path, claims);
  claims.wrote(placed);
  return placed;
}

// Numbers print without a needless fraction and files as their full path; other values use their
// text form.
std::string cell(const Value &value) {
  if (const auto number = value.ifNumber())
    return whole(*number) ? std::to_string(*whole(*number)) : internal::shortestText(*number);
  if (const std::string *path = value.ifPath())
    return *path;
  return value.asText();
}

// Only a field with a comma, a quote or a line break is quoted, and quotes inside it are doubled:
// a "b" becomes "a ""b""".
std::string csvField(const std::string &text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos)
    return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

// True for an empty list as well, so callers must deal with that case first.
bool allOf(const std::vector<Value> &items, Value::Case which) {
  for (const Value &item : items)
    if (item.which() != which)
      return false;
  return true;
}

bool allPaths(const std::vector<Value> &items) {
  for (const Value &item : items)
    if (item.ifPath() == nullptr)
      return false;
  return true;
}

// `path` lies in `folder`, by whole components: "/tmp/flow-12/a" is not in "/tmp/flow-1".
bool inside(const std::string &folder, const std::string &path) {
  // A trailing slash leaves an empty last component, which would match nothing in `path`; it is
  // dropped here. The comparison works on the text of the paths, with ".." folded, and does not
  // follow links.
  fs::path base = fs::path(folder).lexically_normal();
  if (!base.has_filename())
    base = base.parent_path();
  const fs::path file = fs::path(path).lexically_normal();
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == file.end() || *b != *f)
      return false;
  // The folder itself does not count as inside; at least one more component must follow.
  return f != file.end();
}

} // namespace

std::string FolderWriter::resolve(std::string_view folder, const std::string &root) {
  while (!folder.empty() && (folder.front() == ' ' || folder.front() == '\t'))
    folder.remove_prefix(1);
  while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t'))
    folder.remove_suffix(1);
  // A blank folder means the root itself, returned just as it was given.
  if (folder.empty())
    return root;
  // Standardised, so that the paths saved there are reported in one form however it was typed.
  if (folder.front() == '/' || folder.front() == '~')
    return fs::path(internal::expandHome(std::string(folder))).lexically_normal().string();
  // With the root "/out", " a/../b " gives "/out/b".
  return fs::path(joined(root, std::string(folder))).lexically_normal().string();
}

std::string FolderWriter::fileName(std::string_view name, const std::optional<Value> &a,
                                   const std::optional<std::string> &input) {
  // `a` without a value fills in as empty text. `name` is the input's file name without folder and
  // extension, so "/in/talk.mp3" gives "talk", and a run without an input gives "result".
  std::string filled = Placeholders::fill(name, [&](const std::string &key) {
    if (key == "a")
      return std::optional<std::string>(a ? a->asText() : std::string());
    if (key == "name")
      return std::optional<std::string>(input ? fs::path(*input).stem().string()
                                              : std::string("result"));
    return std::optional<std::string>();
  });
  // Done after filling, so that slashes from the values are caught too: "a/b:c" becomes "a-b-c",
  // one file name and no subfolder. The result can be empty, for which write() uses "result".
  for (char &c : filled)
    if (c == '/' || c == ':')
      c = '-';
  return std::string(internal::trimWhiteSpace(filled));
}

std::string FolderWriter::textExtension(std::string_view text) {
  const std::string_view trimmed = internal::trimWhiteSpace(text);
  // Starts at the first character that is not white space but keeps the end of the text, because
  // the cue pattern needs the space after the arrow. The subtraction relies on `trimmed` being a
  // view into `text`.
  const std::string_view rest =
      trimmed.empty() ? trimmed
                      : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  if (rest.starts_with("WEBVTT"))
    return "vtt";
  // Subtitles are tested before Markdown, since a spoken line such as "- Hello" would pass for a
  // list item.
  static const Pattern cueHead(R"(\d+\n\d\d:\d\d:\d\d,\d{3} --> )");
  if (cueHead.prefixMatch(rest))
    return "srt";
  // One match anywhere is enough: a heading, list item or quote at the start of a line, or a bold
  // passage, as in "Total: **5**".
  static const Pattern markdown(R"((?m)^(#{1,6} |\s*[-*] |\s*\d+\. |> )|\*\*[^*]+\*\*)");
  if (markdown.contains(text))
    return "md";
  return "txt";
}

// Gives the paths written, in order. `name` applies to generated files only; copied files keep
// their own names.
std::vector<std::string> FolderWriter::write(const Value &value, const std::string &folder,
                                             const std::string &name, bool force,
                                             const std::vector<std::string> &inputs) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    throw StepError("could not make the folder " + folder + ": " + error.message() + ".");
  const std::string stem = name.empty() ? "result" : name;
  const auto target = [&](const std::string &extension) {
    return joined(folder, stem + "." + extension);
  };
  // Shared by all files of this call, so list items "1/a.png" and "2/a.png" end up as a.png and
  // a-2.png, even under `force`.
  Claims claims(force, inputs);
  std::vector<std::string> paths;
  const auto save = [&](const std::string &extension, std::string_view bytes) {
    paths.push_back(saveBytes(folder, target(extension), bytes, claims));
  };
  const auto copy = [&](const Value &file) {
    // A file that already lies in the folder adds no path, so the result can be empty without an
    // error.
    if (auto placed = saveCopy(folder, *file.ifPath(), claims))
      paths.push_back(std::move(*placed));
  };
  switch (value.which()) {
  case Value::Case::text:
    save(textExtension(*value.ifText()), *value.ifText());
    break;
  case Value::Case::number:
  case Value::Case::boolean:
    save("txt", value.asText());
    break;
  case Value::Case::audio:
  case Value::Case::video:
  case Value::Case::image:
  case Value::Case::file:
    copy(value);
    break;
  case Value::Case::record:
    save("json", value.json(true));
    break;
  case Value::Case::list:
  case Value::Case::stream: {
    const std::vector<Value> items = value.present();
    // Must be tested first: allPaths and allOf hold for an empty list, and the copy loop would
    // then write nothing at all. This way an empty result still leaves an empty text file.
    if (items.empty()) {
      save("txt", "");
    } else if (allPaths(items)) {
      for (const Value &item : items)
        copy(item);
    } else if (allOf(items, Value::Case::record)) {
      save("csv", CSV::text(items));
    } else if (allOf(items, Value::Case::text)) {
      std::string text;
      // Joined with single line breaks and none at the end. Such a list is saved as txt whatever
      // the texts look like; textExtension is asked only for a single text.
      for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : "\n") + *items[i].ifText();
      save("txt", text);
    } else {
      // Mixed kinds fit neither a table nor plain text, so the whole value goes out as JSON.
      save("json", value.json(true));
    }
    break;
  }
  }
  return paths;
}

Value FolderWriter::keep(const Value &value, FlowRun &run) {
  // Lists and streams are rebuilt item by item, at any depth; missing items stay missing, so
  // positions do not shift.
  if (const auto *items = value.ifItems()) {
    std::vector<Value::Item> kept;
    kept.reserve(items->size());
    for (const Value::Item &item : *items)
      kept.push_back(item ? std::optional<Value>(keep(*item, run)) : std::nullopt);
    return value.which() == Value::Case::list ? Value::list(std::move(kept))
                                              : Value::stream(std::move(kept));
  }
  const std::string *path = value.ifPath();
  if (path == nullptr)
    return value;
  // Only files in the run's temporary folder are copied; a path elsewhere, such as the user's own
  // input, is passed on untouched.
  if (!inside(run.temp(), *path))
    return value;
  const std::vector<std::string> written =
      write(value, run.outputRoot(), "", run.options().force, run.inputs());
  // Nothing was copied because the file already lies in the output root, so the value still points
  // at the right place.
  if (written.empty())
    return value;
  for (const std::string &saved : written)
    run.recordWritten(saved);
  // Wrapped in the same kind again, so later users still see audio, video or an image. A single
  // path gives at most one copy, hence front().
  switch (value.which()) {
  case Value::Case::audio:
    return Value::audio(written.front());
  case Value::Case::video:
    return Value::video(written.front());
  case Value::Case::image:
    return Value::image(written.front());
  default:
    return Value::file(written.front());
  }
}

std::string CSV::text(const std::vector<Value> &items) {
  // The columns are the keys of all records in the order they first appear. Records {a: 1, b: 2}
  // and {b: 3, c: 4} give the header a,b,c and the rows "1,2," and ",3,4".
  std::vector<std::string> header;
  for (const Value &item : items)
    if (const auto *fields = item.ifRecord())
      for (const auto &[key, _] : *fields)
        if (std::find(header.begin(), header.end(), key) == header.end())
          header.push_back(key);
  std::string out;
  for (std::size_t c = 0; c < header.size(); ++c)
    out += (c == 0 ? "" : ",") + csvField(header[c]);
  out += "\n";
  for (const Value &item : items) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      // A record without this key gets an empty cell, which keeps the later columns aligned.
      std::optional<Value> field = item[header[c]];
      out += (c == 0 ? "" : ",") + csvField(field ? cell(*field) : std::string());
    }
    out += "\n";
  }
  return out;
}

} // namespace vkl::flows
