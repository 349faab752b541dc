/*
 * Holds the registry of step types: one record per type with its ports, default settings, flags
 * and run function. `makeAll` lists the records, and `def` completes each by asking the step
 * groups for the function that runs it. `Steps::all` builds the list on first use and keeps it,
 * and `Steps::byType` indexes that same list by pointer, so the list must not change afterwards.
 * The lookups by port, setting and type name return pointers into these records, or null when
 * nothing matches.
 */
#include "VelkorFlows/Steps.hpp"

#include "VelkorFlows/FileSteps.hpp"
#include "VelkorFlows/InputSteps.hpp"
#include "VelkorFlows/LogicSteps.hpp"
#include "VelkorFlows/ModelSteps.hpp"
#include "VelkorFlows/OutputSteps.hpp"
#include "VelkorFlows/PhotoSteps.hpp"

#include <array>
#include <cstdlib>

namespace vkl::flows {

namespace {

// The texts stand in the order of the enum's values, since a value is used directly as an index.
// The assertion below catches a missing or extra text, but not two that are swapped.
constexpr std::array<std::string_view, 4> kPortTypeTexts{"text", "audio", "image", "any"};
static_assert(kPortTypeTexts.size() == static_cast<std::size_t>(PortType::any) + 1);
constexpr std::array<std::string_view, 4> kCategoryTexts{"input", "model", "logic", "output"};
static_assert(kCategoryTexts.size() == static_cast<std::size_t>(StepCategory::output) + 1);

// Each flag is its own bit, so they combine with |: `list | optional` is 3, and `port` tests the
// bits one by one.
enum PortFlags : unsigned { plain = 0, list = 1, optional = 2, each = 4 };

Port port(const char *id, PortType type, unsigned flags = plain) {
  return Port{id, type, (flags & list) != 0, (flags & optional) != 0, (flags & each) != 0};
}

// Short names for the table below. They share their spelling with ids such as "text", but the
// quoted one is the port's name and the bare one its type.
constexpr PortType text = PortType::text;
constexpr PortType audio = PortType::audio;
constexpr PortType image = PortType::image;
constexpr PortType any = PortType::any;

using Defaults = std::vector<std::pair<std::string, Param>>;
// These are set up when the program starts, and `makeAll` copies them into the records.
// `Steps::all` should therefore not be called first from another file's static initialisation,
// whose order against this one is not fixed.
const Param kNull{};
const Param kEmptyList{Param::Array{}};

// The type's run until its step is built: every run fails, naming the type.
StepFunction notBuilt(const std::string &type) {
  // The type is captured by value, because the function is stored in the record and outlives the
  // argument.
  return [type](const StepRun &) -> StepOutputs { throw StepError(type + " is not built yet."); };
}

// Named pairs for the last argument of `def`, so a row reads kMaps or kWhole instead of two bare
// Booleans. They end up in the record's `noMap` and `anyInput`.
struct Flags {
  bool noMap = false;
  bool anyInput = false;
};
constexpr Flags kMaps{false, false};
constexpr Flags kWhole{true, false};

// Builds one record. The braces fill StepDef by position, so a field added or moved there needs
// the same change here. The run starts as `notBuilt`, which remains in place when no group knows
// the type, so such a type is still listed and fails only when it runs.
StepDef def(const char *type, StepCategory category, std::optional<std::string> model,
            const char *summary, std::vector<Port> inputs, std::vector<Port> outputs,
            Defaults defaults, Flags flags) {
  StepDef made{type,
               summary,
               category,
               std::move(model),
               std::move(inputs),
               std::move(outputs),
               std::move(defaults),
               flags.noMap,
               flags.anyInput,
               std::nullopt,
               notBuilt(type)};
  // An empty function tests false, so the first group that returns one wins and later groups are
  // not asked. For "lumek" the first five return nothing and PhotoSteps supplies the run. The
  // `model` in this chain is a step function; the parameter of that name has already been moved
  // into the record.
  if (StepFunction built = InputSteps::runFor(type))
    made.run = std::move(built);
  else if (StepFunction model = ModelSteps::runFor(type))
    made.run = std::move(model);
  else if (StepFunction logic = LogicSteps::runFor(type))
    made.run = std::move(logic);
  else if (StepFunction output = OutputSteps::runFor(type))
    made.run = std::move(output);
  else if (StepFunction file = FileSteps::runFor(type))
    made.run = std::move(file);
  else if (StepFunction photo = PhotoSteps::runFor(type))
    made.run = std::move(photo);
  // Asked once, while the registry is being built. The answer then stays in the record for the
  // life of the process, even if the machine changes meanwhile.
  made.unavailable = PhotoSteps::unavailable(type);
  return made;
}

// The photo-understanding step's outputs, one per field of its reading, in field order.
constexpr const char *kLumekFields[] = {
    "subject", "scenes",    "type",    "animal",     "people", "pets",      "keeper",
    "reason",  "aesthetic", "cover",   "sharp",      "blur",   "sensitive", "faces",
    "smile",   "eyesOpen",  "looking", "expression", "shot",   "crop",      "detail"};

// Each field becomes an output of type `any` with the field's own name. `runLumek` fills outputs
// by the names in LumekFields, so the two lists have to agree.
std::vector<Port> lumekOutputs() {
  std::vector<Port> outputs;
  for (const char *field : kLumekFields)
    outputs.push_back(port(field, any));
  return outputs;
}

// `template` takes one optional input per blank it fills.
std::vector<Port> templateInputs() {
  // The port ids double as the blank names a template can mention, as in {{a}}, so they must match
  // what the step looks up.
  std::vector<Port> inputs;
  for (const char *name : {"a", "b", "c"})
    inputs.push_back(port(name, any, optional));
  return inputs;
}

// The order of the rows is the registry order, which `schemaEntries` passes on. A type name may
// appear only once, because `Steps::index` aborts on a second. The port ids and setting names are
// the exact strings the run functions look up, as `runGuardel` does with "threshold", so a rename
// has to be made on both sides.
std::vector<StepDef> makeAll() {
  using C = StepCategory;
  const auto none = std::nullopt;
  std::vector<StepDef> all;
  // Input group.
  all.push_back(def("text", C::input, none,
                    "Text from the command line, stdin, a file, or the flow itself.", {},
                    {port("text", text), port("lines", text, each), port("sentences", text, each),
                     port("paragraphs", text, each)},
                    {{"text", Param("")}}, kMaps));
  all.push_back(def("textlist", C::input, none,
                    "Several texts, one item each: lines on stdin, files, or a list in the flow.",
                    {}, {port("items", any, each)}, {{"items", kEmptyList}}, kMaps));
  // The default is null rather than "": null has no `string` reading, while an empty text reads as
  // "".
  all.push_back(def("audio", C::input, none, "An audio or video file.", {}, {port("audio", audio)},
                    {{"file", kNull}}, kMaps));
  all.push_back(def("image", C::input, none, "A photo.", {}, {port("image", image)},
                    {{"file", kNull}}, kMaps));
  all.push_back(def("photos", C::input, none, "Several photos at once, as a list.", {},
                    {port("photos", image, each)}, {{"files", kEmptyList}}, kMaps));
  all.push_back(def("files", C::input, none, "Files, or every file in some folders, as a list.", {},
                    {port("files", any, each)}, {{"files", kEmptyList}, {"folders", kEmptyList}},
                    kMaps));
  all.push_back(def("watch", C::input, none,
                    "The files in a folder, as photos, recordings, texts, and files.", {},
                    {port("files", any, each), port("photos", image, each),
                     port("audio", audio, each), port("text", text, each)},
                    {{"folder", Param("")}, {"files", kEmptyList}}, kMaps));
  // Model group.
  all.push_back(def("sayla", C::model, "sayla", "Transcribes speech, with a time on every word.",
                    {port("audio", audio)},
                    {port("text", text), port("sentences", text, each), port("words", any)}, {},
                    kMaps));
  // `words` combines two flags: it takes a list, and it may be left out.
  all.push_back(
      def("dorvik", C::model, "dorvik",
          "Tells the speakers apart. With words from sayla, labels each line with who said it.",
          {port("audio", audio), port("words", any, list | optional)},
          {port("text", text), port("turns", any, each), port("speakers", any), port("lines", any),
           port("paragraphs", text, each), port("speaker", text, each)},
          {{"names", Param("")}}, kMaps));
  all.push_back(def("sonvel", C::model, "sonvel",
                    "Takes the noise and echo out of a recording and levels the voice. A video "
                    "keeps its picture.",
                    {port("audio", audio)}, {port("audio", audio)},
                    {{"loudness", Param("podcast")}}, kMaps));
  all.push_back(def("tonkel", C::model, "tonkel", "Names the language spoken in a recording.",
                    {port("audio", audio)},
                    {port("language", text), port("reliable", any), port("candidates", any)}, {},
                    kMaps));
  all.push_back(
      def("glosk", C::model, "glosk", "Names the language of a short text.", {port("text", text)},
          {port("language", text), port("reliable", any), port("candidates", any)}, {}, kMaps));
  // The confidence is a fraction held as a double. kWhole sets `noMap`, unlike most of the other
  // model steps.
  all.push_back(def("blotti", C::model, "blotti",
                    "Replaces personal data in a text with placeholders. The same data gets the "
                    "same placeholder.",
                    {port("text", text)},
                    {port("text", text), port("found", any), port("count", any)},
                    {{"confidence", Param(0.6)}}, kWhole));
  // Param(3) holds the double 3.0, whose `integer` reading is 3, so a limit given as 3 or as 3.0
  // compares equal.
  all.push_back(def("tagora", C::model, "tagora", "Tags what a text is about, from 36 topics.",
                    {port("text", text)}, {port("top", text), port("topics", any)},
                    {{"limit", Param(3)}}, kMaps));
  all.push_back(def("pikto", C::model, "pikto", "Suggests the emoji that fit a text.",
                    {port("text", text)}, {port("emoji", text), port("list", any)},
                    {{"limit", Param(3)}}, kMaps));
  all.push_back(def("hesko", C::model, "hesko",
                    "Finds the uh, um, and hmm in a recording, with times.", {port("audio", audio)},
                    {port("fillers", any, each), port("count", any)}, {}, kMaps));
  all.push_back(def("captions", C::logic, none,
                    "Writes captions as SRT and WebVTT from words with times. With turns from "
                    "dorvik, names each speaker.",
                    {port("words", any, list), port("turns", any, list | optional)},
                    {port("srt", text), port("vtt", text)}, {}, kMaps));
  // The settings that default to null have no reading of any kind, so a step can tell them from a
  // chosen value. The others start from a concrete text.
  all.push_back(def("snippa", C::model, "snippa",
                    "Cuts the moments worth sharing out of a recording, with captions burned in "
                    "or written beside each clip.",
                    {port("audio", audio), port("words", any, list)},
                    {port("files", any), port("clips", any, each)},
                    {{"count", kNull},
                     {"captions", Param("off")},
                     {"position", Param("bottom")},
                     {"align", Param("center")},
                     {"font", kNull},
                     {"size", kNull},
                     {"weight", Param("bold")},
                     {"color", Param("white")},
                     {"style", Param("shadow")},
                     {"quality", Param("high")},
                     {"lines", kNull},
                     {"words", kNull}},
                    kMaps));
  // Photo group.
  all.push_back(def("lumek", C::model, "lumek",
                    "Reads a photo: what it shows, its kind, its quality, its faces, and its "
                    "framing.",
                    {port("image", image)}, lumekOutputs(), {{"fields", kNull}}, kMaps));
  // This 0.5 is separate from the `defaultThreshold` that `runGuardel` falls back on when the
  // setting is absent or has no number reading. Changing one does not change the other.
  all.push_back(def("guardel", C::model, "guardel",
                    "Checks whether a photo is safe to show: no nudity or sexual activity.",
                    {port("image", image)},
                    {port("safe", any), port("score", any), port("image", image)},
                    {{"threshold", Param(0.5)}}, kMaps));
  // Listed under logic yet naming a model, because `runDuplicates` gets its analyses from the
  // lumek model. It compares the photos with one another, so it needs them together in one run,
  // hence kWhole.
  all.push_back(def("duplicates", C::logic, "lumek",
                    "Finds near-duplicate photos, and splits the photos to keep from the rest.",
                    {port("photos", image, list)},
                    {port("keep", image, each), port("others", image, each), port("groups", any)},
                    {}, kWhole));
  // Recognition runs on Tesseract here.
  all.push_back(def("readtext", C::logic, none,
                    "Reads the text in a photo, a scan, or a screenshot, with Tesseract.",
                    {port("image", image)}, {port("text", text), port("lines", text, each)},
                    {{"fast", Param(false)}}, kMaps));
  // Logic group.
  all.push_back(def("if", C::logic, none,
                    "Sends each value down yes or no, by a check on it or on another value.",
                    {port("value", any), port("test", any, optional)},
                    {port("yes", any), port("no", any)},
                    {{"op", Param("equals")}, {"operand", Param("")}}, kWhole));
  // The only record with `anyInput` set, and both its inputs are optional.
  all.push_back(def("merge", C::logic, none,
                    "Joins the yes and no of an if back together, item by item.",
                    {port("a", any, optional), port("b", any, optional)}, {port("value", any)}, {},
                    Flags{true, true}));
  all.push_back(def("list", C::logic, none,
                    "Sorts, slices, or counts a list. To sort by a score, wire the score into the "
                    "`by` input.",
                    {port("items", any, list), port("by", any, list | optional)},
                    {port("result", any)}, {{"op", Param("firstN")}, {"n", Param(0)}}, kWhole));
  all.push_back(def("best", C::logic, none, "Picks the item with the highest score.",
                    {port("items", any, list), port("scores", any, list)},
                    {port("best", any), port("score", any)}, {}, kWhole));
  // The default template is just {{a}}, which gives back the first input's text unchanged.
  all.push_back(def("template", C::logic, none,
                    "Fills {{a}}, {{b}}, and {{c}} into a text, with {{date}}, {{time}}, and "
                    "{{b|lang}} for a language's name.",
                    templateInputs(), {port("text", text)}, {{"template", Param("{{a}}")}},
                    kWhole));
  all.push_back(def("join", C::logic, none,
                    "Joins a list into one text, a line, a space, a comma, or a blank line apart.",
                    {port("items", any, list)}, {port("text", text)},
                    {{"separator", Param("newline")}}, kWhole));
  // Both the input and the output are `any`, since the value can be a photo, a recording, a text
  // or a table. `to` starts empty.
  all.push_back(def("convert", C::logic, none,
                    "Saves a photo as JPEG, PNG, TIFF, or HEIC, audio as M4A, WAV, AIFF, or CAF, "
                    "text as .txt or .md, and a table as CSV or JSON.",
                    {port("value", any)}, {port("file", any)}, {{"to", Param("")}}, kMaps));
  // Output group.
  all.push_back(def("view", C::output, none, "Prints the value, and puts it in the --json outputs.",
                    {port("value", any)}, {}, {}, kWhole));
  all.push_back(def("table", C::output, none,
                    "Prints lists side by side, a row per item and a column per input.",
                    {port("a", any, optional), port("b", any, optional), port("c", any, optional)},
                    {}, {{"columns", Param("")}}, kWhole));
  // `auto` is a real Boolean here; written as a quoted "true" it would be a string, and the two do
  // not compare equal.
  all.push_back(def("folder", C::output, none,
                    "Saves the value as files, beside the first input or in --output-dir, in a "
                    "subfolder if `folder` names one.",
                    {port("value", any, list), port("a", any, optional)}, {},
                    {{"folder", Param("")}, {"name", Param("result")}, {"auto", Param(true)}},
                    kWhole));
  // File group.
  all.push_back(
      def("rename", C::output, none,
          "Renames files from a pattern, as {{date}}-{{n}}, in place or as copies in a "
          "folder.",
          {port("files", any, list), port("a", any, list | optional)}, {port("names", text)},
          {{"pattern", Param("{{date}}-{{n}}")}, {"mode", Param("copy")}, {"folder", Param("")}},
          kWhole));
  // Unlike rename, which offers the new names, this step has no outputs for later steps to use.
  all.push_back(def("copy", C::output, none,
                    "Copies or moves files into a folder, sorted into subfolders by a pattern "
                    "such as {{a}}.",
                    {port("files", any, list), port("a", any, list | optional)}, {},
                    {{"mode", Param("copy")}, {"subfolder", Param("")}, {"folder", Param("")}},
                    kWhole));
  return all;
}

// The reverse of `textValue`: the position of the matching text becomes the enum value, so
// "audio", at index 1, gives the port type whose value is 1. The comparison is exact, so "Audio"
// gives none.
template <typename Case, std::size_t N>
std::optional<Case> caseFrom(const std::array<std::string_view, N> &texts,
                             std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text)
      return static_cast<Case>(i);
  return std::nullopt;
}

// Returns a pointer into the vector, valid only while the vector is alive and unchanged. With a
// repeated id the first port wins.
const Port *portNamed(const std::vector<Port> &ports, std::string_view id) noexcept {
  for (const Port &port : ports)
    if (port.id == id)
      return &port;
  return nullptr;
}

} // namespace

// Indexes without a range check, so the value must be one of the enumerators. The view refers to a
// string literal and stays valid for the whole program.
std::string_view textValue(PortType type) noexcept {
  return kPortTypeTexts[static_cast<std::size_t>(type)];
}

std::string_view textValue(StepCategory category) noexcept {
  return kCategoryTexts[static_cast<std::size_t>(category)];
}

std::optional<PortType> portTypeFrom(std::string_view text) noexcept {
  return caseFrom<PortType>(kPortTypeTexts, text);
}

std::optional<StepCategory> stepCategoryFrom(std::string_view text) noexcept {
  return caseFrom<StepCategory>(kCategoryTexts, text);
}

void to_json(nlohmann::json &json, PortType type) { json = std::string(textValue(type)); }

void to_json(nlohmann::json &json, StepCategory category) {
  json = std::string(textValue(category));
}

const Port *StepDef::input(std::string_view id) const noexcept { return portNamed(inputs, id); }

const Port *StepDef::output(std::string_view id) const noexcept { return portNamed(outputs, id); }

// Null means the type has no such setting. A setting whose default is null gives a pointer to a
// null Param instead, so test the pointer before the value: `file` on "audio" is found, a misspelt
// name is not.
const Param *StepDef::setting(std::string_view name) const noexcept {
  for (const auto &[key, value] : defaults)
    if (key == name)
      return &value;
  return nullptr;
}

// The list is built on the first call, and C++ makes concurrent first calls wait for it. Nothing
// may add to it later, because that could move the records `byType` points to.
const std::vector<StepDef> &Steps::all() {
  static const std::vector<StepDef> all = makeAll();
  return all;
}

// Indexes the list held by `all`, not a temporary one, so its pointers stay valid.
const StepDefs &Steps::byType() {
  static const StepDefs byType = index(all());
  return byType;
}

// std::less<> lets a string_view be looked up without first making a string of it.
const std::set<std::string, std::less<>> &Steps::ignored() {
  static const std::set<std::string, std::less<>> ignored{"note"};
  return ignored;
}

// Null for an unknown type, and also for an ignored one such as "note", which has no record.
const StepDef *Steps::find(std::string_view type) {
  const StepDefs &defs = byType();
  const auto found = defs.find(type);
  return found == defs.end() ? nullptr : found->second;
}

// The result points into `defs`, so the caller must keep that vector alive and unchanged for as
// long as the index is used. `emplace` leaves an existing entry alone and reports false, which is
// how a repeated type is noticed.
StepDefs Steps::index(const std::vector<StepDef> &defs) {
  StepDefs byType;
  for (const StepDef &def : defs)
    if (!byType.emplace(def.type, &def).second)
      std::abort(); // two records share a type name: the registry itself is wrong
  return byType;
}

} // namespace vkl::flows
