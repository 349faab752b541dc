// The model verbs: their help and parse results, their records, the option map each one hands the
// execution path (captured by fake runners in a registry of the test's own), and the command
// lines that end as usage errors before a verb runs.

#include "ProcessCapture.hpp"

#include "VelkorCLI/Arguments/HelpText.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Commands/ModelVerbs.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Velkor.hpp"
#include "JSON/DecimalText.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vkl::test {
namespace {

namespace fs = std::filesystem;

// What an option accepts. A flag takes no value and enters the option map as "true"; integers and
// decimals are read by the parser and written back in a normal form; text goes through exactly as
// typed.
enum class Type { flag, integer, decimal, text };

// One option as the help and the parser are expected to know it. A `shortName` of 0 means that the
// option has only its long name. The `name` also serves as the placeholder in the help and as the
// key in the option map.
struct ExpectedOption {
  const char *name;
  char shortName;
  Type type;
  const char *help;
};

// A verb with the options that belong to its model. An empty list is valid: namora and hesko have
// none. `--recursive` and the global flags stay out of these lists, because the tests expect them
// outside the option map.
struct ExpectedVerb {
  const char *id;
  std::vector<ExpectedOption> options;
};

// The model options of every verb as its help states them, in declaration order.
const std::vector<ExpectedVerb> &expectedOptions() {
  // Built on the first call and kept until the program ends, so references into it stay valid. The
  // order of a verb's options matters, since the help test looks for the rows in this order; the
  // order of the verbs doesn't, since they are looked up by id.
  static const std::vector<ExpectedVerb> verbs = {
      {"pikto",
       {
           {"limit", 0, Type::integer, "How many emoji to suggest. Default 3."},
       }},
      {"blotti",
       {
           {"min-confidence", 0, Type::decimal,
            "Redact only what scores above this confidence, from 0 to 1. Default 0.6."},
       }},
      {"tagora",
       {
           {"top", 0, Type::integer, "How many topics to list. Default 3."},
       }},
      {"glosk",
       {
           {"top", 0, Type::integer, "How many candidate languages to show. Default 3."},
       }},
      {"sonvel",
       {
           {"output", 0, Type::text,
            "Where to write the result. By default, Sonvel adds _sonvel to the input's name."},
           {"force", 0, Type::flag, "Replace an existing file instead of writing name-2.ext."},
       }},
      {"tonkel",
       {
           {"top", 0, Type::integer, "How many candidate languages to show. Default 3."},
       }},
      {"guardel",
       {
           {"threshold", 0, Type::decimal,
            "Flag an image when its score reaches this value, from 0 to 1. Default 0.5."},
           {"policy", 0, Type::text,
            "standard, or allow-topless to allow a bare chest. Default standard."},
           {"quality", 0, Type::text,
            "How many crops Guardel scores: fast, balanced, or accurate. Default accurate."},
       }},
      {"sayla",
       {
           {"timestamps", 't', Type::flag, "Print a time before each sentence."},
           {"srt", 0, Type::flag, "Also write captions as <input>.srt beside the input."},
           {"vtt", 0, Type::flag, "Also write captions as <input>.vtt beside the input."},
           {"txt", 0, Type::flag, "Also write the transcript as <input>.txt beside the input."},
           {"output", 'o', Type::text,
            "Write one file at this path. Its extension sets the format: srt, vtt, txt, or json."},
           {"format", 0, Type::text,
            "The format to print: text, srt, vtt, txt, or json. Default text."},
           {"force", 0, Type::flag, "Replace an existing file instead of writing name-2.ext."},
           {"speakers", 0, Type::flag, "Label each line with its speaker, using Dorvik."},
           {"names", 0, Type::text,
            "With --speakers, names in the order the speakers first speak, such as \"Anna,Ben\"."},
       }},
      {"dorvik",
       {
           {"names", 0, Type::text,
            "Names for the speakers in the order they first speak, such as \"Anna,Ben\"."},
           {"min-share", 0, Type::decimal,
            "Leave out a voice that takes up less than this share of the recording, from 0 to 1. "
            "Default 0."},
           {"join", 0, Type::decimal,
            "Join a speaker's turns across pauses up to this many seconds. Default 1."},
           {"transcript", 0, Type::text,
            "A transcript to label line by line: the --json of sayla, or an .srt or .vtt file, up "
            "to 32 MB. Pass - to read it from stdin."},
           {"format", 0, Type::text,
            "The format to print: text, json, rttm, and with a transcript, srt, vtt, or txt. "
            "Default text."},
           {"output", 'o', Type::text,
            "Write one file at this path. Its extension sets the format: rttm, json, and with a "
            "transcript, srt, vtt, or txt."},
           {"force", 0, Type::flag, "Replace an existing file instead of writing name-2.ext."},
       }},
      {"lumek",
       {
           {"has", 0, Type::text,
            "Keep only the photos with all of these tags, comma-separated, such as \"dog,beach\"."},
           {"not", 0, Type::text,
            "Leave out the photos with any of these tags, such as \"blurry,screenshot\"."},
           {"strict", 0, Type::flag,
            "Count a tag only at confidence 0.9 instead of 0.5. Use it before moving or deleting "
            "files."},
           {"duplicates", 0, Type::flag,
            "Group near-duplicate photos, the photo to keep first in each group."},
           {"best", 0, Type::flag, "Pick the photo to keep from the set."},
           {"similar-to", 0, Type::text, "Rank the photos by how alike they are to this photo."},
           {"sort", 0, Type::text,
            "Rank the photos by aesthetic, keeper, cover, sharpness, or a tag's confidence."},
           {"limit", 0, Type::integer, "With --sort or --similar-to, how many photos to list."},
           {"crop", 0, Type::text,
            "Also write the best crop at this aspect ratio, such as 1:1, 16:9, or 4:5."},
           {"thumbnail", 0, Type::flag,
            "On a video, also write the frame that makes the best thumbnail."},
           {"every", 0, Type::decimal,
            "On a video, the seconds between the frames Lumek analyzes. Default 1, at most 100 "
            "frames."},
           {"output-dir", 0, Type::text,
            "Where crops and thumbnails go. By default, they go beside the input."},
           {"force", 0, Type::flag, "Replace an existing file instead of writing name-2.ext."},
           {"parts", 0, Type::text,
            "What Lumek computes, comma-separated: photo, layout, faces, or sharpness. Default all "
            "four."},
           {"max-faces", 0, Type::integer, "The most faces to analyze per photo. Default 20."},
           {"tags", 0, Type::integer, "How many tags to print per photo. Default 8."},
           {"all-tags", 0, Type::flag, "Put every tag's confidence in the JSON."},
           {"embedding", 0, Type::flag, "Put the 512-number embedding in the JSON."},
       }},
      {"snippa",
       {
           {"count", 0, Type::integer,
            "How many clips to look for. By default, Snippa sizes the search to the recording."},
           {"output-dir", 0, Type::text,
            "Where the clip files go. By default, they go beside the input."},
           {"transcript", 0, Type::text,
            "An .srt, .vtt, or .json transcript of up to 32 MB to use instead of transcribing. "
            "Pass - to read it from stdin."},
           {"select-only", 0, Type::flag,
            "Report the moments as timestamps without writing files."},
           {"force", 0, Type::flag, "Replace existing clip files instead of writing name-2.ext."},
           {"captions", 0, Type::text,
            "burn draws captions into each clip, srt writes <clip>.srt beside each clip, and off "
            "writes none. Default off."},
           {"caption-position", 0, Type::text,
            "Where burned captions go: bottom, center, or top. Default bottom."},
           {"caption-align", 0, Type::text,
            "How burned caption lines align: left, center, or right. Default center."},
           {"caption-font", 0, Type::text,
            "A font family, or a .ttf or .otf file. Default Inclusive Sans, which comes with "
            "velkor."},
           {"caption-size", 0, Type::text,
            "The text's height as a share of the frame's height, such as 0.06. Default 7% of the "
            "frame's short side."},
           {"caption-weight", 0, Type::text,
            "The text's weight: regular, medium, semibold, bold, black, or 100 to 900. Default "
            "bold."},
           {"caption-color", 0, Type::text,
            "The text's color: a name such as white or yellow, or a hex color such as #ffcc00. "
            "Default white."},
           {"caption-lines", 0, Type::text,
            "Caption lines on screen at once, 1 or 2. Default 1 on a vertical clip and 2 on a "
            "square or wide clip."},
           {"caption-words", 0, Type::text,
            "The most words in one caption. Default 5 on a vertical clip, and as many as fit the "
            "line on a square or wide clip."},
           {"caption-style", 0, Type::text,
            "How the text stands out from the picture: shadow, outline, or box. Default shadow, a "
            "soft shadow."},
           {"quality", 0, Type::text,
            "The video quality of a clip with burned captions: high, medium, or low. Default high. "
            "Every level keeps the source's size and frame rate."},
       }},
      {"namora", {}},
      {"hesko", {}},
  };
  return verbs;
}

// Finds a verb's row by a linear search. The id must be in the table, as the result refers to the
// table's own entry.
const ExpectedVerb &expectedVerb(const std::string &id) {
  const auto found = std::find_if(expectedOptions().begin(), expectedOptions().end(),
                                  [&](const ExpectedVerb &verb) { return verb.id == id; });
  EXPECT_NE(found, expectedOptions().end()) << id;
  return *found;
}

// Builds the left column of a help row: "-o, --output <output>" for an option with a short name,
// "--limit <limit>" for one without, and "-t, --timestamps" for a flag, which has no placeholder.
// The short part is four characters long, which the error check further down relies on.
std::string optionLabel(const ExpectedOption &option) {
  std::string label = option.shortName ? std::string("-") + option.shortName + ", " : "";
  label += std::string("--") + option.name;
  if (option.type != Type::flag)
    label += std::string(" <") + option.name + ">";
  return label;
}

// Where the help row of `label` with `text` ends, searching from `from`; npos when the label
// is not followed by the text (on its line or the next).
size_t rowEnd(const std::string &help, const std::string &label, const std::string &text,
              size_t from) {
  // The newline and two spaces tie the label to the start of a row, so the same words in the usage
  // line or in running text don't match. An option with a short name is found only by its full
  // label, because its row starts with "-o, " and not with "--output".
  const size_t at = help.find("\n  " + label, from);
  if (at == std::string::npos)
    return at;
  // The 3 covers the newline and the two spaces before the label. Skipping blanks and newlines
  // accepts a description beside the label as well as one on the next line.
  const size_t start = help.find_first_not_of(" \n", at + 3 + label.size());
  // The newline after the text makes the match exact: a description that goes on after the
  // expected words is refused. The order of the tests matters, as `compare` needs a valid start
  // and the index is read only after the text has matched.
  if (start == std::string::npos || help.compare(start, text.size(), text) != 0 ||
      help[start + text.size()] != '\n')
    return std::string::npos;
  // This is the position of the newline that ends the row. The next search starts on it and needs
  // it, because a row is matched from the newline before its label.
  return start + text.size();
}

// Compares the whole help page of each verb, piece by piece: the usage line, the discussion, then
// the rows one after another. The rows are chained through one position, so an option that is
// present but out of order fails as well.
TEST(ModelVerbsTests, HelpShowsEachVerbsInputAndOptionsInDeclaredOrder) {
  struct Verb {
    const char *id;
    const char *filesHelp; // null for a text verb
    const char *discussion;
  };
  // Shared by the four verbs that take recordings: tonkel, hesko, sayla and dorvik.
  const char *audio = "The audio or video files, or a folder of them.";
  const Verb verbs[] = {
      {"pikto", nullptr, ""},
      {"blotti", nullptr, ""},
      {"tagora", nullptr, ""},
      {"glosk", nullptr, ""},
      {"namora", nullptr, ""},
      {"sonvel", "The input files, or a folder of them.", ""},
      {"tonkel", audio, ""},
      {"hesko", audio, ""},
      {"guardel", "The image files, or a folder of them.", ""},
      {"sayla", audio, ""},
      {"dorvik", audio,
       "Prints each speaker's time and the turns. Pass a transcript to label it line by line, or "
       "run `sayla --speakers` to transcribe and label in one go."},
      {"lumek", "The photos or videos, or a folder of them.",
       "One photo prints what it is, its scores, its tags, and its faces. Several photos or a "
       "folder answer one question together: --has and --not filter, --duplicates groups "
       "near-duplicates, --best picks the keeper, --similar-to and --sort rank. A video is "
       "sampled into frames: the frame for a thumbnail, the tags that hold, and with --has, the "
       "moments that match."},
      {"snippa", "The video or audio files, or a folder of them.",
       "Transcribes with Sayla, picks the moments with Snippa, and writes one file per clip "
       "beside the input. Pass a transcript to skip transcribing, or --select-only for "
       "timestamps alone. --captions burn draws the words into each clip, styled with the "
       "--caption options."},
  };
  // Ties this table to the registered verbs: a verb added without a row here stops the test
  // instead of going unchecked.
  ASSERT_EQ(modelVerbIds().size(), std::size(verbs));
  // Must outlive the loop, because `subcommand` and `helpText` work with pointers into this tree.
  const CommandDefinition root = velkorCommand();
  for (const Verb &v : verbs) {
    SCOPED_TRACE(v.id);
    const CommandDefinition *verb = root.subcommand(v.id);
    ASSERT_NE(verb, nullptr);
    // The path from the root to the verb is what puts "velkor" before the verb's name in the usage
    // line.
    const std::string help = helpText({&root, verb});
    const ExpectedVerb &expected = expectedVerb(v.id);

    // For pikto this grows into "USAGE: velkor pikto [<text>] [--limit <limit>] [--json] [--quiet]
    // [--no-color]". A file verb has "<files> ..." without brackets, because its paths are
    // required, and "[--recursive]" between its own options and the global flags.
    std::string usage =
        std::string("\nUSAGE: velkor ") + v.id + (v.filesHelp ? " <files> ..." : " [<text>]");
    for (const ExpectedOption &option : expected.options)
      usage += std::string(" [--") + option.name +
               (option.type == Type::flag ? "" : std::string(" <") + option.name + ">") + "]";
    usage +=
        std::string(v.filesHelp ? " [--recursive]" : "") + " [--json] [--quiet] [--no-color]\n";
    // The newlines at both ends of the expected text make this a match of the full line, so an
    // extra option or a wrapped usage line fails.
    EXPECT_NE(help.find(usage), std::string::npos) << help;
    // Looks at the first character, which is the terminating zero when the discussion is empty.
    if (*v.discussion) {
      EXPECT_NE(help.find(std::string("\n\n") + v.discussion + "\n\n"), std::string::npos) << help;
    } else {
      // The first line break of the page must already be the one before the usage, so the overview
      // is a single line followed directly by a blank line and the usage.
      EXPECT_EQ(help.find("\n\nUSAGE: "), help.find('\n')) << "nothing between overview and usage";
    }

    // The input's own row comes first and is searched from the top of the page. Its end becomes
    // the starting point for the first option.
    size_t at = v.filesHelp
                    ? rowEnd(help, "<files> ...", v.filesHelp, 0)
                    : rowEnd(help, "<text>", "The text. Without it, velkor reads stdin, up to 32 MB.", 0);
    ASSERT_NE(at, std::string::npos) << help;
    for (const ExpectedOption &option : expected.options) {
      SCOPED_TRACE(option.name);
      // Each search starts where the last row ended. For guardel, `--policy` is looked for only
      // after the `--threshold` row, so swapping the two in the command's declaration gives npos
      // here.
      at = rowEnd(help, optionLabel(option), option.help, at);
      // Stops the test, because npos is no position from which the next row could be searched.
      ASSERT_NE(at, std::string::npos) << help;
    }
    if (v.filesHelp) {
      at = rowEnd(help, "--recursive", "Also include the files in subfolders.", at);
      ASSERT_NE(at, std::string::npos) << help;
    } else {
      // A text verb has no folder to walk, so the flag must not appear in its rows or in its usage
      // line.
      EXPECT_EQ(help.find("--recursive"), std::string::npos);
    }
    // Still searched from the end of the last row, so the global flags can't have slipped in
    // between the verb's own options.
    EXPECT_NE(help.find("\n  --json ", at), std::string::npos) << "the global flags come last";
  }
}

// Checks the summaries twice: five against fixed texts, then each verb against the manifest it is
// built from. The fixed texts notice a changed catalog, which the second comparison alone would
// follow without complaint.
TEST(ModelVerbsTests, AbstractIsTheCatalogSummaryOrTheBareId) {
  struct Case {
    const char *id;
    const char *abstract;
  };
  const Case cases[] = {
      {"pikto", "Multilingual on-device emoji suggestion."},
      {"sayla", "On-device speech recognition: transcripts with word-level timestamps, 25 "
                "languages."},
      {"dorvik", "On-device speaker labeling: per-person turns with timestamps."},
      {"lumek", "On-device photo understanding: scenes, quality, faces, people, pets, crops and "
                "sharpness."},
      {"snippa", "Short clips and highlights from talking video and audio: podcasts, interviews, "
                 "meetings. On-device."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(modelVerbCommand(c.id).abstract, c.abstract);
  }
  for (const std::string &id : modelVerbIds()) {
    SCOPED_TRACE(id);
    // Also requires that the manifest has an entry for each verb, since the summary is read
    // through the result of `model`.
    EXPECT_EQ(modelVerbCommand(id).abstract, catalog::Manifest::shared().model(id)->summary);
  }

  // A catalog without the verbs' entries: the help shows the id, and the rows stay.
  catalog::Manifest bare = catalog::Manifest::shared();
  // `bare` is a copy, so emptying it doesn't touch the shared manifest that the other tests and
  // the one-argument `modelVerbCommand` calls use.
  bare.models.clear();
  for (const std::string &id : modelVerbIds()) {
    SCOPED_TRACE(id);
    // The second argument replaces the shared manifest, which is how a test can build a verb
    // against a catalog of its choice.
    const CommandDefinition verb = modelVerbCommand(id, bare);
    EXPECT_EQ(verb.abstract, id);
    // Only the summary depends on the catalog. The arguments come from elsewhere, so their number
    // is the same with and without the entry.
    EXPECT_EQ(verb.arguments.size(), modelVerbCommand(id).arguments.size());
    const std::string help = helpText({&verb});
    // Position 0 turns `rfind` into a test of how the page begins. The newline in the expected
    // text keeps a longer overview that merely starts with the id from passing.
    EXPECT_EQ(help.rfind("OVERVIEW: " + id + "\n", 0), 0u) << help;
  }
}

// Goes through the built program instead of calling `helpText`, so it also covers how a help
// request gets from the command line to standard output. Both spellings are used: `sayla --help`
// and `help lumek`.
TEST(ModelVerbsTests, HelpListsTheVerbsOwnTextsWithTheShortNames) {
  const ProcessResult sayla = runProgram(velkorPath(), {"sayla", "--help"});
  // Asking for help is a success, so the status is 0. The checks below would tell little about a
  // program that failed to start, so the test stops here if it isn't.
  ASSERT_EQ(sayla.status, 0);
  for (const char *piece :
       {"USAGE: velkor sayla <files> ... [--timestamps] [--srt] [--vtt] [--txt] [--output "
        "<output>] [--format <format>] [--force] [--speakers] [--names <names>] [--recursive] "
        "[--json] [--quiet] [--no-color]",
        "-t, --timestamps", "-o, --output <output>",
        "With --speakers, names in the order the speakers first speak, such as \"Anna,Ben\"."}) {
    SCOPED_TRACE(piece);
    EXPECT_NE(sayla.out.find(piece), std::string::npos) << sayla.out;
  }
  const ProcessResult lumek = runProgram(velkorPath(), {"help", "lumek"});
  ASSERT_EQ(lumek.status, 0);
  EXPECT_NE(lumek.out.find("One photo prints what it is"), std::string::npos);
  // Each `find` gives the first occurrence in the page. Together the two comparisons put the model
  // options, from the first named to the last, before `--recursive`.
  EXPECT_LT(lumek.out.find("--has <has>"), lumek.out.find("--embedding"));
  EXPECT_LT(lumek.out.find("--embedding"), lumek.out.find("--recursive"));
}

// A runner that records what the execution path hands it.
class CapturingRunner : public ModelRunner {
public:
  // One call of `run`. The option map is copied out of the arguments, so it can be read after the
  // verb has finished. The three flags are kept apart from the map, because the runner receives
  // them through its output and not as options.
  struct Call {
    std::string input;
    std::map<std::string, std::string> values;
    bool json, quiet, noColor;
  };
  // The kind decides how the execution path treats the words of a verb, as text or as paths, so it
  // has to match the verb this runner stands in for.
  CapturingRunner(std::string id, RunInputKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string id() const override { return id_; }
  RunInputKind inputKind() const override { return kind_; }
  // Accepts whatever it is given and only counts. That lets out-of-range values reach `run`, where
  // a test can see them, and lets another test show that a command was refused before this point.
  void validate(const RunArguments &) const override { ++validations; }
  // Reports the model as present, so a test depends on no network and no installed model.
  bool isDownloaded() const override { return true; }
  void download(const RunnerProgress &) const override {}
  // Records the call and prints nothing. A verb with several inputs leaves one entry for each
  // input, in the order they were run.
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override {
    calls.push_back({input, arguments.values, out.json, out.quiet, out.noColor});
  }

  // Mutable because the `ModelRunner` methods are const, while recording changes the object.
  mutable std::vector<Call> calls;
  mutable int validations = 0;

private:
  std::string id_;
  RunInputKind kind_;
};

// Runs verbs through the real parser and the real execution path, with a recording runner behind
// each id. `runVerb` does the work, and the tests then read the calls from `runners`. The gtest
// framework makes a new fixture for each test, so calls don't carry over from one test to the
// next.
class ModelVerbRunTests : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<std::shared_ptr<const ModelRunner>> all;
    for (const RunnerRow &row : Runners::table()) {
      runners[row.id] = std::make_shared<CapturingRunner>(row.id, row.inputKind);
      all.push_back(runners[row.id]);
    }
    // Replaces the empty registry made with the fixture. It must be ready before the first
    // `runVerb`, which passes it on in place of the program's own.
    registry = RunnerRegistry(all, {}, {});
    // The process id and the test's name keep the folders of tests that run at the same time
    // apart.
    folder = fs::temp_directory_path() /
             ("vkl-verbs-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Makes a one-byte file below the test's folder, with the folders on its way, and returns its
  // full path. The runners here never open their input, so the content doesn't matter.
  std::string touch(const std::string &name) {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }

  // Parses the words against the real command tree and runs the verb over our registry, with
  // stdout and stderr out of the way; returns the error it ended with, if any.
  std::optional<std::string> runVerb(const std::vector<std::string> &words) {
    // This state is shared by the whole process, so it is reset to make each run start alike,
    // whatever ran before it.
    Spacing::shared().reset();
    Redirect out(1, Redirect::To::pipe);
    Redirect err(2, Redirect::To::pipe);
    std::optional<std::string> error;
    // An exception from the verb is turned into its message. Catching it here also makes sure that
    // both redirects below are finished before the result goes back.
    try {
      const ParseOutcome outcome = parseCommandLine(velkorCommand(), words);
      // A line that parses as a help request or the like would run nothing. Returning a text makes
      // a test that expects no error fail on it, instead of passing without a run.
      if (outcome.action != ParseOutcome::Action::run)
        return "not a run";
      // The last command of the parsed path is the verb itself; the first is the root.
      runModelVerb(outcome.path.back()->name, outcome.arguments, registry);
    } catch (const std::exception &e) {
      error = e.what();
    }
    // Ends the redirection before the caller checks anything, so that messages about failed
    // expectations reach the real output again.
    out.finish();
    err.finish();
    return error;
  }

  // Recording runners by verb id, shared with `registry`.
  std::map<std::string, std::shared_ptr<CapturingRunner>> runners;
  RunnerRegistry registry;
  fs::path folder;
  // Keeps NO_COLOR unset while a test runs. With the variable set on the machine, a run could
  // report `noColor` without the flag, and the checks for absent global flags would fail. As a
  // member it is in place before SetUp and lasts until after TearDown.
  ScopedEnvironment noColor{"NO_COLOR", std::nullopt};
};

using Map = std::map<std::string, std::string>;

// Follows a command line from its words to the runner: which runner is called, with which inputs
// in which order, and with exactly which option map. An option that wasn't given must leave no key
// at all, so that the runner can apply its own default.
TEST_F(ModelVerbRunTests, EachVerbHandsItsIdInputsAndOptionMapToTheRunner) {
  struct Case {
    const char *name;
    std::vector<std::string> words;
    std::vector<std::string> inputs;
    Map values;
  };
  // Numbers arrive in normal form: "+007" becomes "7", "1" for a decimal becomes "1.0" and ".50"
  // becomes "0.5". Text keeps its case and spaces, even when it looks like a number, as "0.060"
  // does for `--caption-size`. An empty value is still a value: `--has ""` gives a key with an
  // empty string. Values out of range, such as a threshold of 7.25, pass too, because judging them
  // is left to the runner.
  const Case cases[] = {
      // Text verbs.
      {"pikto integer",
       {"pikto", "--limit", "5", "congratulations"},
       {"congratulations"},
       {{"limit", "5"}}},
      {"pikto nothing given", {"pikto", "congratulations"}, {"congratulations"}, {}},
      {"pikto integer rewritten in decimal",
       {"pikto", "--limit=+007", "hi"},
       {"hi"},
       {{"limit", "7"}}},
      {"pikto negative integer", {"pikto", "--limit", "-2", "hi"}, {"hi"}, {{"limit", "-2"}}},
      {"pikto text with spaces", {"pikto", "pay my bills"}, {"pay my bills"}, {}},
      {"blotti whole decimal",
       {"blotti", "--min-confidence", "1", "hello"},
       {"hello"},
       {{"min-confidence", "1.0"}}},
      {"blotti six tenths",
       {"blotti", "--min-confidence", "0.6", "hello"},
       {"hello"},
       {{"min-confidence", "0.6"}}},
      {"blotti shortest text",
       {"blotti", "--min-confidence", ".50", "hello"},
       {"hello"},
       {{"min-confidence", "0.5"}}},
      {"blotti tiny decimal",
       {"blotti", "--min-confidence=1e-5", "hello"},
       {"hello"},
       {{"min-confidence", "1e-05"}}},
      {"tagora", {"tagora", "--top", "2", "a text"}, {"a text"}, {{"top", "2"}}},
      {"glosk", {"glosk", "bonjour", "--top", "4"}, {"bonjour"}, {{"top", "4"}}},
      {"namora", {"namora", "hello"}, {"hello"}, {}},
      // File verbs.
      {"sonvel without force", {"sonvel", "talk.wav"}, {"talk.wav"}, {}},
      {"sonvel force", {"sonvel", "--force", "talk.wav"}, {"talk.wav"}, {{"force", "true"}}},
      {"sonvel output as typed",
       {"sonvel", "--output", " My Out.WAV", "talk.wav"},
       {"talk.wav"},
       {{"output", " My Out.WAV"}}},
      {"tonkel", {"tonkel", "--top", "1", "talk.m4a"}, {"talk.m4a"}, {{"top", "1"}}},
      {"hesko", {"hesko", "talk.m4a"}, {"talk.m4a"}, {}},
      {"hesko recursive stays out", {"hesko", "--recursive", "talk.m4a"}, {"talk.m4a"}, {}},
      {"hesko dash path after the terminator", {"hesko", "--", "-odd.wav"}, {"-odd.wav"}, {}},
      {"hesko two paths in order", {"hesko", "b.wav", "a.wav"}, {"b.wav", "a.wav"}, {}},
      {"guardel values as typed",
       {"guardel", "--threshold", "1", "--policy", "Allow-Topless", "--quality", "FAST", "a.jpg"},
       {"a.jpg"},
       {{"threshold", "1.0"}, {"policy", "Allow-Topless"}, {"quality", "FAST"}}},
      {"guardel out of range passes on",
       {"guardel", "--threshold", "7.25", "a.jpg"},
       {"a.jpg"},
       {{"threshold", "7.25"}}},
      // sayla.
      {"sayla -t", {"sayla", "-t", "talk.m4a"}, {"talk.m4a"}, {{"timestamps", "true"}}},
      {"sayla --timestamps",
       {"sayla", "--timestamps", "talk.m4a"},
       {"talk.m4a"},
       {{"timestamps", "true"}}},
      {"sayla side files",
       {"sayla", "--srt", "--vtt", "--txt", "talk.m4a"},
       {"talk.m4a"},
       {{"srt", "true"}, {"vtt", "true"}, {"txt", "true"}}},
      {"sayla -o", {"sayla", "-o", "out.srt", "talk.m4a"}, {"talk.m4a"}, {{"output", "out.srt"}}},
      {"sayla -o=", {"sayla", "-o=out.vtt", "talk.m4a"}, {"talk.m4a"}, {{"output", "out.vtt"}}},
      {"sayla format as typed",
       {"sayla", "--format", "JSON", "talk.m4a"},
       {"talk.m4a"},
       {{"format", "JSON"}}},
      {"sayla names without speakers",
       {"sayla", "--names", "Anna,Ben", "talk.m4a"},
       {"talk.m4a"},
       {{"names", "Anna,Ben"}}},
      {"sayla speakers",
       {"sayla", "--speakers", "--names", "Anna, Ben", "--force", "talk.m4a"},
       {"talk.m4a"},
       {{"speakers", "true"}, {"names", "Anna, Ben"}, {"force", "true"}}},
      // dorvik.
      {"dorvik share",
       {"dorvik", "--min-share", "0.5", "talk.m4a"},
       {"talk.m4a"},
       {{"min-share", "0.5"}}},
      {"dorvik join whole", {"dorvik", "--join", "2", "talk.m4a"}, {"talk.m4a"}, {{"join", "2.0"}}},
      {"dorvik bounds",
       {"dorvik", "--min-share", "1", "--join", "0", "talk.m4a"},
       {"talk.m4a"},
       {{"min-share", "1.0"}, {"join", "0.0"}}},
      {"dorvik negative join passes on",
       {"dorvik", "--join", "-1", "talk.m4a"},
       {"talk.m4a"},
       {{"join", "-1.0"}}},
      {"dorvik transcript from stdin",
       {"dorvik", "--transcript", "-", "talk.m4a"},
       {"talk.m4a"},
       {{"transcript", "-"}}},
      {"dorvik transcript format",
       {"dorvik", "--format", "srt", "--transcript", "talk.json", "talk.m4a"},
       {"talk.m4a"},
       {{"format", "srt"}, {"transcript", "talk.json"}}},
      {"dorvik -o names force",
       {"dorvik", "-o", "talk.rttm", "--names", "Anna,Ben", "--force", "talk.m4a"},
       {"talk.m4a"},
       {{"output", "talk.rttm"}, {"names", "Anna,Ben"}, {"force", "true"}}},
      // lumek.
      {"lumek one photo", {"lumek", "photo.jpg"}, {"photo.jpg"}, {}},
      {"lumek tags as typed",
       {"lumek", "--has", "dog, beach", "photos/"},
       {"photos/"},
       {{"has", "dog, beach"}}},
      {"lumek empty tag list", {"lumek", "--has", "", "photos/"}, {"photos/"}, {{"has", ""}}},
      {"lumek not and strict",
       {"lumek", "--strict", "--not", "blurry,screenshot", "p.jpg"},
       {"p.jpg"},
       {{"strict", "true"}, {"not", "blurry,screenshot"}}},
      {"lumek questions pass together",
       {"lumek", "--best", "--duplicates", "p.jpg"},
       {"p.jpg"},
       {{"best", "true"}, {"duplicates", "true"}}},
      {"lumek sort and limit",
       {"lumek", "--sort", "Keeper", "--limit", "5", "p.jpg"},
       {"p.jpg"},
       {{"sort", "Keeper"}, {"limit", "5"}}},
      {"lumek zero limit passes on",
       {"lumek", "--limit", "0", "p.jpg"},
       {"p.jpg"},
       {{"limit", "0"}}},
      {"lumek similar-to",
       {"lumek", "--similar-to", "ref.jpg", "p.jpg"},
       {"p.jpg"},
       {{"similar-to", "ref.jpg"}}},
      {"lumek crop and parts",
       {"lumek", "--crop", "16:9", "--parts", "photo,faces", "p.jpg"},
       {"p.jpg"},
       {{"crop", "16:9"}, {"parts", "photo,faces"}}},
      {"lumek every whole",
       {"lumek", "--every", "2", "clip.mov"},
       {"clip.mov"},
       {{"every", "2.0"}}},
      {"lumek every tenth",
       {"lumek", "--every", "0.1", "clip.mov"},
       {"clip.mov"},
       {{"every", "0.1"}}},
      {"lumek thumbnail",
       {"lumek", "--thumbnail", "--output-dir", "out/", "clip.mov"},
       {"clip.mov"},
       {{"thumbnail", "true"}, {"output-dir", "out/"}}},
      {"lumek analysis options",
       {"lumek", "--max-faces", "101", "--tags", "0", "--all-tags", "--embedding", "--force",
        "p.jpg"},
       {"p.jpg"},
       {{"max-faces", "101"},
        {"tags", "0"},
        {"all-tags", "true"},
        {"embedding", "true"},
        {"force", "true"}}},
      // snippa.
      {"snippa nothing given", {"snippa", "talk.mp4"}, {"talk.mp4"}, {}},
      {"snippa count", {"snippa", "--count", "3", "talk.mp4"}, {"talk.mp4"}, {{"count", "3"}}},
      {"snippa caption size stays text",
       {"snippa", "--caption-size", "abc", "talk.mp4"},
       {"talk.mp4"},
       {{"caption-size", "abc"}}},
      {"snippa numbers as typed",
       {"snippa", "--caption-size", "0.060", "--caption-lines", "3", "--caption-words", "05",
        "talk.mp4"},
       {"talk.mp4"},
       {{"caption-size", "0.060"}, {"caption-lines", "3"}, {"caption-words", "05"}}},
      {"snippa mode as typed",
       {"snippa", "--captions", "BURN", "talk.mp4"},
       {"talk.mp4"},
       {{"captions", "BURN"}}},
      {"snippa files and flags",
       {"snippa", "--select-only", "--force", "--output-dir", "clips/", "--transcript", "-",
        "talk.mp4"},
       {"talk.mp4"},
       {{"select-only", "true"}, {"force", "true"}, {"output-dir", "clips/"}, {"transcript", "-"}}},
      {"snippa every caption option",
       {"snippa", "--captions", "srt", "--caption-position", "middle", "--caption-align", "Left",
        "--caption-font", "~/f.ttf", "--caption-weight", "600", "--caption-color", "#FFCC00",
        "--caption-style", "box", "--quality", "low", "talk.mp4"},
       {"talk.mp4"},
       {{"captions", "srt"},
        {"caption-position", "middle"},
        {"caption-align", "Left"},
        {"caption-font", "~/f.ttf"},
        {"caption-weight", "600"},
        {"caption-color", "#FFCC00"},
        {"caption-style", "box"},
        {"quality", "low"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the runners of the other verbs as well, since the end of the loop checks that none of
    // those was called for this line.
    for (auto &[id, runner] : runners)
      runner->calls.clear();
    const std::optional<std::string> error = runVerb(c.words);
    ASSERT_EQ(error, std::nullopt);
    // The first word of a line is the verb, and the verb's name is also the id of its runner.
    const std::vector<CapturingRunner::Call> &calls = runners.at(c.words.front())->calls;
    std::vector<std::string> inputs;
    for (const CapturingRunner::Call &call : calls) {
      inputs.push_back(call.input);
      EXPECT_EQ(call.values, c.values);
      // None of the lines in the table has a global flag, so one that is set would have come from
      // somewhere else.
      EXPECT_FALSE(call.json || call.quiet || call.noColor);
    }
    // Compares the lists as a whole, which checks the number of runs and their order: "b.wav
    // a.wav" must stay in the typed order and not be sorted.
    EXPECT_EQ(inputs, c.inputs);
    // The map read straight from the parse, as the commands that describe others read it.
    const ParseOutcome outcome = parseCommandLine(velkorCommand(), c.words);
    // Must equal the map that the runner received, so that a command which only describes a run
    // can't disagree with the run itself.
    EXPECT_EQ(modelOptionValues(outcome.path.back()->arguments, outcome.arguments), c.values);
    for (auto &[id, runner] : runners) {
      if (id != c.words.front()) {
        EXPECT_TRUE(runner->calls.empty()) << id << " ran instead";
      }
    }
  }
}

// The same flags are tried after the input and spread around it; both lines must have the same
// effect on the runner.
TEST_F(ModelVerbRunTests, GlobalFlagsStandAnywhereAfterTheVerb) {
  const std::vector<std::vector<std::string>> lines = {
      {"tonkel", "talk.m4a", "--json", "--quiet", "--no-color"},
      {"tonkel", "--json", "--no-color", "talk.m4a", "--quiet"},
  };
  for (const auto &words : lines) {
    // The second word is enough to tell the two lines apart: "talk.m4a" in the first and "--json"
    // in the second.
    SCOPED_TRACE(words[1]);
    runners.at("tonkel")->calls.clear();
    ASSERT_EQ(runVerb(words), std::nullopt);
    ASSERT_EQ(runners.at("tonkel")->calls.size(), 1u);
    const CapturingRunner::Call &call = runners.at("tonkel")->calls.front();
    EXPECT_EQ(call.input, "talk.m4a");
    EXPECT_TRUE(call.json && call.quiet && call.noColor);
    EXPECT_TRUE(call.values.empty()) << "global flags are not model options";
  }
}

// `--recursive` changes which files are found, not what the runner is told. Without it the folder
// gives only its direct file; with it the file one level down follows, and the option map stays
// empty.
TEST_F(ModelVerbRunTests, RecursiveIsTheCallsOwnArgument) {
  const std::string top = touch("talks/a.wav");
  const std::string nested = touch("talks/deeper/b.wav");
  const std::string talks = (folder / "talks").string();
  ASSERT_EQ(runVerb({"hesko", talks}), std::nullopt);
  // The size is asserted first, because the next line indexes into the list.
  ASSERT_EQ(runners.at("hesko")->calls.size(), 1u);
  EXPECT_EQ(runners.at("hesko")->calls[0].input, top);
  // Without this the call from the first run would still be at index 0 and the count of 2 below
  // would be wrong.
  runners.at("hesko")->calls.clear();
  ASSERT_EQ(runVerb({"hesko", "--recursive", talks}), std::nullopt);
  ASSERT_EQ(runners.at("hesko")->calls.size(), 2u);
  // The nested file comes second, after the one that lies directly in the folder.
  EXPECT_EQ(runners.at("hesko")->calls[1].input, nested);
  EXPECT_TRUE(runners.at("hesko")->calls[1].values.empty());
}

// The catalog supplies only the text for the help, so a verb that it doesn't know must still have
// its options and its runner. The tree is built by hand, because `velkorCommand` takes no manifest
// here.
TEST_F(ModelVerbRunTests, AVerbThatTheCatalogLacksStillParsesAndRuns) {
  catalog::Manifest bare = catalog::Manifest::shared();
  bare.models.clear();
  CommandDefinition root;
  root.name = "velkor";
  // The root needs only the one verb that is parsed. "sayla -t" also shows that the short names
  // don't depend on the catalog.
  root.subcommands = {modelVerbCommand("sayla", bare)};
  const ParseOutcome outcome = parseCommandLine(root, {"sayla", "-t", "talk.m4a"});
  ASSERT_EQ(outcome.action, ParseOutcome::Action::run);
  {
    // The inner block ends the redirect before the assertions, so that their messages aren't
    // captured.
    Redirect out(1, Redirect::To::pipe);
    runModelVerb("sayla", outcome.arguments, registry);
  }
  ASSERT_EQ(runners.at("sayla")->calls.size(), 1u);
  EXPECT_EQ(runners.at("sayla")->calls[0].values, (Map{{"timestamps", "true"}}));
}

// A missing text is not a parse error: the parser accepts the line, and the execution path then
// reads standard input. Only when that has nothing to offer does the verb fail.
TEST_F(ModelVerbRunTests, ATextVerbWithoutTextLeavesItToStandardInput) {
  {
    // The block limits the replaced standard input to this one run, so the second part can set up
    // its own.
    StdinFrom piped("  congratulations on the new job\n");
    ASSERT_EQ(runVerb({"pikto", "--limit", "2"}), std::nullopt);
  }
  ASSERT_EQ(runners.at("pikto")->calls.size(), 1u);
  // The spaces in front and the newline at the end are trimmed before the runner sees the text.
  EXPECT_EQ(runners.at("pikto")->calls[0].input, "congratulations on the new job");
  EXPECT_EQ(runners.at("pikto")->calls[0].values, (Map{{"limit", "2"}}));
  {
    StdinFrom empty("");
    // The message names the verb, and the check after the block shows that the runner was not
    // called with an empty text.
    EXPECT_EQ(runVerb({"namora"}), "namora needs text. Pass it as an argument or pipe it in.");
  }
  EXPECT_TRUE(runners.at("namora")->calls.empty());
}

// Some options describe a single document, so they can't be shared by several inputs. The refusal
// has to come from the execution path, before the runner's `validate`, and with a message that
// says what to do instead.
TEST_F(ModelVerbRunTests, OneOutputOptionsAreRefusedWithSeveralInputs) {
  const std::string a = touch("a.m4a"), b = touch("b.m4a");
  // A folder counts as several inputs even when it holds just one file, so the answer doesn't
  // depend on what happens to be in it.
  touch("one/only.m4a");
  const std::string one = (folder / "one").string();
  const std::string output =
      "--output names one file. Run one input at a time, or let each output land beside its "
      "input.";
  const std::string transcript = "--transcript belongs to one recording. Run one input at a time.";
  const std::string format =
      "--format writes one document to stdout. Pass --json for one array, or run one input at a "
      "time.";
  struct Case {
    const char *name;
    std::vector<std::string> words;
    std::string message;
  };
  // The line with `--json` and `--format json` together shows that `--json` doesn't lift the limit
  // on `--format`. Options may stand before or after the paths without changing the result.
  const Case cases[] = {
      {"sonvel output", {"sonvel", "--output", "out.wav", a, b}, output},
      {"sayla -o", {"sayla", "-o", "out.srt", a, b}, output},
      {"sayla -o on a folder", {"sayla", one, "-o", "out.srt"}, output},
      {"sayla format on a folder", {"sayla", one, "--json", "--format", "json"}, format},
      {"dorvik transcript", {"dorvik", a, b, "--transcript", "a.json"}, transcript},
      {"dorvik -o", {"dorvik", "-o", "x.rttm", a, b}, output},
      {"dorvik format", {"dorvik", "--format", "rttm", a, b}, format},
      {"snippa transcript", {"snippa", "--transcript", "talk.srt", a, b}, transcript},
      {"snippa transcript on a folder", {"snippa", "--transcript", "-", one}, transcript},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runVerb(c.words), c.message);
    const auto &runner = runners.at(c.words.front());
    // Refused as a whole: not even the first of the inputs is run.
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_EQ(runner->validations, 0) << "refused before the runner's own checks";
  }
  // One recording takes them all.
  ASSERT_EQ(runVerb({"dorvik", "--transcript", "a.json", "--format", "srt", "-o", "x.srt", a}),
            std::nullopt);
  EXPECT_EQ(runners.at("dorvik")->calls.size(), 1u);
}

// What runCommandLine ends with, in this process, on the real command tree.
struct Ended {
  ExitStatus status;
  std::string err;
};

// Unlike `runVerb`, this goes through the top-level entry point, where errors become printed
// messages and a status. No registry is passed, so the tests that use it give only lines that end
// in an error.
Ended endOf(const std::vector<std::string> &words) {
  Spacing::shared().reset();
  Redirect out(1, Redirect::To::pipe);
  Redirect err(2, Redirect::To::pipe);
  const ExitStatus status = runCommandLine(velkorCommand(), words);
  out.finish();
  // Standard output was finished first and its text is dropped; only standard error is handed
  // back.
  return {status, err.finish()};
}

// Takes each option of the table alone, so that the map must hold exactly one entry. This covers
// options that the hand-written lines above leave out, and it tries the long name as well as the
// short one where there is one.
TEST(ModelVerbsTests, EveryModelOptionEntersTheMapAsItsTypeReadsIt) {
  using Words = std::vector<std::string>;
  for (const ExpectedVerb &verb : expectedOptions()) {
    SCOPED_TRACE(verb.id);
    // The first declared argument tells the two kinds of verb apart: it is named "text" for a verb
    // that reads text, and otherwise the verb takes files.
    const bool text = modelVerbCommand(verb.id).arguments.front().name == "text";
    const std::string input = text ? "hello" : "talk.m4a";
    for (const ExpectedOption &option : verb.options) {
      SCOPED_TRACE(option.name);
      const std::string name = std::string("--") + option.name;
      // A value of the option's type, and what the map holds for it.
      std::optional<std::string> value, mapped;
      // The values are chosen so that each type leaves its mark. "+012" loses its sign and its
      // leading zero, "2" gains a fraction, and " Twelve, 12" must keep its leading space, its
      // capital and its comma.
      switch (option.type) {
      case Type::flag:
        mapped = "true";
        break;
      case Type::integer:
        value = "+012";
        mapped = "12";
        break;
      case Type::decimal:
        value = "2";
        mapped = "2.0";
        break;
      case Type::text:
        value = " Twelve, 12";
        mapped = value;
        break;
      }
      // One line with the long name, and for options such as `-t` or `-o` a second one. The value
      // and the input are added in the loop below.
      std::vector<Words> lines = {{verb.id, name}};
      if (option.shortName)
        lines.push_back({verb.id, std::string("-") + option.shortName});
      // Takes a copy on purpose, because the words are extended for this round.
      for (Words words : lines) {
        // A flag has no value, so its line goes straight from the option to the input.
        if (value)
          words.push_back(*value);
        words.push_back(input);
        SCOPED_TRACE(words[1]);
        const ParseOutcome outcome = parseCommandLine(velkorCommand(), words);
        // Stops before the next check, which uses the last command of the path and the parsed
        // arguments.
        ASSERT_EQ(outcome.action, ParseOutcome::Action::run);
        EXPECT_EQ(modelOptionValues(outcome.path.back()->arguments, outcome.arguments),
                  (Map{{option.name, *mapped}}));
      }
      if (option.type == Type::integer || option.type == Type::decimal) {
        // "twelve" is no number in either form, so the parser must refuse it before a runner is
        // involved.
        const Ended ended = endOf({verb.id, name, "twelve", input});
        EXPECT_EQ(ended.status, ExitStatus::usage);
        // Only the first line is compared; the usage follows it. The message names an option by
        // its long form, so the four characters of a short part such as "-o, " would be cut from
        // the label.
        EXPECT_EQ(ended.err.substr(0, ended.err.find('\n')),
                  "Error: The value 'twelve' is invalid for '" +
                      optionLabel(option).substr(option.shortName ? 4 : 0) + "'");
      }
      if (option.type == Type::flag) {
        // The equals sign is the only way to hand a flag a value. Written as a separate word,
        // "yes" would count as an input.
        const Ended ended = endOf({verb.id, name + "=yes", input});
        EXPECT_EQ(ended.status, ExitStatus::usage);
      }
    }
  }
}

// Collects lines that the parser must turn down. For each one the status, the exact first line of
// the message and the usage line of the right verb are checked.
TEST(ModelVerbsTests, CommandLinesThatDoNotFitAVerbAreUsageErrors) {
  struct Case {
    const char *name;
    std::vector<std::string> words;
    std::string firstLine;
  };
  // The rows about dashes belong together. "-inf" after `--join` reads as an option, so the value
  // counts as missing, although "-1" is accepted in the same place by an earlier test. Among the
  // paths "-5" is refused as an unknown option. A decimal must also be finite: "inf", "nan" and
  // "1e999", which is too large for a double, are all invalid.
  const Case cases[] = {
      {"a word for an integer",
       {"snippa", "--count", "three", "talk.mp4"},
       "Error: The value 'three' is invalid for '--count <count>'"},
      {"a file verb without a path", {"hesko"}, "Error: Missing expected argument '<files> ...'"},
      {"snippa without a path",
       {"snippa", "--count", "3"},
       "Error: Missing expected argument '<files> ...'"},
      {"namora has no model option",
       {"namora", "--top", "3", "hello"},
       "Error: Unknown option '--top'"},
      {"a second text", {"tagora", "one", "two"}, "Error: Unexpected argument 'two'"},
      {"a fraction for an integer",
       {"lumek", "--tags", "1.5", "p.jpg"},
       "Error: The value '1.5' is invalid for '--tags <tags>'"},
      {"a word for max-faces",
       {"lumek", "--max-faces", "many", "p.jpg"},
       "Error: The value 'many' is invalid for '--max-faces <max-faces>'"},
      {"a word for a decimal",
       {"dorvik", "--min-share", "half", "talk.m4a"},
       "Error: The value 'half' is invalid for '--min-share <min-share>'"},
      {"not a number",
       {"dorvik", "--join", "nan", "talk.m4a"},
       "Error: The value 'nan' is invalid for '--join <join>'"},
      {"infinity",
       {"guardel", "--threshold", "inf", "a.jpg"},
       "Error: The value 'inf' is invalid for '--threshold <threshold>'"},
      {"spelled infinity",
       {"lumek", "--every=Infinity", "clip.mov"},
       "Error: The value 'Infinity' is invalid for '--every <every>'"},
      {"overflow to infinity",
       {"blotti", "--min-confidence", "1e999", "hi"},
       "Error: The value '1e999' is invalid for '--min-confidence <min-confidence>'"},
      {"negative infinity reads as an option",
       {"dorvik", "--join", "-inf", "talk.m4a"},
       "Error: Missing value for '--join <join>'"},
      {"an option without its value",
       {"sayla", "talk.m4a", "-o"},
       "Error: Missing value for '--output <output>'"},
      {"a flag with a value",
       {"sayla", "--srt=yes", "talk.m4a"},
       "Error: The flag '--srt' does not take a value"},
      {"a dash word among the paths",
       {"hesko", "a.wav", "-b.wav"},
       "Error: Unknown option '-b.wav'"},
      {"a negative number among the paths", {"hesko", "a.wav", "-5"}, "Error: Unknown option '-5'"},
      {"a short name the verb lacks", {"dorvik", "-t", "talk.m4a"}, "Error: Unknown option '-t'"},
      {"recursive on a text verb",
       {"pikto", "--recursive", "hi"},
       "Error: Unknown option '--recursive'"},
      {"an option of another verb",
       {"sayla", "--min-share", "0.5", "talk.m4a"},
       "Error: Unknown option '--min-share'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = endOf(c.words);
    EXPECT_EQ(ended.status, ExitStatus::usage);
    EXPECT_EQ(ended.err.substr(0, ended.err.find('\n')), c.firstLine);
    // The usage line has to name the verb and not just the program, so the user sees the options
    // that apply. The space at the end keeps a longer verb name from matching.
    EXPECT_NE(ended.err.find("\nUsage: velkor " + c.words.front() + " "), std::string::npos)
        << ended.err;
  }
}

TEST(ModelVerbsTests, CaptionValuesAreLeftToTheCaptionStyle) {
  // Text options never fail in the parser: the runner's checks answer them, so the command
  // ends with an error of its own and status 1, not with a usage block.
  const std::vector<std::vector<std::string>> lines = {
      {"snippa", "--caption-size", "abc", "missing.mp4"},
      {"snippa", "--caption-lines", "3", "missing.mp4"},
      {"snippa", "--caption-words", "twenty", "missing.mp4"},
  };
  // These are the options that the map test above passes on unchanged as text. Here the program's
  // own runner is behind the verb, and its checks have the last word.
  for (const auto &words : lines) {
    SCOPED_TRACE(words[1]);
    const Ended ended = endOf(words);
    EXPECT_EQ(ended.status, ExitStatus::failure);
    EXPECT_EQ(ended.err.rfind("Error: ", 0), 0u);
    // The absence of the usage block is what separates this ending from a usage error, along with
    // the status.
    EXPECT_EQ(ended.err.find("Usage:"), std::string::npos) << ended.err;
  }
}

// Tests the typed records behind the verbs: `decode` fills one from a parse, and `arguments` turns
// it back into the runner's option map. Comparing whole records also checks that the fields not
// named in an expected value kept their defaults.
TEST(ModelVerbsTests, RecordsHoldTheParsedValuesByFieldName) {
  // Returns the arguments by value, so they outlive the parse outcome they were taken from.
  auto parsed = [](const std::vector<std::string> &words) {
    return parseCommandLine(velkorCommand(), words).arguments;
  };
  EXPECT_EQ(PiktoVerb::decode(parsed({"pikto", "--limit", "5", "hi", "--json"})),
            (PiktoVerb{.text = "hi", .limit = 5, .global = {.json = true}}));
  // A line without text still gives a valid record, equal to a fresh one. The lack of text is
  // dealt with later, when the verb runs.
  EXPECT_EQ(PiktoVerb::decode(parsed({"pikto"})), PiktoVerb{});
  EXPECT_EQ(BlottiVerb::decode(parsed({"blotti", "--min-confidence", "0.25"})),
            (BlottiVerb{.minConfidence = 0.25}));
  EXPECT_EQ(GuardelVerb::decode(parsed(
                {"guardel", "a.jpg", "b.png", "--recursive", "--policy", "standard", "--quiet"})),
            (GuardelVerb{.files = {"a.jpg", "b.png"},
                         .policy = "standard",
                         .recursive = true,
                         .global = {.quiet = true}}));
  // An option with a hyphen becomes a field in camel case, such as `similarTo` and `maxFaces`.
  // `--not` becomes `not_`, because `not` is a reserved word in C++.
  EXPECT_EQ(
      LumekVerb::decode(parsed({"lumek", "--not", "cat", "--similar-to", "r.jpg", "--max-faces",
                                "3", "--every", "0.5", "p.jpg"})),
      (LumekVerb{
          .files = {"p.jpg"}, .not_ = "cat", .similarTo = "r.jpg", .every = 0.5, .maxFaces = 3}));
  const SaylaVerb sayla = SaylaVerb::decode(parsed({"sayla", "-t", "--no-color", "x.m4a"}));
  EXPECT_EQ(sayla,
            (SaylaVerb{.files = {"x.m4a"}, .timestamps = true, .global = {.noColor = true}}));
  // The file and `--no-color` are in the record but not in the map, which holds the model's
  // options only.
  EXPECT_EQ(sayla.arguments(), RunArguments({"timestamps=true"}));
  const SnippaVerb snippa = SnippaVerb::decode(parsed({"snippa", "--count", "-1", "t.mp4"}));
  // The record keeps a negative count and passes it on as "-1"; decoding checks the form of a
  // number, not its range.
  EXPECT_EQ(snippa.count, -1);
  EXPECT_EQ(snippa.arguments(), RunArguments({"count=-1"}));
  // The map is the record's own: built from values set in code just as from a parse.
  EXPECT_EQ((DorvikVerb{.minShare = 0.1 + 0.2, .join = 1e6}.arguments()),
            RunArguments({"min-share=0.30000000000000004", "join=1000000.0"}));
  // `recursive` belongs to the call and not to the model, so a record with nothing else set gives
  // an empty map.
  EXPECT_EQ(HeskoVerb{.recursive = true}.arguments(), RunArguments());
}

// Fixes the text form of decimals, which the option maps above depend on.
TEST(ModelVerbsTests, DecimalTextKeepsAFractionWithoutAnExponentInTheMiddleRange) {
  struct Case {
    double value;
    const char *text;
  };
  // The pairs sit on both sides of the limits. 0.0001 and 1e16 are still written out, while
  // 0.00001 and 1e17 get an exponent, with its sign and at least two digits. 12.5e20 is brought to
  // one digit before the point, "1.25e+21". 5e-324 is the smallest positive double, so it tries
  // the far end of the range.
  const Case cases[] = {
      {0, "0.0"},         {2, "2.0"},
      {0.5, "0.5"},       {1e6, "1000000.0"},
      {100, "100.0"},     {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
      {-0.25, "-0.25"},   {1e16, "10000000000000000.0"},
      {1e17, "1e+17"},    {12.5e20, "1.25e+21"},
      {1e100, "1e+100"},  {5e-324, "5e-324"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimalText(c.value), c.text);
    // Compared exactly and without a tolerance: the text must carry enough digits to restore the
    // same double.
    EXPECT_EQ(parseDecimal(decimalText(c.value)), c.value) << "reads back as the same number";
  }
}

} // namespace
} // namespace vkl::test
