/*
 * Analyses a photo with the Lumek model and reports its kind, scores, tags, faces and an optional
 * crop, as styled text or as one JSON document. The arguments first become one Settings value,
 * which validation, the check for questions about a set and the run itself obtain from the same
 * parser, so they agree on what is refused. A run then decodes the picture, analyses it, writes
 * the crop if one was asked for, and only then prints, because the output names the file written.
 * Videos leave that path early and are handled by their own method. The JSON converters at the end
 * leave out a field that has no value instead of writing null.
 */
#include "VelkorRunners/LumekRunner.hpp"

#include "VelkorRunners/RunnerFiles.hpp"

#include "VelkorRunners/RunnerFormat.hpp"

#include "Lumek/Lumek.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include <unistd.h>

namespace vkl {
namespace {

// The real photo model behind the seam.
class LumekModel final : public LumekRunner::Model {
public:
  bool isDownloaded() override { return model_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { model_.download(progress); }
  lumek::Analysis analyze(const lumek::ImagePixels &pixels,
                          const lumek::Options &options) override {
    return model_.analyze(pixels, options);
  }

private:
  Lumek model_;
};

using runners::asciiLowercased;
using runners::trimmed;

// Reads a comma-separated argument into tags, trimmed and lowercased; a missing argument gives an
// empty list. Pieces that are blank after trimming are dropped, so "Beach, ,SUNSET" becomes beach
// and sunset. Order and repeats are kept.
std::vector<lumek::Tag> tagList(const RunArguments &arguments, const std::string &name) {
  std::vector<lumek::Tag> tags;
  for (const std::string &piece : runners::pieces(arguments.value(name).value_or(""), ',')) {
    std::string tag = asciiLowercased(trimmed(piece));
    if (!tag.empty())
      tags.emplace_back(std::move(tag));
  }
  return tags;
}

} // namespace

// The keys are lowercase because settings lowercases each name before looking it up. The refusal
// there spells out these names by hand, so a part added here must be added to that message too.
const std::map<std::string, lumek::Parts> &LumekRunner::partNames() {
  static const std::map<std::string, lumek::Parts> names = {
      {"photo", lumek::Parts::photo},
      {"layout", lumek::Parts::layout},
      {"faces", lumek::Parts::faces},
      {"sharpness", lumek::Parts::sharpness},
  };
  return names;
}

const std::vector<std::string> &LumekRunner::scoreKeys() {
  static const std::vector<std::string> keys = {"aesthetic", "keeper", "cover", "sharpness"};
  return keys;
}

LumekRunner::LumekRunner() : LumekRunner(realModel()) {}

std::shared_ptr<LumekRunner::Model> LumekRunner::realModel() {
  return std::make_shared<LumekModel>();
}

LumekRunner::LumekRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

// Checks run from top to bottom and the first refusal is thrown, so their order decides which
// message a user with several mistakes sees. It also looks at the disk for the --similar-to file,
// so the same arguments can pass at one time and be refused at another.
LumekRunner::Settings LumekRunner::settings(const RunArguments &arguments) {
  Settings settings;
  lumek::Parts parts = lumek::Parts::all;
  if (const auto text = arguments.value("parts")) {
    // A given list replaces the default of all parts instead of adding to it: the set starts
    // empty, so "photo, Faces" runs just those two.
    parts = lumek::Parts();
    for (const std::string &piece : runners::pieces(*text, ',')) {
      const std::string name = asciiLowercased(trimmed(piece));
      const auto found = partNames().find(name);
      if (found == partNames().end())
        throw RunError("parts are photo, layout, faces, and sharpness, not " + name + ".");
      parts = parts | found->second;
    }
  }
  std::int64_t maxFaces = 20;
  // Presence is tested apart from the value, so text that is not a whole number is refused instead
  // of quietly becoming the default of 20. Both 0 and 100 are accepted.
  if (arguments.has("max-faces")) {
    const auto value = arguments.integer("max-faces");
    if (!value || *value < 0 || *value > 100)
      throw RunError("max-faces must be a whole number between 0 and 100.");
    maxFaces = *value;
  }
  settings.options = lumek::Options(parts, maxFaces);
  settings.level = arguments.flag("strict") ? lumek::Level::strict : lumek::Level::recommended;
  settings.has = tagList(arguments, "has");
  settings.notTags = tagList(arguments, "not");

  // Collects whichever questions were asked before judging them, so that any pair is caught by the
  // one size check below, whatever order they were given in. With none asked, settings.question
  // stays unset.
  std::vector<Question> questions;
  if (arguments.flag("duplicates"))
    questions.push_back({Question::Duplicates{}});
  if (arguments.flag("best"))
    questions.push_back({Question::Best{}});
  if (const auto path = arguments.value("similar-to"))
    questions.push_back({Question::Similar{*path}});
  // The key is lowercased, so "Keeper" and "keeper" ask the same thing; it is not compared with
  // scoreKeys at this point.
  if (const auto key = arguments.value("sort"))
    questions.push_back({Question::Sort{asciiLowercased(*key)}});
  if (questions.size() > 1)
    throw RunError(
        "--duplicates, --best, --similar-to, and --sort each ask one question. Pass one of them.");
  if (!questions.empty())
    settings.question = questions.front();
  if (settings.question) {
    if (const auto *similar = std::get_if<Question::Similar>(&settings.question->value)) {
      // The overload with an error code does not throw for a path that cannot be examined; it
      // returns false, and the user gets the same "no file" message as for a missing one.
      std::error_code error;
      if (!std::filesystem::exists(similar->path, error))
        throw RunError("no file at " + similar->path + ".");
    }
  }
  if (arguments.has("limit")) {
    const auto value = arguments.integer("limit");
    if (!value || *value < 1)
      throw RunError("limit must be a whole number above 0.");
    settings.limit = *value;
  }
  if (const auto text = arguments.value("crop")) {
    const auto ratio = Pictures::aspect(*text);
    if (!ratio)
      throw RunError("crop is an aspect like 1:1, 16:9, or 4:5, not " + *text + ".");
    // Keeps the text beside the number: the text is repeated as the aspect in the JSON, while
    // cropBox computes with the ratio.
    settings.crop = std::make_pair(*text, *ratio);
  }
  // Has to come after both the parts and the crop are parsed, since it compares the two. Without
  // this check the conflict would only surface after the picture had been analysed.
  if (settings.crop && !parts.contains(lumek::Parts::layout))
    throw RunError("a crop needs the layout part. Leave --parts out, or add layout.");
  settings.thumbnail = arguments.flag("thumbnail");
  if (const auto every = arguments.decimal("every")) {
    // Written as a negated comparison so that NaN is refused too: NaN >= 0.1 is false, whereas a
    // plain "less than 0.1" test would let it through.
    if (!(*every >= 0.1))
      throw RunError("every must be 0.1 seconds or more.");
    settings.every = *every;
  }
  settings.outputDir = arguments.value("output-dir");
  settings.force = arguments.flag("force");
  // Zero is a valid count here, unlike for limit: show then prints no tag line at all.
  if (arguments.has("tags")) {
    const auto value = arguments.integer("tags");
    if (!value || *value < 0)
      throw RunError("tags must be a whole number, 0 or more.");
    settings.shown = *value;
  }
  settings.allTags = arguments.flag("all-tags");
  settings.embedding = arguments.flag("embedding");
  return settings;
}

// Only the refusals matter here; the parsed settings are dropped and run parses the arguments
// again.
void LumekRunner::validate(const RunArguments &arguments) const { (void)settings(arguments); }

// Keeps the model's own message and appends the hint about access, because a missing token is a
// likely cause. Failures that derive from std::exception all leave here as a RunError.
void LumekRunner::download(const RunnerProgress &progress) const {
  try {
    model().download(progress);
  } catch (const std::exception &error) {
    throw RunError(std::string("could not download lumek: ") + error.what() +
                   " Lumek is in closed beta, so set HF_TOKEN to a Hugging Face token with "
                   "access to velkor-labs/lumek.");
  }
}

// True when the arguments ask for one of the four questions or filter by --has or --not. Refused
// arguments count as no question instead of throwing, so a caller that needs the reason must go
// through validate.
bool LumekRunner::asksSetQuestion(const RunArguments &arguments) const {
  try {
    const Settings parsed = settings(arguments);
    return parsed.question.has_value() || !parsed.has.empty() || !parsed.notTags.empty();
  } catch (const RunError &) {
    return false;
  }
}

void LumekRunner::run(const std::string &input, const RunArguments &arguments,
                      const Output &out) const {
  runners::requireFile(input);
  const Settings parsed = settings(arguments);
  // Decided before anything is decoded, since a video cannot be read as a single picture.
  if (isVideo(input)) {
    video(input, parsed, out);
    return;
  }
  Progress progress(Palette::resolve(out.noColor, out.json), out.quiet);
  progress.update(std::nullopt, "analyzing");
  const lumek::ImagePixels pixels = Pictures::pixels(input);
  const lumek::Analysis analysis = analyze(pixels, input, parsed);
  // Ends the progress display before the crop is written and the result printed, so the two do not
  // mix on a terminal.
  progress.finish();
  std::optional<Crop> crop;
  if (parsed.crop) {
    const auto box = cropBox(analysis, parsed.crop->second);
    if (!box)
      throw RunError("Lumek found no crop for " + input + ".");
    // Cuts from the pixels already decoded for the analysis, so the box and the picture it is
    // applied to match. A crop that cannot be found or written throws before anything is printed.
    crop = Crop{parsed.crop->first, *box, writeCrop(pixels, *box, input, parsed)};
  }
  if (out.json)
    out.emit(document(analysis, input, std::nullopt, crop, parsed));
  else
    show(analysis, crop, parsed, out);
}

// Turns the model's own error into a RunError that names the input. Other exceptions pass through
// unchanged.
lumek::Analysis LumekRunner::analyze(const lumek::ImagePixels &pixels, const std::string &input,
                                     const Settings &settings) const {
  try {
    return model().analyze(pixels, settings.options);
  } catch (const LumekError &error) {
    throw RunError("could not analyze " + input + ": " +
                   std::string(LumekError::messageOf(error.errorCase())));
  }
}

// Builds the JSON form of one analysis. `time` is empty for a photo, as run passes it, and the
// crop is moved in as given, so it must already have been written.
LumekRunner::Photo LumekRunner::document(const lumek::Analysis &analysis, const std::string &input,
                                         std::optional<double> time, std::optional<Crop> crop,
                                         const Settings &settings) {
  Photo photo;
  photo.input = input;
  photo.time = time;
  photo.model = analysis.model;
  photo.width = analysis.width;
  photo.height = analysis.height;
  if (analysis.kind)
    photo.kind = analysis.kind->rawValue;
  photo.scores = analysis.scores;
  if (analysis.details && analysis.details->sharpness)
    photo.sharpness = analysis.details->sharpness->score;
  photo.rotation = analysis.rotation;
  const double cutoff = lumek::cutoff(settings.level);
  // The cutoff is inclusive: a tag whose confidence equals it is kept. Under --all-tags the cutoff
  // is ignored and each confidence goes in, however low.
  for (const auto &[tag, confidence] : analysis.confidences)
    if (settings.allTags || confidence >= cutoff)
      photo.tags[tag.rawValue] = confidence;
  if (analysis.faces) {
    // Creates the list before filling it, so an analysis that looked for faces and found none
    // gives an empty list, while one without face results leaves the field out.
    photo.faces.emplace();
    for (const lumek::Face &face : *analysis.faces)
      photo.faces->push_back({face.box, face.detectionConfidence, face.quality, face.pose,
                              lumek::untagged(face.confidences)});
  }
  photo.people = analysis.people;
  photo.pets = analysis.pets;
  photo.crop = std::move(crop);
  // Copied only on request, so the numbers stay out of the document by default.
  if (settings.embedding)
    photo.embedding = analysis.embedding;
  return photo;
}

namespace {

std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// Formats up to three numbers; arguments the format does not use are ignored, as printf allows.
// The result is cut at 127 characters, so a longer format needs a larger buffer.
std::string formatted(const char *format, double a, double b = 0, double c = 0) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

std::string plural(std::size_t count, const std::string &word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

} // namespace

// Prints up to four lines: kind with scores, tags, a summary of faces, pets and rotation, and the
// crop's path. Apart from the first, a line with nothing to say is left out, not printed empty.
void LumekRunner::show(const lumek::Analysis &analysis, const std::optional<Crop> &crop,
                       const Settings &settings, const Output &out) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  std::string first = palette.bold(analysis.kind ? spaced(analysis.kind->rawValue) : "photo");
  if (analysis.scores)
    first += "  " + palette.paint(palette.dim(),
                                  formatted("keeper %.2f  aesthetic %.2f  cover %.2f",
                                            analysis.scores->keeper, analysis.scores->aesthetic,
                                            analysis.scores->cover));
  if (analysis.details && analysis.details->sharpness)
    first += palette.paint(palette.dim(),
                           formatted("  sharpness %.2f", analysis.details->sharpness->score));
  out.line(first);

  std::string tags;
  long long shown = 0;
  for (const lumek::Tag &tag : analysis.tags(settings.level)) {
    if (shown >= settings.shown)
      break;
    // The kind already heads the first line, so it is not repeated, and skipping it uses up none
    // of the allowance: with --tags 2 and the kind first in the list, the second and third tags
    // are shown.
    if (analysis.kind && tag == *analysis.kind)
      continue;
    tags += (tags.empty() ? "" : ", ") + spaced(tag.rawValue);
    ++shown;
  }
  if (!tags.empty())
    out.line(tags);

  std::vector<std::string> parts;
  if (analysis.faces && !analysis.faces->empty()) {
    std::string part = plural(analysis.faces->size(), "face");
    // Judged at the same level as the tags, so --strict can lower this count.
    const auto closed =
        std::count_if(analysis.faces->begin(), analysis.faces->end(), [&](const lumek::Face &face) {
          return face.has(lumek::Tag("eyes_closed"), settings.level);
        });
    if (closed > 0)
      part += ", " + std::to_string(closed) + " with eyes closed";
    parts.push_back(part);
  }
  if (analysis.pets && !analysis.pets->empty())
    parts.push_back(plural(analysis.pets->size(), "pet"));
  if (analysis.rotation)
    parts.push_back("turned " + std::to_string(*analysis.rotation) + "\u00B0 clockwise");
  if (!parts.empty()) {
    std::string summary;
    for (const std::string &part : parts)
      summary += (summary.empty() ? "" : ", ") + part;
    out.line(palette.paint(palette.dim(), summary));
  }
  if (crop && crop->file)
    out.line(palette.paint(palette.dim(), "crop  " + *crop->file));
}

// Trims the model's best box to exactly the aspect asked for. Box edges are fractions of the
// image, so sides are compared in pixels and converted back. Only the side that is too long
// shrinks, around its centre, so the result stays inside the model's box. No box from the model
// gives no result.
std::optional<lumek::Box> LumekRunner::cropBox(const lumek::Analysis &analysis, double aspect) {
  auto best = analysis.bestCrop(aspect);
  if (!best)
    return std::nullopt;
  lumek::Box box = *best;
  const double imageWidth = static_cast<double>(analysis.width);
  const double imageHeight = static_cast<double>(analysis.height);
  const double w = (box.x1 - box.x0) * imageWidth;
  const double h = (box.y1 - box.y0) * imageHeight;
  // A box without area is returned as it is, because the ratio below would divide by zero.
  if (!(w > 0) || !(h > 0))
    return box;
  // Too wide, so the width is cut. In a 1000x500 image a box from 0.1 to 0.9 across the full
  // height is 800x500, a ratio of 1.6. For 1:1, half is 1 * 500 / 1000 / 2 = 0.25, giving 0.25 to
  // 0.75, or 500x500.
  if (aspect < w / h) {
    const double centre = (box.x0 + box.x1) / 2;
    const double half = aspect * h / imageWidth / 2;
    box.x0 = centre - half;
    box.x1 = centre + half;
  } else {
    // Too tall, or already right. For 2:1 the same 800x500 box gets a half of 800 / 2 / 500 / 2 =
    // 0.4, so it runs from 0.1 to 0.9 down the image, which is 800x400.
    const double centre = (box.y0 + box.y1) / 2;
    const double half = w / aspect / imageHeight / 2;
    box.y0 = centre - half;
    box.y1 = centre + half;
  }
  return box;
}

std::string LumekRunner::destination(const std::string &input, const std::string &suffix,
                                     const std::string &extension, const Settings &settings) {
  return Destination::choose(Destination::sibling(input, suffix, extension), input,
                             settings.outputDir, settings.force);
}

std::string LumekRunner::writeCrop(const lumek::ImagePixels &pixels, const lumek::Box &box,
                                   const std::string &input, const Settings &settings) {
  return writeSideImage(pixels, box, input, "_crop", cropExtension(input), settings);
}

// Returns the path really written, which can differ from the one chosen first, so callers should
// report the return value. Encoding happens before the file is touched, and its errors are not
// reworded here.
std::string LumekRunner::writeSideImage(const lumek::ImagePixels &pixels,
                                        const std::optional<lumek::Box> &box,
                                        const std::string &input, const std::string &suffix,
                                        const std::string &extension, const Settings &settings) {
  const std::string path = destination(input, suffix, extension, settings);
  const std::vector<std::uint8_t> bytes = Pictures::encoded(pixels, box, path);
  // Whole or not at all: without --force a file that appeared since the free name was chosen is
  // never overwritten (the next free name is taken instead).
  try {
    return runners::writeOutput(path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()},
                                settings.force);
  } catch (const std::system_error &) {
    throw RunError("could not write " + path + ".");
  }
}

// Crops each photo in turn and returns the results by input path; without --crop it returns an
// empty map and decodes nothing. The first photo without a crop stops the loop, and crops written
// before it stay on disk.
std::map<std::string, LumekRunner::Crop>
LumekRunner::writeCrops(const std::vector<std::pair<std::string, lumek::Analysis>> &photos,
                        const Settings &settings, const Output &out) {
  std::map<std::string, Crop> crops;
  if (!settings.crop)
    return crops;
  for (const auto &[input, analysis] : photos) {
    // An analysis does not carry the pixels, so the picture is decoded again; they live for one
    // pass of the loop, which keeps a long list from holding all its pictures in memory.
    const lumek::ImagePixels pixels = Pictures::pixels(input);
    const auto box = cropBox(analysis, settings.crop->second);
    if (!box)
      throw RunError("Lumek found no crop for " + input + ".");
    const std::string file = writeCrop(pixels, *box, input, settings);
    crops[input] = Crop{settings.crop->first, *box, file};
    // Goes to stderr, which keeps these lines apart from the results on standard output.
    if (!out.json && !out.quiet)
      std::fprintf(stderr, "crop  %s\n", file.c_str());
  }
  return crops;
}

void LumekRunner::warnUnknown(const std::vector<lumek::Tag> &tags,
                              const std::vector<lumek::Analysis> &analyses, const Output &) {
  // With no analyses each tag would look unknown, so nothing is said.
  if (tags.empty() || analyses.empty())
    return;
  for (const lumek::Tag &tag : tags) {
    // A tag is known once any analysis holds a confidence for it, however low. The warning is
    // therefore about names the model did not score, not about tags that no photo matched.
    const bool known = std::any_of(analyses.begin(), analyses.end(), [&](const lumek::Analysis &a) {
      return a.confidence(tag).has_value();
    });
    if (!known)
      std::fprintf(stderr,
                   "Lumek has no tag %s, or the part it needs did not run. `velkor docs lumek` "
                   "lists the tags.\n",
                   tag.rawValue.c_str());
  }
}

// Goes by the name alone, without opening the file: "clip.MP4" is looked up as mp4. A name without
// an extension is looked up as an empty string.
bool LumekRunner::isVideo(const std::string &input) {
  std::string extension = std::filesystem::path(input).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  return videoExtensions().count(asciiLowercased(extension)) > 0;
}

// Keeps the input's format where it is in the list, lowercased, and otherwise falls back to JPEG:
// "a.PNG" gives png, while "a.webp" or a name without an extension gives jpg.
std::string LumekRunner::cropExtension(const std::string &input) {
  static const std::set<std::string> kept = {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff"};
  std::string extension = std::filesystem::path(input).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  extension = asciiLowercased(extension);
  return kept.count(extension) ? extension : "jpg";
}

void to_json(nlohmann::json &json, const LumekRunner::Face &face) {
  json = nlohmann::json{{"box", face.box},
                        {"confidence", face.confidence},
                        {"quality", face.quality},
                        {"pose", face.pose},
                        {"tags", face.tags}};
}

void to_json(nlohmann::json &json, const LumekRunner::Crop &crop) {
  json = nlohmann::json{{"aspect", crop.aspect}, {"box", crop.box}};
  if (crop.file)
    json["file"] = *crop.file;
}

void to_json(nlohmann::json &json, const LumekRunner::Photo &photo) {
  json = nlohmann::json{{"input", photo.input},
                        {"model", photo.model},
                        {"width", photo.width},
                        {"height", photo.height},
                        {"tags", photo.tags}};
  // Keeps the field an object when no tag passed the cutoff, so readers can look up a tag without
  // first checking the type.
  if (photo.tags.empty())
    json["tags"] = nlohmann::json::object();
  // Writes a key only when its optional holds a value. An empty list still counts as a value, so
  // "faces" can appear as [] and then means something other than being absent.
  const auto put = [&](const char *key, const auto &value) {
    if (value)
      json[key] = *value;
  };
  put("time", photo.time);
  put("kind", photo.kind);
  put("scores", photo.scores);
  put("sharpness", photo.sharpness);
  put("rotation", photo.rotation);
  put("faces", photo.faces);
  put("people", photo.people);
  put("pets", photo.pets);
  put("crop", photo.crop);
  put("embedding", photo.embedding);
}

void to_json(nlohmann::json &json, const LumekRunner::Thumbnail &thumbnail) {
  json = nlohmann::json{{"time", thumbnail.time}};
  if (thumbnail.cover)
    json["cover"] = *thumbnail.cover;
  if (thumbnail.crop)
    json["crop"] = *thumbnail.crop;
  if (thumbnail.file)
    json["file"] = *thumbnail.file;
}

void to_json(nlohmann::json &json, const LumekRunner::Span &span) {
  json = nlohmann::json{{"start", span.start}, {"end", span.end}};
}

void to_json(nlohmann::json &json, const LumekRunner::Video &video) {
  // Tags and frames start as an empty object and an empty array, so both keys keep their type even
  // when the loops below add nothing.
  json = nlohmann::json{{"input", video.input},
                        {"durationSec", video.durationSec},
                        {"every", video.every},
                        {"tags", nlohmann::json::object()},
                        {"frames", nlohmann::json::array()}};
  for (const auto &[tag, share] : video.tags)
    json["tags"][tag] = share;
  for (const LumekRunner::Photo &frame : video.frames)
    json["frames"].push_back(frame);
  if (video.kind)
    json["kind"] = *video.kind;
  if (video.thumbnail)
    json["thumbnail"] = *video.thumbnail;
  // Present but empty is written as [], which a reader can tell from a video that carries no
  // matches field.
  if (video.matches) {
    json["matches"] = nlohmann::json::array();
    for (const LumekRunner::Span &span : *video.matches)
      json["matches"].push_back(span);
  }
}

void to_json(nlohmann::json &json, const LumekRunner::Group &group) {
  // The array is created up front, so a group without others still has an "others" list.
  json = nlohmann::json{{"keep", group.keep}, {"others", nlohmann::json::array()}};
  for (const std::string &other : group.others)
    json["others"].push_back(other);
}

void to_json(nlohmann::json &json, const LumekRunner::Duplicates &duplicates) {
  json = nlohmann::json{{"photos", duplicates.photos}, {"groups", nlohmann::json::array()}};
  for (const LumekRunner::Group &group : duplicates.groups)
    json["groups"].push_back(group);
}

void to_json(nlohmann::json &json, const LumekRunner::Best &best) {
  json = nlohmann::json{{"best", best.best}, {"photos", best.photos}};
}

void to_json(nlohmann::json &json, const LumekRunner::Ranked &ranked) {
  json = nlohmann::json{{"input", ranked.input}, {"score", ranked.score}};
}

} // namespace vkl
