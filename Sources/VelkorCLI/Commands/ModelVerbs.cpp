#include "VelkorCLI/Commands/ModelVerbs.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <charconv>
#include <stdexcept>

namespace vkl {

namespace {

enum class Kind { flag, integer, decimal, text };

struct VerbOption {
  const char *name;
  char shortName;
  Kind kind;
  const char *help;
};

struct VerbSpec {
  const char *id;
  // Help of the positional input; null for a text verb.
  const char *filesHelp;
  std::vector<VerbOption> options;
  const char *discussion;
};

constexpr const char *kTextHelp = "The text. Without it, velkor reads stdin.";
constexpr const char *kRecursiveHelp = "Also include the files in subfolders.";
constexpr const char *kAudioFiles = "The audio or video files, or a folder of them.";
constexpr const char *kForceHelp = "Replace an existing file instead of writing name-2.ext.";

const std::vector<VerbSpec> &verbTable() {
  static const std::vector<VerbSpec> table = {
      {"pikto",
       nullptr,
       {{"limit", 0, Kind::integer, "How many emoji to suggest. Default 3."}},
       ""},
      {"blotti",
       nullptr,
       {{"min-confidence", 0, Kind::decimal,
         "Redact only what scores above this confidence, from 0 to 1. Default 0.6."}},
       ""},
      {"tagora", nullptr, {{"top", 0, Kind::integer, "How many topics to list. Default 3."}}, ""},
      {"glosk",
       nullptr,
       {{"top", 0, Kind::integer, "How many candidate languages to show. Default 3."}},
       ""},
      {"sonvel",
       "The input files, or a folder of them.",
       {{"output", 0, Kind::text,
         "Where to write the result. By default, Sonvel adds _sonvel to the input's name."},
        {"force", 0, Kind::flag, kForceHelp}},
       ""},
      {"tonkel",
       kAudioFiles,
       {{"top", 0, Kind::integer, "How many candidate languages to show. Default 3."}},
       ""},
      {"dorvik",
       kAudioFiles,
       {{"names", 0, Kind::text,
         "Names for the speakers in the order they first speak, such as \"Anna,Ben\"."},
        {"min-share", 0, Kind::decimal,
         "Leave out a voice that takes up less than this share of the recording, from 0 to 1. "
         "Default 0."},
        {"join", 0, Kind::decimal,
         "Join a speaker's turns across pauses up to this many seconds. Default 1."},
        {"transcript", 0, Kind::text,
         "A transcript to label line by line: the --json of sayla, or an .srt or .vtt file. Pass "
         "- to read it from stdin."},
        {"format", 0, Kind::text,
         "The format to print: text, json, rttm, and with a transcript, srt, vtt, or txt. "
         "Default text."},
        {"output", 'o', Kind::text,
         "Write one file at this path. Its extension sets the format: rttm, json, and with a "
         "transcript, srt, vtt, or txt."},
        {"force", 0, Kind::flag, kForceHelp}},
       "Prints each speaker's time and the turns. Pass a transcript to label it line by line, or "
       "run `sayla --speakers` to transcribe and label in one go."},
      {"sayla",
       kAudioFiles,
       {{"timestamps", 't', Kind::flag, "Print a time before each sentence."},
        {"srt", 0, Kind::flag, "Also write captions as <input>.srt beside the input."},
        {"vtt", 0, Kind::flag, "Also write captions as <input>.vtt beside the input."},
        {"txt", 0, Kind::flag, "Also write the transcript as <input>.txt beside the input."},
        {"output", 'o', Kind::text,
         "Write one file at this path. Its extension sets the format: srt, vtt, txt, or json."},
        {"format", 0, Kind::text,
         "The format to print: text, srt, vtt, txt, or json. Default text."},
        {"force", 0, Kind::flag, kForceHelp},
        {"speakers", 0, Kind::flag, "Label each line with its speaker, using Dorvik."},
        {"names", 0, Kind::text,
         "With --speakers, names in the order the speakers first speak, such as \"Anna,Ben\"."}},
       ""},
      {"hesko", kAudioFiles, {}, ""},
      {"snippa",
       "The video or audio files, or a folder of them.",
       {{"count", 0, Kind::integer,
         "How many clips to look for. By default, Snippa sizes the search to the recording."},
        {"output-dir", 0, Kind::text,
         "Where the clip files go. By default, they go beside the input."},
        {"transcript", 0, Kind::text,
         "An .srt, .vtt, or .json transcript to use instead of transcribing. Pass - to read it "
         "from stdin."},
        {"select-only", 0, Kind::flag, "Report the moments as timestamps without writing files."},
        {"force", 0, Kind::flag, "Replace existing clip files instead of writing name-2.ext."},
        {"captions", 0, Kind::text,
         "burn draws captions into each clip, srt writes <clip>.srt beside each clip, and off "
         "writes none. Default off."},
        {"caption-position", 0, Kind::text,
         "Where burned captions go: bottom, center, or top. Default bottom."},
        {"caption-align", 0, Kind::text,
         "How burned caption lines align: left, center, or right. Default center."},
        {"caption-font", 0, Kind::text,
         "A font family, or a .ttf or .otf file. Default Inclusive Sans, which comes with "
         "velkor."},
        {"caption-size", 0, Kind::text,
         "The text's height as a share of the frame's height, such as 0.06. Default 7% of the "
         "frame's short side."},
        {"caption-weight", 0, Kind::text,
         "The text's weight: regular, medium, semibold, bold, black, or 100 to 900. Default "
         "bold."},
        {"caption-color", 0, Kind::text,
         "The text's color: a name such as white or yellow, or a hex color such as #ffcc00. "
         "Default white."},
        {"caption-lines", 0, Kind::text,
         "Caption lines on screen at once, 1 or 2. Default 1 on a vertical clip and 2 on a "
         "square or wide clip."},
        {"caption-words", 0, Kind::text,
         "The most words in one caption. Default 5 on a vertical clip, and as many as fit the "
         "line on a square or wide clip."},
        {"caption-style", 0, Kind::text,
         "How the text stands out from the picture: shadow, outline, or box. Default shadow, a "
         "soft shadow."},
        {"quality", 0, Kind::text,
         "The video quality of a clip with burned captions: high, medium, or low. Default high. "
         "Every level keeps the source's size and frame rate."}},
       "Transcribes with Sayla, picks the moments with Snippa, and writes one file per clip "
       "beside the input. Pass a transcript to skip transcribing, or --select-only for "
       "timestamps alone. --captions burn draws the words into each clip, styled with the "
       "--caption options."},
      {"guardel",
       "The image files, or a folder of them.",
       {{"threshold", 0, Kind::decimal,
         "Flag an image when its score reaches this value, from 0 to 1. Default 0.5."},
        {"policy", 0, Kind::text,
         "standard, or allow-topless to allow a bare chest. Default standard."},
        {"quality", 0, Kind::text,
         "How many crops Guardel scores: fast, balanced, or accurate. Default accurate."}},
       ""},
      {"lumek",
       "The photos or videos, or a folder of them.",
       {{"has", 0, Kind::text,
         "Keep only the photos with all of these tags, comma-separated, such as \"dog,beach\"."},
        {"not", 0, Kind::text,
         "Leave out the photos with any of these tags, such as \"blurry,screenshot\"."},
        {"strict", 0, Kind::flag,
         "Count a tag only at confidence 0.9 instead of 0.5. Use it before moving or deleting "
         "files."},
        {"duplicates", 0, Kind::flag,
         "Group near-duplicate photos, the photo to keep first in each group."},
        {"best", 0, Kind::flag, "Pick the photo to keep from the set."},
        {"similar-to", 0, Kind::text, "Rank the photos by how alike they are to this photo."},
        {"sort", 0, Kind::text,
         "Rank the photos by aesthetic, keeper, cover, sharpness, or a tag's confidence."},
        {"limit", 0, Kind::integer, "With --sort or --similar-to, how many photos to list."},
        {"crop", 0, Kind::text,
         "Also write the best crop at this aspect ratio, such as 1:1, 16:9, or 4:5."},
        {"thumbnail", 0, Kind::flag,
         "On a video, also write the frame that makes the best thumbnail."},
        {"every", 0, Kind::decimal,
         "On a video, the seconds between the frames Lumek analyzes. Default 1, at most 100 "
         "frames."},
        {"output-dir", 0, Kind::text,
         "Where crops and thumbnails go. By default, they go beside the input."},
        {"force", 0, Kind::flag, kForceHelp},
        {"parts", 0, Kind::text,
         "What Lumek computes, comma-separated: photo, layout, faces, or sharpness. Default all "
         "four."},
        {"max-faces", 0, Kind::integer, "The most faces to analyze per photo. Default 20."},
        {"tags", 0, Kind::integer, "How many tags to print per photo. Default 8."},
        {"all-tags", 0, Kind::flag, "Put every tag's confidence in the JSON."},
        {"embedding", 0, Kind::flag, "Put the 512-number embedding in the JSON."}},
       "One photo prints what it is, its scores, its tags, and its faces. Several photos or a "
       "folder answer one question together: --has and --not filter, --duplicates groups "
       "near-duplicates, --best picks the keeper, --similar-to and --sort rank. A video is "
       "sampled into frames: the frame for a thumbnail, the tags that hold, and with --has, the "
       "moments that match."},
      {"namora", nullptr, {}, ""},
  };
  return table;
}

// "min-confidence" -> "minConfidence": the member a long name fills.
std::string memberKey(const std::string &name) {
  std::string key;
  bool upper = false;
  for (char c : name) {
    if (c == '-') {
      upper = true;
      continue;
    }
    key += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    upper = false;
  }
  return key;
}

ArgumentSpec optionRowOf(const VerbOption &option) {
  const std::string key = memberKey(option.name);
  ArgumentSpec row;
  switch (option.kind) {
  case Kind::flag:
    row = flagRow(option.name, key, option.help);
    break;
  case Kind::integer:
    row = optionRow(option.name, key, ValueType::integer, option.help);
    break;
  case Kind::decimal:
    row = optionRow(option.name, key, ValueType::decimal, option.help);
    break;
  case Kind::text:
    row = optionRow(option.name, key, ValueType::text, option.help);
    break;
  }
  row.shortName = option.shortName;
  row.modelOption = true;
  return row;
}

std::string abstractOf(const std::string &id) {
  if (auto model = catalog::Manifest::shared().model(id))
    return model->summary;
  return id;
}

} // namespace

const std::vector<std::string> &modelVerbIds() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> all;
    for (const VerbSpec &verb : verbTable())
      all.push_back(verb.id);
    return all;
  }();
  return ids;
}

CommandSpec modelVerbCommand(const std::string &id) {
  for (const VerbSpec &verb : verbTable()) {
    if (id != verb.id)
      continue;
    CommandSpec command;
    command.name = verb.id;
    command.abstract = abstractOf(verb.id);
    command.discussion = verb.discussion;
    const bool fileVerb = verb.filesHelp != nullptr;
    command.arguments.push_back(fileVerb
                                    ? positionalRow("files", "files", verb.filesHelp, true, true)
                                    : positionalRow("text", "text", kTextHelp, false, false));
    for (const VerbOption &option : verb.options)
      command.arguments.push_back(optionRowOf(option));
    if (fileVerb)
      command.arguments.push_back(flagRow("recursive", "recursive", kRecursiveHelp));
    for (const ArgumentSpec &row : GlobalOptions::rows())
      command.arguments.push_back(row);
    const std::string verbId = verb.id;
    const std::vector<ArgumentSpec> rows = command.arguments;
    command.run = [verbId, rows, fileVerb](const ParsedArguments &parsed) {
      RunArguments arguments;
      arguments.values = modelOptionValues(rows, parsed);
      const Output out(GlobalOptions::from(parsed));
      if (fileVerb)
        Execute::run(verbId, parsed.values("files"), parsed.flag("recursive"), arguments, out);
      else
        Execute::run(verbId, parsed.value("text"), arguments, out);
    };
    return command;
  }
  throw std::out_of_range("no model verb " + id);
}

std::string decimalText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find_first_of(".en") == std::string::npos)
    text += ".0";
  return text;
}

std::map<std::string, std::string> modelOptionValues(const std::vector<ArgumentSpec> &rows,
                                                     const ParsedArguments &arguments) {
  std::map<std::string, std::string> values;
  for (const ArgumentSpec &row : rows) {
    if (!row.modelOption || !arguments.has(row.key))
      continue;
    if (row.kind == ArgumentKind::flag) {
      values[row.name] = "true";
    } else if (row.type == ValueType::integer) {
      values[row.name] = std::to_string(*arguments.integer(row.key));
    } else if (row.type == ValueType::decimal) {
      values[row.name] = decimalText(*arguments.decimal(row.key));
    } else {
      values[row.name] = *arguments.value(row.key);
    }
  }
  return values;
}

} // namespace vkl
