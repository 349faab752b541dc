#include "VelkorRunners/ImageAndMediaRunners.hpp"

#include "AudioIO/AudioFileFormat.hpp"
#include "Guardel/Guardel.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "Sonvel/Sonvel.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorMedia/MediaCutter.hpp"
#include "VelkorRunners/RunnerFormat.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

namespace vkl {
namespace {

using runners::extensionOf;
using runners::requireFile;
using runners::twoDecimals;

class StoredGuardel final : public GuardelRunner::Model {
public:
  bool isDownloaded() override { return guardel_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { guardel_.download(progress); }
  guardel::Moderation analyze(const guardel::ImagePixels &pixels,
                              const guardel::Options &options) override {
    return guardel_.analyze(pixels, options);
  }

private:
  Guardel guardel_;
};

class StoredSonvel final : public SonvelRunner::Model {
public:
  bool isDownloaded() override { return sonvel_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { sonvel_.download(progress); }
  sonvel::Result enhance(const std::string &input, const std::string &output,
                         const std::function<void(const sonvel::Progress &)> &progress) override {
    return sonvel_.enhance(input, output, sonvel::Options::defaults(), progress);
  }

private:
  Sonvel sonvel_;
};

// A name beside `destination` that nothing uses, ending in its extension, for a file that
// someone else writes there; removed when dropped unless it was moved away, and by a signal that
// ends the process first.
class PendingFile {
public:
  explicit PendingFile(const std::string &destination) {
    const std::filesystem::path target(destination);
    const std::string folder = target.parent_path().string();
    const std::string extension = target.extension().string();
    const std::string stem = "." + target.stem().string() + "-";
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::string candidate = folder + "/" + randomFileName(stem, extension);
      std::error_code error;
      if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
        path_ = candidate;
    }
    if (path_.empty())
      throw RunError("could not find a free temporary name beside " + destination + ".");
    listed_ = RemovedOnSignal(path_);
  }
  ~PendingFile() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  const std::string &path() const { return path_; }

  // Moves the finished file to `destination` (Destination::place): replacing only under
  // `force`, a name taken meanwhile stepping aside to the next free one. Returns the path
  // written.
  std::string commit(const std::string &destination, bool force) {
    std::string written;
    try {
      written = Destination::place(path_, destination, force);
    } catch (const std::system_error &error) {
      throw RunError("could not write " + destination + ": " + error.code().message());
    }
    path_.clear();
    listed_.release();
    return written;
  }

private:
  std::string path_;
  RemovedOnSignal listed_;
};

// Whether the enhanced recording can be written in the format `extension` names: one of the
// formats this machine writes, or one of the audio writer's own names for them (wave, aac). A
// name without an extension names no format and is kept (the writer writes WAV under it).
bool writesUnder(const std::string &extension) {
  return extension.empty() || MediaFormat::writable().count(extension) > 0 ||
         AudioFileFormat::inferred(extension).has_value();
}

// Whether `path` names a container that holds a picture (mov, mp4, m4v).
bool holdsPicture(const std::string &path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  const std::optional<MediaFileType> type =
      AVFoundationCutter::fileType(extension.empty() ? extension : extension.substr(1));
  return type == MediaFileType::quickTime || type == MediaFileType::mpeg4 ||
         type == MediaFileType::appleM4V;
}

// Whether the recording has a video stream; a file the cutter cannot read has none, and the
// enhancement then says what is wrong with it.
bool hasPicture(const std::string &path) {
  try {
    return AVFoundationCutter().probe(path).hasVideo;
  } catch (const RunError &) {
    return false;
  }
}

} // namespace

GuardelRunner::GuardelRunner() : GuardelRunner(realModel()) {}
GuardelRunner::GuardelRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

std::shared_ptr<GuardelRunner::Model> GuardelRunner::realModel() {
  return std::make_shared<StoredGuardel>();
}

GuardelRunner::Settings GuardelRunner::settings(const RunArguments &arguments) {
  const double threshold =
      arguments.decimal("threshold").value_or(RunnerDefaults::guardelThreshold);
  if (std::isnan(threshold) || threshold < 0 || threshold > 1)
    throw RunError("threshold must be between 0 and 1.");
  static const std::map<std::string, guardel::Policy> policies = {
      {"standard", guardel::Policy::standard}, {"allow-topless", guardel::Policy::allowTopless}};
  static const std::map<std::string, guardel::Quality> qualities = {
      {"fast", guardel::Quality::fast},
      {"balanced", guardel::Quality::balanced},
      {"accurate", guardel::Quality::accurate}};
  const std::string policy = lowercased(arguments.value("policy").value_or("standard"));
  const auto foundPolicy = policies.find(policy);
  if (foundPolicy == policies.end())
    throw RunError("policy must be standard or allow-topless.");
  const std::string quality = lowercased(arguments.value("quality").value_or("accurate"));
  const auto foundQuality = qualities.find(quality);
  if (foundQuality == qualities.end())
    throw RunError("quality must be fast, balanced, or accurate.");
  return {guardel::Options(threshold, foundPolicy->second, foundQuality->second), policy, quality};
}

guardel::ImagePixels GuardelRunner::pixels(const std::string &path) {
  try {
    return guardel::ImagePixels::contentsOf(path);
  } catch (...) {
    throw RunError("could not read " + path + " as an image.");
  }
}

void GuardelRunner::run(const std::string &input, const RunArguments &arguments,
                        const Output &out) const {
  requireFile(input);
  const Settings chosen = settings(arguments);
  const guardel::ImagePixels image = pixels(input);
  const Palette palette = Palette::resolve(out.noColor, out.json);
  std::optional<guardel::Moderation> moderation;
  {
    Progress progress(palette, out.quiet);
    progress.update(std::nullopt, "analyzing");
    moderation = model().analyze(image, chosen.options);
    progress.finish();
  }
  const guardel::Regions &regions = moderation->regions;
  if (out.json) {
    out.emit(nlohmann::json{{"input", input},
                            {"nsfw", moderation->isNSFW},
                            {"score", moderation->score},
                            {"threshold", chosen.options.threshold},
                            {"policy", chosen.policy},
                            {"quality", chosen.quality},
                            {"regions", guardel::toJSON(regions)}});
    return;
  }
  const Color muted = palette.dim();
  out.line((moderation->isNSFW ? palette.paint(Color::sage, "nsfw") : palette.bold("safe")) + "  " +
           palette.paint(muted, twoDecimals(moderation->score)));
  out.line(palette.paint(muted, "nipples " + twoDecimals(regions.nipples) + "  genitals " +
                                    twoDecimals(regions.genitals) + "  buttocks " +
                                    twoDecimals(regions.buttocks) + "  nude " +
                                    twoDecimals(regions.nude) + "  sex act " +
                                    twoDecimals(regions.sexAct)));
}

SonvelRunner::SonvelRunner() : SonvelRunner(std::make_shared<StoredSonvel>()) {}
SonvelRunner::SonvelRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

void SonvelRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  requireFile(input);
  std::optional<std::string> requested = arguments.value("output");
  // A format this machine cannot write is written as M4A under the name asked for, its extension
  // changed, as the default name does for such an input: no file's content contradicts its name.
  std::optional<std::string> unwritable;
  if (requested && !writesUnder(extensionOf(*requested))) {
    unwritable = requested;
    requested = std::filesystem::path(*requested).replace_extension(".m4a").string();
  }
  std::string extension = extensionOf(input);
  if (!MediaFormat::writable().count(extension))
    extension = "m4a";
  const bool force = arguments.value("force") == "true";
  const std::string destination = Destination::choose(
      requested ? *requested : Destination::sibling(input, "_sonvel", extension), input,
      std::nullopt, force);

  const Palette palette = Palette::resolve(out.noColor, out.json);
  PendingFile pending(destination);
  // A video written to a video container keeps its picture: the enhanced sound goes into a file
  // of its own first, then beside the video stream, copied as it is. A container the audio
  // writer does not write (QuickTime, M4V) gets the sound the same way, through the cutter.
  const bool keepsPicture = holdsPicture(destination) && hasPicture(input);
  const std::string written = extensionOf(destination);
  const bool throughCutter = !written.empty() && !AudioFileFormat::inferred(written);
  std::optional<PendingFile> sound;
  if (keepsPicture || throughCutter)
    sound.emplace(Destination::sibling(destination, "", "m4a"));
  sonvel::Result result;
  {
    Progress progress(palette, out.quiet);
    const std::string enhanced = sound ? sound->path() : pending.path();
    result = model().enhance(input, enhanced, [&](const sonvel::Progress &report) {
      switch (report.phase) {
      case sonvel::Phase::loadingModel:
        progress.update(std::nullopt, FirstLoad::label("sonvel"));
        break;
      case sonvel::Phase::analyzing:
        progress.update(report.fraction, "analyzing");
        break;
      case sonvel::Phase::enhancing:
        progress.update(report.fraction, "enhancing");
        break;
      }
    });
    if (keepsPicture)
      AVFoundationCutter().replaceAudio(input, sound->path(), pending.path());
    else if (sound)
      AVFoundationCutter().cut(sound->path(), {{0, result.durationSec + 1}}, pending.path());
    progress.finish();
  }
  const std::string committed = pending.commit(destination, force);
  FirstLoad::remember("sonvel");
  if (out.json) {
    out.emit(Result{input, committed, result.durationSec, result.processingSec});
    return;
  }
  out.line(committed);
  // Only a format changed behind the user's back gets a note: the default name's, or that of a
  // name asked for in a format this machine cannot write.
  if (!out.quiet && (!requested || unwritable))
    if (const auto note = MediaFormat::changeNote(unwritable.value_or(input), committed))
      std::fprintf(stderr, "%s\n", note->c_str());
  std::string note =
      Format::spoken(result.durationSec) + " of audio in " + Format::elapsed(result.processingSec);
  if (const auto realtime = Format::realtime(result.durationSec, result.processingSec);
      realtime && !realtime->empty())
    note += ", " + *realtime;
  out.note(note + ".");
}

void to_json(nlohmann::json &json, const SonvelRunner::Result &result) {
  json = {{"input", result.input},
          {"output", result.output},
          {"durationSec", result.durationSec},
          {"processingSec", result.processingSec}};
}

} // namespace vkl
