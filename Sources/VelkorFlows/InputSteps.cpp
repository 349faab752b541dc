/*
 * Turns what the command line binds, or what a step's own settings name, into the outputs of the
 * input step types. `kInputRuns` ties each type name to a run function: `runFor` hands that
 * function out, while `all` and the named getters give the matching registry records. A run
 * function asks `boundOf` first and turns to the settings when there is no binding; `singlePath`
 * and `runWatch` also do so when a binding holds no path. Paths from settings pass through
 * `pathFrom`, which drops blank and sample ones, and the steps then check them, read them or sort
 * them by extension. Finding no path is not an error: the media and file steps then return empty
 * outputs.
 */
#include "VelkorFlows/InputSteps.hpp"

#include "PlatformSupport/BoundedRead.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Execution/Inputs.hpp"
#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Internal/Folders.hpp"
#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"
#include "VelkorFlows/Segment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vkl::flows {

namespace {

using Params = std::map<std::string, Param>;
using Paths = std::vector<std::string>;

// A path setting not to use: the place the shipped examples point at.
constexpr std::string_view kSamplesPrefix = "/samples/";

// The pointer goes into `params`, so it is good only while that map lives unchanged; null means
// the key is absent.
const Param *setting(const Params &params, const std::string &key) {
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &found->second;
}

// Steps 2 to 4 of reading a path setting.
std::optional<std::string> pathFrom(std::string_view text) {
  // Trimming comes before the prefix test, so " /samples/a.wav" is dropped too. "~" is expanded
  // last, so "~/samples/a.wav" is kept: it starts with "~", not with the prefix.
  const std::string_view trimmed = internal::trimBlanks(text);
  if (trimmed.empty() || trimmed.starts_with(kSamplesPrefix))
    return std::nullopt;
  return internal::expandHome(std::string(trimmed));
}

// Unusable items are skipped without an error; the rest keep their order, and repeated paths stay
// repeated.
Paths pathsFrom(const Param *list) {
  Paths paths;
  if (list == nullptr)
    return paths;
  for (const std::string &item : list->strings())
    if (auto path = pathFrom(item))
      paths.push_back(std::move(*path));
  return paths;
}

// Null covers both a run without a context and a context without a binding; the callers treat the
// two alike and use the settings.
const Binding *boundOf(const StepRun &run) {
  return run.context == nullptr ? nullptr : run.context->bound();
}

// `stat` follows links, so a link whose target is gone counts as missing. So does a path whose
// parent folder may not be searched, because the error is not looked at.
bool existsAt(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The file's bytes; none when it cannot be read (a folder, no permission). A file larger than
// the whole-text limit fails the step, before the rest of it is read.
std::optional<std::string> readBytes(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> bytes;
  // The two failures part here: a text over the limit becomes a StepError that ends the step,
  // while a read error leaves `bytes` empty for the caller to judge. A folder takes the second
  // way, since it opens for reading and fails only when read.
  try {
    bytes = readToEnd(fd, path);
  } catch (const TooMuchText &error) {
    ::close(fd);
    throw StepError(error.what());
  } catch (const std::system_error &) {
  }
  ::close(fd);
  return bytes;
}

// The path's extension is lowered before the lookup, so "A.JPG" matches "jpg"; the sets must
// therefore hold lowercase entries.
bool hasExtensionIn(const std::string &path, const std::set<std::string> &extensions) {
  return extensions.contains(lowercaseExtension(path));
}

bool isImage(const std::string &path) {
  return hasExtensionIn(path, extensions(RunInputKind::image));
}

// A video for a video extension, else audio.
Value recording(const std::string &path) {
  // Only the name decides, and the file is not opened. Whatever lies outside the video set becomes
  // audio, an unknown extension included.
  return hasExtensionIn(path, videoExtensions()) ? Value::video(path) : Value::audio(path);
}

// The one path of the audio and image steps: the binding's first, else the `file` setting.
std::optional<std::string> singlePath(const StepRun &run) {
  // A binding that holds text, or an empty list of paths, falls through to the `file` setting
  // here, unlike in `manyPaths`. Bound paths after the first are ignored.
  if (const Binding *bound = boundOf(run))
    if (const Paths *paths = bound->ifPaths(); paths && !paths->empty())
      return paths->front();
  return InputSteps::given(setting(run.params, "file"));
}

// The paths of the photos, files and watch steps: a paths binding as it is, none for a text
// binding, else what the settings name.
template <class FromSettings> Paths manyPaths(const StepRun &run, FromSettings fromSettings) {
  if (const Binding *bound = boundOf(run)) {
    if (const Paths *paths = bound->ifPaths())
      return *paths;
    return {};
  }
  // Called only without a binding, so bound paths spare the run the listing of folders and the
  // errors it can throw. Bound paths also skip the filter of `pathFrom`.
  return fromSettings();
}

Value textList(const std::vector<std::string> &texts) {
  std::vector<Value::Item> items;
  items.reserve(texts.size());
  for (const std::string &text : texts)
    items.emplace_back(Value::text(text));
  return Value::list(std::move(items));
}

// With no binding and no usable `text` setting the text is empty, yet it still goes through
// `split`, so this step's outputs keep all their keys.
StepOutputs runText(const StepRun &run) {
  std::string text;
  const Binding *bound = boundOf(run);
  if (bound == nullptr) {
    if (const Param *given = setting(run.params, "text"))
      text = given->string().value_or("");
  } else if (const std::string *stdinText = bound->ifText()) {
    text = *stdinText;
  } else {
    // A binding that holds no text is taken to hold paths; the dereference rests on that.
    const Paths &paths = *bound->ifPaths();
    // Files are joined by two line breaks, with none before the first: "a" and "b" give "a\n\nb".
    // One unreadable file fails the whole step, as `readText` throws.
    for (std::size_t i = 0; i < paths.size(); ++i)
      text += (i == 0 ? "" : "\n\n") + InputSteps::readText(paths[i]);
  }
  return InputSteps::split(text);
}

// The sources differ in grain: the `items` setting gives its own strings, bound text gives one
// item per line, and bound paths give one item per file, however many lines it has.
StepOutputs runTextlist(const StepRun &run) {
  std::vector<std::string> raw;
  const Binding *bound = boundOf(run);
  if (bound == nullptr) {
    if (const Param *items = setting(run.params, "items"))
      raw = items->strings();
  } else if (const std::string *stdinText = bound->ifText()) {
    raw = Segment::split(Segment::Mode::lines, *stdinText);
  } else {
    for (const std::string &path : *bound->ifPaths())
      raw.push_back(InputSteps::readText(path));
  }
  std::vector<std::string> items;
  // `trimmed` is only a view into `raw`, so the text is copied into `items`. Blank entries vanish:
  // " a " and "  " leave the single item "a", and if nothing is left the step has no outputs.
  for (const std::string &item : raw)
    if (const std::string_view trimmed = internal::trimWhiteSpace(item); !trimmed.empty())
      items.emplace_back(trimmed);
  if (items.empty())
    return {};
  return {{"items", textList(items)}};
}

// No path at all gives empty outputs, but a named path that does not exist throws.
StepOutputs runAudio(const StepRun &run) {
  const std::optional<std::string> path = singlePath(run);
  if (!path)
    return {};
  InputSteps::exists(*path);
  return {{"audio", recording(*path)}};
}

// The extension is not checked, so a path that exists becomes an image value whatever its name.
StepOutputs runImage(const StepRun &run) {
  const std::optional<std::string> path = singlePath(run);
  if (!path)
    return {};
  InputSteps::exists(*path);
  return {{"image", Value::image(*path)}};
}

// Every path is checked before a value is built, so one missing file fails the step as a whole.
// Without a binding only `files` is read here, not `folders`.
StepOutputs runPhotos(const StepRun &run) {
  const Paths paths = manyPaths(run, [&] { return pathsFrom(setting(run.params, "files")); });
  for (const std::string &path : paths)
    InputSteps::exists(path);
  if (paths.empty())
    return {};
  std::vector<Value::Item> photos;
  for (const std::string &path : paths)
    photos.emplace_back(Value::image(path));
  return {{"photos", Value::list(std::move(photos))}};
}

StepOutputs runFiles(const StepRun &run) {
  const Paths paths = manyPaths(run, [&] { return InputSteps::listed(run.params); });
  for (const std::string &path : paths)
    InputSteps::exists(path);
  if (paths.empty())
    return {};
  std::vector<Value::Item> files;
  // Only images get a kind of their own; audio, video and text paths all stay plain file values.
  for (const std::string &path : paths)
    files.emplace_back(isImage(path) ? Value::image(path) : Value::file(path));
  return {{"files", Value::list(std::move(files))}};
}

// A text file's contents for `watch`: a gap when it is missing or not UTF-8.
Value::Item textOrGap(const std::string &path) {
  // A text over the limit throws out of `readBytes`, so it fails the step and does not become a
  // gap.
  const std::optional<std::string> bytes = readBytes(path);
  if (!bytes || !isValidUTF8(*bytes))
    return std::nullopt;
  return Value::text(*bytes);
}

// Builds lists that run in parallel: index i stands for the same path in each of them. A photo, a
// recording and a readable text give three `files`, `photos` as image, gap, gap, `audio` as gap,
// recording, gap, and `text` as gap, gap, text. A list made of gaps alone is left out of the
// outputs.
StepOutputs runWatch(const StepRun &run) {
  Paths paths = manyPaths(run, [&] { return InputSteps::listed(run.params); });
  // The `folder` setting is the last resort, reached also when a binding is there but gives no
  // paths.
  if (paths.empty())
    if (const auto folder = InputSteps::given(setting(run.params, "folder")))
      paths = Inputs::expand({*folder}, std::nullopt, "", false).files;
  if (paths.empty())
    return {};
  std::vector<Value::Item> files, photos, audio, text;
  bool anyPhoto = false, anyAudio = false, anyText = false;
  for (const std::string &path : paths) {
    Value::Item photo, sound, words;
    // The first match wins, so a path fills at most one of the three; a path of another type
    // leaves a gap in each and shows up in `files` alone.
    if (isImage(path)) {
      photo = Value::image(path);
    } else if (hasExtensionIn(path, extensions(RunInputKind::file))) {
      sound = recording(path);
    } else if (hasExtensionIn(path, InputSteps::textExtensions())) {
      words = textOrGap(path);
    }
    anyPhoto = anyPhoto || photo;
    anyAudio = anyAudio || sound;
    anyText = anyText || words;
    files.emplace_back(isImage(path) ? Value::image(path) : Value::file(path));
    photos.push_back(std::move(photo));
    audio.push_back(std::move(sound));
    text.push_back(std::move(words));
  }
  StepOutputs outputs{{"files", Value::list(std::move(files))}};
  if (anyPhoto)
    outputs.emplace("photos", Value::list(std::move(photos)));
  if (anyAudio)
    outputs.emplace("audio", Value::list(std::move(audio)));
  if (anyText)
    outputs.emplace("text", Value::list(std::move(text)));
  return outputs;
}

// One row of the table that `all` and `runFor` walk. A new input type needs a row here as well as
// a registry record under the same name, or `registered` has nothing to point at.
struct InputRun {
  std::string_view type;
  StepOutputs (*run)(const StepRun &);
};

// In registry order.
constexpr InputRun kInputRuns[] = {
    {"text", runText},     {"textlist", runTextlist}, {"audio", runAudio}, {"image", runImage},
    {"photos", runPhotos}, {"files", runFiles},       {"watch", runWatch},
};

// The result of the lookup is not tested, so `type` must be a name the registry holds.
const StepDef &registered(std::string_view type) { return *Steps::find(type); }

} // namespace

std::vector<const StepDef *> InputSteps::all() {
  std::vector<const StepDef *> all;
  for (const InputRun &input : kInputRuns)
    all.push_back(&registered(input.type));
  return all;
}

const StepDef &InputSteps::text() { return registered("text"); }
const StepDef &InputSteps::textlist() { return registered("textlist"); }
const StepDef &InputSteps::audio() { return registered("audio"); }
const StepDef &InputSteps::image() { return registered("image"); }
const StepDef &InputSteps::photos() { return registered("photos"); }
const StepDef &InputSteps::files() { return registered("files"); }
const StepDef &InputSteps::watch() { return registered("watch"); }

StepFunction InputSteps::runFor(std::string_view type) {
  for (const InputRun &input : kInputRuns)
    if (input.type == type)
      return input.run;
  return {};
}

// Built on the first call, which C++ makes thread-safe for a local static, then shared by
// reference without locking.
const std::set<std::string> &InputSteps::textExtensions() {
  static const std::set<std::string> text{"txt", "md", "markdown", "text"};
  return text;
}

std::optional<std::string> InputSteps::given(const Param *setting) {
  if (setting == nullptr)
    return std::nullopt;
  const std::optional<std::string> text = setting->string();
  return text ? pathFrom(*text) : std::nullopt;
}

std::optional<std::set<std::string>> InputSteps::extensions(std::string_view type) {
  // The `vkl::` is needed: inside this member a plain `extensions` would find the member itself,
  // not the free function.
  if (type == "audio")
    return vkl::extensions(RunInputKind::file);
  if (type == "image" || type == "photos")
    return vkl::extensions(RunInputKind::image);
  if (type == "text" || type == "textlist")
    return textExtensions();
  // `files`, `watch` and unknown names end here. None means no filter; an empty set would instead
  // match nothing.
  return std::nullopt;
}

void InputSteps::exists(const std::string &path) {
  if (!existsAt(path))
    throw StepError("no file at " + path + ".");
}

// Nothing removes duplicates: a file that lies in a listed folder and is also named in `files`
// comes back twice.
std::vector<std::string> InputSteps::listed(const std::map<std::string, Param> &params) {
  Paths listed;
  for (const std::string &folder : pathsFrom(setting(params, "folders"))) {
    Paths found = Inputs::expand({folder}, std::nullopt, "", false).files;
    listed.insert(listed.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  }
  for (std::string &file : pathsFrom(setting(params, "files")))
    listed.push_back(std::move(file));
  return listed;
}

StepOutputs InputSteps::split(const std::string &text) {
  return {{"text", Value::text(text)},
          {"lines", textList(Segment::split(Segment::Mode::lines, text))},
          {"sentences", textList(Segment::split(Segment::Mode::sentences, text))},
          {"paragraphs", textList(Segment::split(Segment::Mode::paragraphs, text))}};
}

// The check comes first so that a missing file gets its own message; one that vanishes after it is
// reported as unreadable.
std::string InputSteps::readText(const std::string &path) {
  exists(path);
  std::optional<std::string> bytes = readBytes(path);
  if (!bytes || !isValidUTF8(*bytes))
    throw StepError("could not read " + path + " as UTF-8 text.");
  return std::move(*bytes);
}

} // namespace vkl::flows
