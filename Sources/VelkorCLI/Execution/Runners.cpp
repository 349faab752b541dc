/*
 * Keeps the catalog of model runners and builds the registry that turns an id into a runner
 * object. The catalog rows are fixed in buildTable, while the makers that create the objects
 * arrive through install. On its first use, shared matches makers against rows: a row with a maker
 * gets its runner, and a row without one is listed as pending. The installed makers and the built
 * flag share one mutex, and install has to come before the first call of shared, since the
 * registry is then kept for the rest of the process.
 */
#include "VelkorCLI/Execution/Runners.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vkl {

namespace {

// `help` followed by " Default <value>.", the value printed from the constant the runner uses.
std::string withDefault(const std::string &help, double value) {
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters, so the buffer cannot overflow.
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  // to_chars adds no terminating null, so written.ptr marks the end. The integer defaults arrive
  // here as doubles and still print without a decimal point: piktoLimit 3 gives " Default 3.", and
  // blottiMinimumConfidence 0.6 gives " Default 0.6.".
  return help + " Default " + std::string(std::begin(text), written.ptr) + ".";
}

// Shared by the rows whose runner writes under this rule; snippa words its own, because it can
// write several clip files.
const char *const kForce = "Replace an existing file instead of writing name-2.ext.";
const Intake kTranscriptIntake{"transcript", "transcript"};

// Each row lists id, input kind, result kind, intakes and options, in the field order of
// RunnerRow. The ids have to be lower case, because the registry lower-cases the id it is asked
// for before comparing. Only help built with withDefault follows RunnerDefaults; the other
// defaults, such as "Default 20" for max-faces, are plain text and have to be edited by hand when
// the runner's value changes. Row order is also the order in which runners are made and pending
// ids are listed.
std::vector<RunnerRow> buildTable() {
  using K = RunInputKind;
  return {
      {"pikto",
       K::text,
       std::nullopt,
       {},
       {{"limit", withDefault("How many emoji to suggest.", RunnerDefaults::piktoLimit)}}},
      {"blotti",
       K::text,
       std::nullopt,
       {},
       {{"min-confidence",
         withDefault("Redact only what scores above this confidence, from 0 to 1.",
                     RunnerDefaults::blottiMinimumConfidence)}}},
      {"tagora",
       K::text,
       std::nullopt,
       {},
       {{"top", withDefault("How many topics to list.", RunnerDefaults::tagoraTop)}}},
      {"sonvel",
       K::file,
       "file",
       {},
       {{"output",
         "Where to write the result. By default, Sonvel adds _sonvel to the input's name."},
        {"force", kForce}}},
      {"tonkel",
       K::file,
       std::nullopt,
       {},
       {{"top", withDefault("How many candidate languages to show.", RunnerDefaults::tonkelTop)}}},
      {"glosk",
       K::text,
       std::nullopt,
       {},
       {{"top", withDefault("How many candidate languages to show.", RunnerDefaults::gloskTop)}}},
      {"guardel",
       K::image,
       std::nullopt,
       {},
       {{"threshold", withDefault("Flag an image when its score reaches this value, from 0 to 1.",
                                  RunnerDefaults::guardelThreshold)},
        {"policy", "standard, or allow-topless to allow a bare chest. Default standard."},
        {"quality",
         "How many crops Guardel scores: fast, balanced, or accurate. Default accurate."}}},
      {"lumek",
       K::visual,
       std::nullopt,
       {},
       {{"has", "Keep only the photos with all of these tags, comma-separated, such as "
                "\"dog,beach\". On a video, list the moments with them."},
        {"not", "Leave out the photos with any of these tags, such as \"blurry,screenshot\"."},
        {"strict", "Count a tag only at confidence 0.9 instead of 0.5. Use it before moving or "
                   "deleting files."},
        {"duplicates", "Group near-duplicate photos, the photo to keep first in each group."},
        {"best", "Pick the photo to keep from the set: eyes open first, then the best faces, then "
                 "the keeper score."},
        {"similar-to", "Rank the photos by how alike they are to this photo."},
        {"sort", "Rank the photos by aesthetic, keeper, cover, sharpness, or a tag's confidence."},
        {"limit", "With --sort or --similar-to, how many photos to list."},
        {"crop", "Also write the best crop at this aspect ratio, such as 1:1, 16:9, or 4:5. On a "
                 "video, Lumek crops the thumbnail."},
        {"thumbnail", "On a video, also write the frame that makes the best thumbnail, as "
                      "<input>_thumbnail.jpg."},
        {"every", "On a video, the seconds between the frames Lumek analyzes. Default 1, at most "
                  "100 frames."},
        {"output-dir", "Where crops and thumbnails go. By default, they go beside the input."},
        {"force", kForce},
        {"parts", "What Lumek computes, comma-separated: photo, layout, faces, or sharpness. "
                  "Default all four. Fewer parts run faster."},
        {"max-faces", "The most faces to analyze per photo, most confident first. Default 20."},
        {"tags", "How many tags to print per photo. Default 8. The JSON has every tag above the "
                 "cutoff."},
        {"all-tags", "Put every tag's confidence in the JSON, also those below the cutoff."},
        {"embedding", "Put the 512-number embedding in the JSON, to compare photos later."}}},
      {"dorvik",
       K::file,
       "speakers",
       {kTranscriptIntake},
       {{"names", "Names for the speakers in the order they first speak, such as \"Anna,Ben\"."},
        {"min-share", "Leave out a voice that takes up less than this share of the recording, "
                      "from 0 to 1, such as a laugh or a jingle. Default 0."},
        {"join", "Join a speaker's turns across pauses up to this many seconds. Default 1."},
        {"transcript", "A transcript to label line by line: the --json of sayla, or an .srt or "
                       ".vtt file, up to 32 MB. Pass - to read it from stdin."},
        {"format", "The format to print: text, json, rttm, and with a transcript, srt, vtt, or "
                   "txt. Default text."},
        {"output", "Write one file at this path. Its extension sets the format: rttm, json, and "
                   "with a transcript, srt, vtt, or txt."},
        {"force", kForce}}},
      {"snippa",
       K::file,
       "clips",
       {kTranscriptIntake},
       {{"count",
         "How many clips to look for. By default, Snippa sizes the search to the recording."},
        {"output-dir", "Where the clip files go. By default, they go beside the input."},
        {"transcript", "An .srt, .vtt, or .json transcript of up to 32 MB to use instead of "
                       "transcribing. Pass - to read it from stdin."},
        {"select-only", "Report the moments as timestamps without writing files."},
        {"force", "Replace existing clip files instead of writing name-2.ext."},
        {"captions", "burn draws captions into each clip, srt writes <clip>.srt beside each clip, "
                     "and off writes none. Default off."},
        {"caption-position", "Where burned captions go: bottom, center, or top. Default bottom."},
        {"caption-align",
         "How burned caption lines align: left, center, or right. Default center."},
        {"caption-font", "A font family, or a .ttf or .otf file. Default Inclusive Sans, which "
                         "comes with velkor."},
        {"caption-size", "The text's height as a share of the frame's height, such as 0.06. "
                         "Default 7% of the frame's short side."},
        {"caption-weight", "The text's weight: regular, medium, semibold, bold, black, or 100 to "
                           "900. Default bold."},
        {"caption-color", "The text's color: a name such as white or yellow, or a hex color such "
                          "as #ffcc00. Default white."},
        {"caption-lines", "Caption lines on screen at once, 1 or 2. Default 1 on a vertical clip "
                          "and 2 on a square or wide clip."},
        {"caption-words", "The most words in one caption. Default 5 on a vertical clip, and as "
                          "many as fit the line on a square or wide clip."},
        {"caption-style", "How the text stands out from the picture: shadow, outline, or box. "
                          "Default shadow, a soft shadow."},
        {"quality", "The video quality of a clip with burned captions: high, medium, or low. "
                    "Default high. Every level keeps the source's size and frame rate."}}},
      {"sayla",
       K::file,
       "transcript",
       {},
       {{"timestamps", "Print a time before each sentence."},
        {"srt", "Also write captions as <input>.srt beside the input."},
        {"vtt", "Also write captions as <input>.vtt beside the input."},
        {"txt", "Also write the transcript as <input>.txt beside the input."},
        {"output", "Write one file at this path. Its extension sets the format: srt, vtt, txt, or "
                   "json."},
        {"format", "The format to print: text, srt, vtt, txt, or json. Default text."},
        {"force", kForce},
        {"speakers", "Label each line with its speaker, using Dorvik. Captions and the transcript "
                     "show the names."},
        {"names", "With --speakers, names in the order the speakers first speak, such as "
                  "\"Anna,Ben\"."}}},
      {"hesko", K::file, "spans", {}, {}},
      {"namora", K::text, std::nullopt, {}, {}},
  };
}

} // namespace

// The ids of `excluded`, `unavailable` and `pending` are stored exactly as given; only the
// runners' ids are lower-cased here. No entry of `runners` may be null, because its id is read at
// once.
RunnerRegistry::RunnerRegistry(const std::vector<std::shared_ptr<const ModelRunner>> &runners,
                               std::map<std::string, std::string> excluded,
                               std::map<std::string, std::string> unavailable,
                               std::vector<std::string> pending)
    : excluded_(std::move(excluded)), unavailable_(std::move(unavailable)),
      pending_(std::move(pending)) {
  for (const auto &runner : runners)
    all_[lowercased(runner->id())] = runner;
}

// The pointer is borrowed: the registry shares ownership of the runner, so it stays valid while
// the registry keeps that entry. "Lumek" and "lumek" find the same runner.
const ModelRunner *RunnerRegistry::find(const std::string &id) const {
  auto found = all_.find(lowercased(id));
  return found == all_.end() ? nullptr : found->second.get();
}

// Only the id asked about is lower-cased, so a pending id stored with a capital would never match.
// An excluded id such as kurvo is not pending, because it has no row in the table.
bool RunnerRegistry::isPending(const std::string &id) const {
  return std::find(pending_.begin(), pending_.end(), lowercased(id)) != pending_.end();
}

const std::vector<RunnerRow> &Runners::table() {
  // Built on the first call and then reused, so references to rows stay valid for the rest of the
  // process.
  static const std::vector<RunnerRow> rows = buildTable();
  return rows;
}

// The id is compared exactly, unlike in find, so "Lumek" yields no rows while "lumek" does. An
// empty result does not prove the id unknown: hesko and namora have rows without options.
std::vector<RunOption> Runners::optionRows(const std::string &id) {
  for (const RunnerRow &row : table())
    if (row.id == id)
      return row.options;
  return {};
}

const std::map<std::string, std::string> &Runners::excludedReasons() {
  static const std::map<std::string, std::string> reasons = {
      {"kurvo", "takes stroke points, a job for the SDK"},
      {"pendro", "refines Apple SpeechAnalyzer timestamps; sayla already times every word"},
  };
  return reasons;
}

namespace {

std::mutex installedMakersMutex; // guards installedMakers and sharedBuilt
std::vector<RunnerMaker> installedMakers;
bool sharedBuilt = false;

} // namespace

// Checks the whole maker list before it calls a single make, so a wrong id or a duplicate throws
// before any runner object exists. With makers for tagora and pikto only, the table order puts
// pikto first among the runners, and the other eleven ids become pending in table order.
RunnerRegistry Runners::registry(const std::vector<RunnerMaker> &makers) {
  // Points into `makers`, which the caller keeps alive for the whole call, so no maker function is
  // copied.
  std::map<std::string, const RunnerMaker *> byId;
  for (const RunnerMaker &maker : makers) {
    const bool known = std::any_of(table().begin(), table().end(),
                                   [&](const RunnerRow &row) { return row.id == maker.id; });
    if (!known)
      throw std::logic_error("runner '" + maker.id + "' has no registry row");
    // emplace leaves the existing entry alone and reports false for an id already present, which
    // is how a second maker is noticed instead of silently dropped.
    if (!byId.emplace(maker.id, &maker).second)
      throw std::logic_error("runner '" + maker.id + "' is registered twice");
  }
  std::vector<std::shared_ptr<const ModelRunner>> runners;
  std::vector<std::string> pending;
  // Walks the table rather than the makers, so the order in which runner libraries were installed
  // has no effect on the result.
  for (const RunnerRow &row : table()) {
    auto found = byId.find(row.id);
    if (found != byId.end())
      runners.push_back(found->second->make());
    else
      pending.push_back(row.id);
  }
  // Every model runs here through our own runtime, so nothing is unavailable.
  return RunnerRegistry(runners, excludedReasons(), {}, pending);
}

// Replaces the whole list instead of adding to it, so one call has to bring all the makers. After
// shared has started building, new makers could no longer reach the registry, hence the throw.
void Runners::install(std::vector<RunnerMaker> makers) {
  std::lock_guard lock(installedMakersMutex);
  if (sharedBuilt)
    throw std::logic_error("runners installed after the registry was built");
  installedMakers = std::move(makers);
}

const RunnerRegistry &Runners::shared() {
  // The language runs this initializer once, and other threads that arrive meanwhile wait for it.
  // The mutex is still needed, because install can run at the same time and touches the same list.
  static const RunnerRegistry shared = [] {
    std::lock_guard lock(installedMakersMutex);
    // Set before the build, so install is refused from here on, even if registry throws. After
    // such a throw the static is still uninitialized, and the next call builds again from the same
    // makers.
    sharedBuilt = true;
    // The makers run while the mutex is held, so a make function must not call install or shared:
    // the first would lock a mutex its own thread holds, the second would re-enter this
    // initializer.
    return registry(installedMakers);
  }();
  return shared;
}

} // namespace vkl
