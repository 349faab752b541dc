/*
 * Turns one table per model verb into what the command line needs: the argument definitions for
 * parsing and help, the decoding of parsed arguments into a verb struct, and the string map handed
 * to the runner. A run by id goes from verbEntries to Verb::decode, then to arguments(), where
 * each option that was given becomes a named string, and ends in Execute::run. Templates do this
 * work once for all verbs, choosing between file input and text input at compile time. Tables and
 * rows are function-local statics, built on first use, and their shared order ties each field to
 * its row.
 */
#include "VelkorCLI/Commands/ModelVerbs.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "JSON/DecimalText.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace vkl {

namespace {

// One model option of a verb: the field it fills, named as the parser and the map know it.
template <class Verb> struct Field {
  // The field name: the decoding key, from which the long name is formed.
  const char *key;
  char shortName;
  // The verb's own help, or kRunnerHelp where it is the runner's row (one text, stated there).
  const char *help;
  // The alternative held here decides the rest: rowOf derives the row's kind and value type from
  // it, and decodeVerb reads the same type back. Every option but a flag is a std::optional, so
  // "not given" stays distinct from 0 or an empty text.
  std::variant<bool Verb::*, std::optional<long long> Verb::*, std::optional<double> Verb::*,
               std::optional<std::string> Verb::*>
      member;
};

// What the templates need to know of one verb. Adding a verb means a tableOf specialization, an
// entry in verbEntries and a VKL_MODEL_VERB line, besides the struct itself.
template <class Verb> struct VerbTable {
  // The help of `files`; a text verb's `text` has the help every text verb shares.
  const char *filesHelp;
  const char *discussion;
  std::vector<Field<Verb>> options;
};

// Holds for a verb with both members, files and recursive. The other verbs are taken to have a
// text member instead, and code that reads it is compiled only for them.
template <class Verb>
concept FileVerb = requires(Verb verb) {
  verb.files;
  verb.recursive;
};

// Merges several lambdas into one visitor for std::visit, which picks the lambda by the type of
// the held alternative. The using declaration is needed because call operators inherited from
// different bases do not overload each other by themselves.
template <class... Visitors> struct Overloaded : Visitors... { using Visitors::operator()...; };
template <class... Visitors> Overloaded(Visitors...) -> Overloaded<Visitors...>;

constexpr const char *kTextHelp = "The text. Without it, velkor reads stdin, up to 32 MB.";
constexpr const char *kRecursiveHelp = "Also include the files in subfolders.";
constexpr const char *kAudioFiles = "The audio or video files, or a folder of them.";
constexpr const char *kForceHelp = "Replace an existing file instead of writing name-2.ext.";
constexpr const char *kNoDiscussion = "";
// Null is the mark rowOf tests for: it then takes the help from the runner's row of the same long
// name.
constexpr const char *kRunnerHelp = nullptr;

// Every verb's table. Parsing, help, the map and the record's decoding all read these rows.
template <class Verb> const VerbTable<Verb> &tableOf();

// A null filesHelp fits a verb that takes text, since buildCommand reads it only in its FileVerb
// branch.
template <> const VerbTable<PiktoVerb> &tableOf<PiktoVerb>() {
  static const VerbTable<PiktoVerb> table{
      nullptr, kNoDiscussion, {{"limit", 0, kRunnerHelp, &PiktoVerb::limit}}};
  return table;
}

template <> const VerbTable<BlottiVerb> &tableOf<BlottiVerb>() {
  static const VerbTable<BlottiVerb> table{
      nullptr, kNoDiscussion, {{"minConfidence", 0, kRunnerHelp, &BlottiVerb::minConfidence}}};
  return table;
}

template <> const VerbTable<TagoraVerb> &tableOf<TagoraVerb>() {
  static const VerbTable<TagoraVerb> table{
      nullptr, kNoDiscussion, {{"top", 0, kRunnerHelp, &TagoraVerb::top}}};
  return table;
}

template <> const VerbTable<GloskVerb> &tableOf<GloskVerb>() {
  static const VerbTable<GloskVerb> table{
      nullptr, kNoDiscussion, {{"top", 0, kRunnerHelp, &GloskVerb::top}}};
  return table;
}

template <> const VerbTable<NamoraVerb> &tableOf<NamoraVerb>() {
  static const VerbTable<NamoraVerb> table{nullptr, kNoDiscussion, {}};
  return table;
}

template <> const VerbTable<SonvelVerb> &tableOf<SonvelVerb>() {
  static const VerbTable<SonvelVerb> table{"The input files, or a folder of them.",
                                           kNoDiscussion,
                                           {{"output", 0, kRunnerHelp, &SonvelVerb::output},
                                            {"force", 0, kRunnerHelp, &SonvelVerb::force}}};
  return table;
}

template <> const VerbTable<TonkelVerb> &tableOf<TonkelVerb>() {
  static const VerbTable<TonkelVerb> table{
      kAudioFiles, kNoDiscussion, {{"top", 0, kRunnerHelp, &TonkelVerb::top}}};
  return table;
}

template <> const VerbTable<HeskoVerb> &tableOf<HeskoVerb>() {
  static const VerbTable<HeskoVerb> table{kAudioFiles, kNoDiscussion, {}};
  return table;
}

template <> const VerbTable<GuardelVerb> &tableOf<GuardelVerb>() {
  static const VerbTable<GuardelVerb> table{"The image files, or a folder of them.",
                                            kNoDiscussion,
                                            {{"threshold", 0, kRunnerHelp, &GuardelVerb::threshold},
                                             {"policy", 0, kRunnerHelp, &GuardelVerb::policy},
                                             {"quality", 0, kRunnerHelp, &GuardelVerb::quality}}};
  return table;
}

template <> const VerbTable<SaylaVerb> &tableOf<SaylaVerb>() {
  static const VerbTable<SaylaVerb> table{
      kAudioFiles,
      kNoDiscussion,
      {{"timestamps", 't', "Print a time before each sentence.", &SaylaVerb::timestamps},
       {"srt", 0, "Also write captions as <input>.srt beside the input.", &SaylaVerb::srt},
       {"vtt", 0, "Also write captions as <input>.vtt beside the input.", &SaylaVerb::vtt},
       {"txt", 0, "Also write the transcript as <input>.txt beside the input.", &SaylaVerb::txt},
       {"output", 'o',
        "Write one file at this path. Its extension sets the format: srt, vtt, txt, or json.",
        &SaylaVerb::output},
       {"format", 0, "The format to print: text, srt, vtt, txt, or json. Default text.",
        &SaylaVerb::format},
       {"force", 0, kForceHelp, &SaylaVerb::force},
       {"speakers", 0, "Label each line with its speaker, using Dorvik.", &SaylaVerb::speakers},
       {"names", 0,
        "With --speakers, names in the order the speakers first speak, such as \"Anna,Ben\".",
        &SaylaVerb::names}}};
  return table;
}

// "minShare" becomes --min-share on the command line and "min-share" in the runner's map, while
// the parsed value is looked up under minShare itself.
template <> const VerbTable<DorvikVerb> &tableOf<DorvikVerb>() {
  static const VerbTable<DorvikVerb> table{
      kAudioFiles,
      "Prints each speaker's time and the turns. Pass a transcript to label it line by line, or "
      "run `sayla --speakers` to transcribe and label in one go.",
      {{"names", 0, "Names for the speakers in the order they first speak, such as \"Anna,Ben\".",
        &DorvikVerb::names},
       {"minShare", 0,
        "Leave out a voice that takes up less than this share of the recording, from 0 to 1. "
        "Default 0.",
        &DorvikVerb::minShare},
       {"join", 0, "Join a speaker's turns across pauses up to this many seconds. Default 1.",
        &DorvikVerb::join},
       {"transcript", 0,
        "A transcript to label line by line: the --json of sayla, or an .srt or .vtt file, up "
        "to 32 MB. Pass - to read it from stdin.",
        &DorvikVerb::transcript},
       {"format", 0,
        "The format to print: text, json, rttm, and with a transcript, srt, vtt, or txt. Default "
        "text.",
        &DorvikVerb::format},
       {"output", 'o',
        "Write one file at this path. Its extension sets the format: rttm, json, and with a "
        "transcript, srt, vtt, or txt.",
        &DorvikVerb::output},
       {"force", 0, kForceHelp, &DorvikVerb::force}}};
  return table;
}

// The key "not" fills the member not_, because `not` is a reserved alternative token in C++ and
// cannot name a member. Key and member name are independent: the key alone forms the option name,
// here --not.
template <> const VerbTable<LumekVerb> &tableOf<LumekVerb>() {
  static const VerbTable<LumekVerb> table{
      "The photos or videos, or a folder of them.",
      "One photo prints what it is, its scores, its tags, and its faces. Several photos or a "
      "folder answer one question together: --has and --not filter, --duplicates groups "
      "near-duplicates, --best picks the keeper, --similar-to and --sort rank. A video is "
      "sampled into frames: the frame for a thumbnail, the tags that hold, and with --has, the "
      "moments that match.",
      {{"has", 0,
        "Keep only the photos with all of these tags, comma-separated, such as \"dog,beach\".",
        &LumekVerb::has},
       {"not", 0, "Leave out the photos with any of these tags, such as \"blurry,screenshot\".",
        &LumekVerb::not_},
       {"strict", 0,
        "Count a tag only at confidence 0.9 instead of 0.5. Use it before moving or deleting "
        "files.",
        &LumekVerb::strict},
       {"duplicates", 0, "Group near-duplicate photos, the photo to keep first in each group.",
        &LumekVerb::duplicates},
       {"best", 0, "Pick the photo to keep from the set.", &LumekVerb::best},
       {"similarTo", 0, "Rank the photos by how alike they are to this photo.",
        &LumekVerb::similarTo},
       {"sort", 0, "Rank the photos by aesthetic, keeper, cover, sharpness, or a tag's confidence.",
        &LumekVerb::sort},
       {"limit", 0, "With --sort or --similar-to, how many photos to list.", &LumekVerb::limit},
       {"crop", 0, "Also write the best crop at this aspect ratio, such as 1:1, 16:9, or 4:5.",
        &LumekVerb::crop},
       {"thumbnail", 0, "On a video, also write the frame that makes the best thumbnail.",
        &LumekVerb::thumbnail},
       {"every", 0,
        "On a video, the seconds between the frames Lumek analyzes. Default 1, at most 100 "
        "frames.",
        &LumekVerb::every},
       {"outputDir", 0, "Where crops and thumbnails go. By default, they go beside the input.",
        &LumekVerb::outputDir},
       {"force", 0, kForceHelp, &LumekVerb::force},
       {"parts", 0,
        "What Lumek computes, comma-separated: photo, layout, faces, or sharpness. Default all "
        "four.",
        &LumekVerb::parts},
       {"maxFaces", 0, "The most faces to analyze per photo. Default 20.", &LumekVerb::maxFaces},
       {"tags", 0, "How many tags to print per photo. Default 8.", &LumekVerb::tags},
       {"allTags", 0, "Put every tag's confidence in the JSON.", &LumekVerb::allTags},
       {"embedding", 0, "Put the 512-number embedding in the JSON.", &LumekVerb::embedding}}};
  return table;
}

// Every option here takes its help from the runner, so a key such as "captionPosition" is matched
// as "caption-position" when the rows are first built, and a missing one throws there.
template <> const VerbTable<SnippaVerb> &tableOf<SnippaVerb>() {
  static const VerbTable<SnippaVerb> table{
      "The video or audio files, or a folder of them.",
      "Transcribes with Sayla, picks the moments with Snippa, and writes one file per clip "
      "beside the input. Pass a transcript to skip transcribing, or --select-only for "
      "timestamps alone. --captions burn draws the words into each clip, styled with the "
      "--caption options.",
      {{"count", 0, kRunnerHelp, &SnippaVerb::count},
       {"outputDir", 0, kRunnerHelp, &SnippaVerb::outputDir},
       {"transcript", 0, kRunnerHelp, &SnippaVerb::transcript},
       {"selectOnly", 0, kRunnerHelp, &SnippaVerb::selectOnly},
       {"force", 0, kRunnerHelp, &SnippaVerb::force},
       {"captions", 0, kRunnerHelp, &SnippaVerb::captions},
       {"captionPosition", 0, kRunnerHelp, &SnippaVerb::captionPosition},
       {"captionAlign", 0, kRunnerHelp, &SnippaVerb::captionAlign},
       {"captionFont", 0, kRunnerHelp, &SnippaVerb::captionFont},
       {"captionSize", 0, kRunnerHelp, &SnippaVerb::captionSize},
       {"captionWeight", 0, kRunnerHelp, &SnippaVerb::captionWeight},
       {"captionColor", 0, kRunnerHelp, &SnippaVerb::captionColor},
       {"captionLines", 0, kRunnerHelp, &SnippaVerb::captionLines},
       {"captionWords", 0, kRunnerHelp, &SnippaVerb::captionWords},
       {"captionStyle", 0, kRunnerHelp, &SnippaVerb::captionStyle},
       {"quality", 0, kRunnerHelp, &SnippaVerb::quality}}};
  return table;
}

// "minConfidence" -> "min-confidence": the field name in lower case, words joined by hyphens.
std::string longNameOf(const char *key) {
  std::string name;
  // A capital opens a new word, so each one yields a hyphen and its lower-case form: "similarTo"
  // gives "similar-to", and two capitals in a row would give two hyphens. Only ASCII letters are
  // handled, and a key that began with a capital would begin with a hyphen.
  for (const char *c = key; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      name += '-';
      name += static_cast<char>(*c + ('a' - 'A'));
    } else {
      name += *c;
    }
  }
  return name;
}

std::string abstractOf(std::string_view id, const catalog::Manifest &catalog) {
  if (auto model = catalog.model(id))
    return model->summary;
  return std::string(id);
}

// The help of the runner's row `name` of verb `id`; a verb field without one is a fault of
// this program's tables, so it throws std::logic_error.
std::string runnerHelp(std::string_view id, const std::string &name) {
  for (const RunOption &option : Runners::optionRows(std::string(id)))
    if (option.name == name)
      return option.help;
  throw std::logic_error("verb " + std::string(id) + " has no runner row " + name);
}

// Makes the parser's row for one field. The visitor ignores the member pointer's value and uses
// only its type: a bool member gives a flag, long long an integer option, double a decimal one and
// string a text one.
template <class Verb> ArgumentDefinition rowOf(const Field<Verb> &field) {
  const std::string name = longNameOf(field.key);
  const std::string help = field.help ? std::string(field.help) : runnerHelp(Verb::id, name);
  ArgumentDefinition row =
      std::visit(Overloaded{
                     [&](bool Verb::*) { return flagRow(name, field.key, help); },
                     [&](std::optional<long long> Verb::*) {
                       return optionRow(name, field.key, ValueType::integer, help);
                     },
                     [&](std::optional<double> Verb::*) {
                       return optionRow(name, field.key, ValueType::decimal, help);
                     },
                     [&](std::optional<std::string> Verb::*) {
                       return optionRow(name, field.key, ValueType::text, help);
                     },
                 },
                 field.member);
  row.shortName = field.shortName;
  // This mark is what lets the row through optionMap; a row without it is left out of the runner's
  // map.
  row.modelOption = true;
  return row;
}

// The verb's model-option rows, in the table's order: one per field.
template <class Verb> const std::vector<ArgumentDefinition> &optionRowsOf() {
  // Built once, on first use. If runnerHelp throws meanwhile, the static stays uninitialized and
  // the next call tries again. Callers may keep references, and argumentsOf depends on the
  // elements staying at fixed addresses.
  static const std::vector<ArgumentDefinition> rows = [] {
    std::vector<ArgumentDefinition> all;
    for (const Field<Verb> &field : tableOf<Verb>().options)
      all.push_back(rowOf(field));
    return all;
  }();
  return rows;
}

// A model option's value: a flag's presence, or the typed value, absent when not given.
using OptionValue =
    std::variant<bool, std::optional<long long>, std::optional<double>, std::optional<std::string>>;

// The value of a row as the parser read it.
OptionValue readOption(const ArgumentDefinition &row, const ParsedArguments &parsed) {
  // A flag is settled by kind before the type is looked at, because its answer is a bool and not
  // an optional.
  if (row.kind == ArgumentKind::flag)
    return parsed.flag(row.key);
  switch (row.type) {
  case ValueType::integer:
    return parsed.integer(row.key);
  case ValueType::decimal:
    return parsed.decimal(row.key);
  case ValueType::text:
  case ValueType::choice:
    break;
  }
  return parsed.value(row.key);
}

// The runner's option map: one entry per model-option row whose value was given, under the
// row's long name; a flag as "true" ("false" is never passed, so the runner's default applies),
// an integer in decimal, a decimal number in its shortest form with a fraction, a text as typed.
// Every caller builds the map through this one rule.
template <class ValueOf>
std::map<std::string, std::string> optionMap(const std::vector<ArgumentDefinition> &rows,
                                             const ValueOf &valueOf) {
  std::map<std::string, std::string> values;
  for (const ArgumentDefinition &row : rows) {
    if (!row.modelOption)
      continue;
    // All four lambdas return std::optional<std::string>, as std::visit demands a single result
    // type. Emptiness means the option was not given, so an explicit integer 0 still travels as
    // "0". An integer row "top" given 3, a flag "force" that is set and a text row "output" not
    // given produce {"force": "true", "top": "3"}.
    std::optional<std::string> text = std::visit(
        Overloaded{
            [](bool given) { return given ? std::optional<std::string>("true") : std::nullopt; },
            [](const std::optional<long long> &value) {
              return value ? std::optional(std::to_string(*value)) : std::nullopt;
            },
            [](const std::optional<double> &value) {
              return value ? std::optional(decimalText(*value)) : std::nullopt;
            },
            [](const std::optional<std::string> &value) { return value; },
        },
        OptionValue(valueOf(row)));
    if (text)
      values[row.name] = std::move(*text);
  }
  return values;
}

template <class Verb> CommandDefinition buildCommand(std::string abstract) {
  const VerbTable<Verb> &table = tableOf<Verb>();
  CommandDefinition command;
  command.name = std::string(Verb::id);
  command.abstract = std::move(abstract);
  command.discussion = table.discussion;
  if constexpr (FileVerb<Verb>)
    command.arguments.push_back(positionalRow("files", "files", table.filesHelp, true, true));
  else
    command.arguments.push_back(positionalRow("text", "text", kTextHelp, false, false));
  for (const ArgumentDefinition &row : optionRowsOf<Verb>())
    command.arguments.push_back(row);
  if constexpr (FileVerb<Verb>)
    command.arguments.push_back(flagRow("recursive", "recursive", kRecursiveHelp));
  for (const ArgumentDefinition &row : GlobalOptions::rows())
    command.arguments.push_back(row);
  // The lambda captures nothing: the verb type is fixed by the template, and decode builds the
  // verb from whatever was parsed. run() uses its default registry here, while the entry in
  // verbEntries takes the caller's.
  command.run = [](const ParsedArguments &parsed) { Verb::decode(parsed).run(); };
  return command;
}

// Builds afresh on each call, for a catalog the caller supplies; configurationOf is the cached
// counterpart for the embedded one.
template <class Verb> CommandDefinition buildCommand(const catalog::Manifest &catalog) {
  return buildCommand<Verb>(abstractOf(Verb::id, catalog));
}

// The program's own command reads its summary from the build-time table of the embedded
// catalog, so that parsing and help do not decode the whole document.
template <class Verb> const CommandDefinition &configurationOf() {
  static const CommandDefinition command = [] {
    const auto summary = catalog::embeddedSummary(Verb::id);
    return buildCommand<Verb>(summary ? std::string(*summary) : std::string(Verb::id));
  }();
  return command;
}

// Fills a verb from the parsed line: the input, then the options field by field, then recursive
// and the global options. argumentsOf is the way back out, from fields to strings.
template <class Verb> Verb decodeVerb(const ParsedArguments &parsed) {
  Verb verb;
  // The untaken branch is dropped in each instantiation; with a plain if, a text verb would fail
  // to compile for want of a files member.
  if constexpr (FileVerb<Verb>)
    verb.files = parsed.values("files");
  else
    verb.text = parsed.value("text");
  const std::vector<Field<Verb>> &fields = tableOf<Verb>().options;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Row i describes field i, because optionRowsOf appends one row per field in table order.
    // Sorting or filtering either list alone would pair values with the wrong members.
    const OptionValue value = readOption(optionRowsOf<Verb>()[i], parsed);
    // The member pointer names the type to expect, and std::get takes that alternative out of
    // value. It matches because rowOf chose the row's type from the same pointer; a mismatch would
    // throw std::bad_variant_access.
    std::visit(
        [&](auto member) { verb.*member = std::get<std::decay_t<decltype(verb.*member)>>(value); },
        fields[i].member);
  }
  if constexpr (FileVerb<Verb>)
    verb.recursive = parsed.flag("recursive");
  verb.global = GlobalOptions::from(parsed);
  return verb;
}

// Reads the verb's own fields rather than parsed arguments, so a verb filled in code yields the
// same map as a decoded one with equal fields.
template <class Verb> RunArguments argumentsOf(const Verb &verb) {
  const std::vector<Field<Verb>> &fields = tableOf<Verb>().options;
  const std::vector<ArgumentDefinition> &rows = optionRowsOf<Verb>();
  RunArguments arguments;
  // optionMap has to hand the callback the very elements of rows, not copies, because their
  // address gives the index: the row at data() + 2 belongs to fields[2].
  arguments.values = optionMap(rows, [&](const ArgumentDefinition &row) {
    // The field of the row: the rows stand in the table's order.
    const Field<Verb> &field = fields[static_cast<size_t>(&row - rows.data())];
    return std::visit([&](auto member) { return OptionValue(verb.*member); }, field.member);
  });
  return arguments;
}

// The input differs but the path is the same: output settings from the verb's global options,
// model options as strings from arguments(), then Execute::run with either the files or the text.
template <class Verb> void runVerb(const Verb &verb, const RunnerRegistry &registry) {
  const Output out(verb.global);
  if constexpr (FileVerb<Verb>)
    Execute::run(std::string(Verb::id), verb.files, verb.recursive, verb.arguments(), out,
                 registry);
  else
    Execute::run(std::string(Verb::id), verb.text, verb.arguments(), out, registry);
}

// One verb with its type erased: plain function pointers let code that has only an id reach the
// templates of that verb.
struct VerbEntry {
  std::string_view id;
  const CommandDefinition &(*configuration)();
  CommandDefinition (*build)(const catalog::Manifest &);
  void (*run)(const ParsedArguments &, const RunnerRegistry &);
};

template <class Verb> VerbEntry entryOf() {
  // The cast names the overload of buildCommand meant here, the one taking a catalog and not an
  // abstract. The last lambda converts to a function pointer, which it can do only because it
  // captures nothing.
  return {Verb::id, &Verb::configuration,
          static_cast<CommandDefinition (*)(const catalog::Manifest &)>(&buildCommand<Verb>),
          [](const ParsedArguments &parsed, const RunnerRegistry &registry) {
            Verb::decode(parsed).run(registry);
          }};
}

// In the root command's order.
const std::vector<VerbEntry> &verbEntries() {
  static const std::vector<VerbEntry> entries = {
      entryOf<PiktoVerb>(),  entryOf<BlottiVerb>(), entryOf<TagoraVerb>(),  entryOf<GloskVerb>(),
      entryOf<SonvelVerb>(), entryOf<TonkelVerb>(), entryOf<DorvikVerb>(),  entryOf<SaylaVerb>(),
      entryOf<HeskoVerb>(),  entryOf<SnippaVerb>(), entryOf<GuardelVerb>(), entryOf<LumekVerb>(),
      entryOf<NamoraVerb>(),
  };
  return entries;
}

// A linear search over the verbs; an unknown id throws std::out_of_range, and the lookups by id
// below pass that on to their callers.
const VerbEntry &entryFor(const std::string &id) {
  for (const VerbEntry &entry : verbEntries())
    if (entry.id == id)
      return entry;
  throw std::out_of_range("no model verb " + id);
}

} // namespace

// Defines four members of a verb, each forwarding to its template above. The macro is used outside
// the unnamed namespace because a member function must be defined in a namespace that encloses its
// class.
#define VKL_MODEL_VERB(Verb)                                                                       \
  const CommandDefinition &Verb::configuration() { return configurationOf<Verb>(); }               \
  Verb Verb::decode(const ParsedArguments &parsed) { return decodeVerb<Verb>(parsed); }            \
  RunArguments Verb::arguments() const { return argumentsOf(*this); }                              \
  void Verb::run(const RunnerRegistry &registry) const { runVerb(*this, registry); }

VKL_MODEL_VERB(PiktoVerb)
VKL_MODEL_VERB(BlottiVerb)
VKL_MODEL_VERB(TagoraVerb)
VKL_MODEL_VERB(GloskVerb)
VKL_MODEL_VERB(NamoraVerb)
VKL_MODEL_VERB(SonvelVerb)
VKL_MODEL_VERB(TonkelVerb)
VKL_MODEL_VERB(HeskoVerb)
VKL_MODEL_VERB(GuardelVerb)
VKL_MODEL_VERB(SaylaVerb)
VKL_MODEL_VERB(DorvikVerb)
VKL_MODEL_VERB(LumekVerb)
VKL_MODEL_VERB(SnippaVerb)

#undef VKL_MODEL_VERB

const std::vector<std::string> &modelVerbIds() {
  // Copies the ids out as strings once, in the order of verbEntries, so callers can hold the
  // reference for the life of the program.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> all;
    for (const VerbEntry &entry : verbEntries())
      all.emplace_back(entry.id);
    return all;
  }();
  return ids;
}

// Returns a copy of the cached definition, so a caller may change it without touching the verb's
// own.
CommandDefinition modelVerbCommand(const std::string &id) { return entryFor(id).configuration(); }

CommandDefinition modelVerbCommand(const std::string &id, const catalog::Manifest &catalog) {
  return entryFor(id).build(catalog);
}

void runModelVerb(const std::string &id, const ParsedArguments &parsed,
                  const RunnerRegistry &registry) {
  entryFor(id).run(parsed, registry);
}

// Builds the same kind of map straight from parsed arguments, without a verb struct, for rows that
// need not come from optionRowsOf. Rows without modelOption may stay in the list, since optionMap
// skips them.
std::map<std::string, std::string> modelOptionValues(const std::vector<ArgumentDefinition> &rows,
                                                     const ParsedArguments &arguments) {
  return optionMap(rows, [&](const ArgumentDefinition &row) { return readOption(row, arguments); });
}

} // namespace vkl
