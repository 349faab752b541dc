// The catalog and maintenance pages: home, info, models, search, cache and doctor, in process
// over a registry the test fills, and as the program in a pipe.

#include "LocalHttps/LocalHttps.hpp"
#include "ProcessCapture.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Commands/Cache.hpp"
#include "VelkorCLI/Commands/Doctor.hpp"
#include "VelkorCLI/Commands/Home.hpp"
#include "VelkorCLI/Commands/Info.hpp"
#include "VelkorCLI/Commands/Models.hpp"
#include "VelkorCLI/Execution/ShippedTypeface.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace vkl {
namespace catalog_pages_tests {
namespace {

using test::Redirect;
using test::runProgram;
namespace fs = std::filesystem;

// A runner that only answers questions. The pages need its id, input kind and download state;
// downloading and running do nothing, so a page test cannot fetch or execute a model.
class PageRunner : public ModelRunner {
public:
  PageRunner(std::string id, RunInputKind kind, bool downloaded)
      : id_(std::move(id)), kind_(kind), downloaded_(downloaded) {}
  std::string id() const override { return id_; }
  RunInputKind inputKind() const override { return kind_; }
  bool isDownloaded() const override { return downloaded_; }
  void download(const RunnerProgress &) const override {}
  void run(const std::string &, const RunArguments &, const Output &) const override {}

private:
  std::string id_;
  RunInputKind kind_;
  bool downloaded_;
};

// Every runner of a full build; `downloaded` names those whose model is cached.
RunnerRegistry fullRegistry(const std::set<std::string> &downloaded = {},
                            const std::set<std::string> &leaveOut = {}) {
  // Follows the real runner table, so a new row there shows up in these pages and changes the
  // expected texts. An id in downloaded that has no row, or is also left out, has no effect.
  std::vector<std::shared_ptr<const ModelRunner>> runners;
  for (const RunnerRow &row : Runners::table())
    if (!leaveOut.count(row.id))
      runners.push_back(
          std::make_shared<PageRunner>(row.id, row.inputKind, downloaded.count(row.id) > 0));
  // The reasons for excluded models are passed on even in a reduced registry; the models list
  // prints them, as with kurvo and its stroke points.
  return RunnerRegistry(runners, Runners::excludedReasons(), {});
}

// Changes one environment variable for the length of a scope and then puts the earlier state back.
// Several scopes may nest on the same name, because destruction in reverse order unwinds them
// correctly. The environment belongs to the whole process, so tests using this must not run in
// parallel threads.
struct EnvironmentScope {
  EnvironmentScope(std::string name, const char *value) : name_(std::move(name)) {
    // The old value is copied before setenv runs, since the pointer from getenv may be invalid
    // afterwards.
    if (const char *old = std::getenv(name_.c_str()))
      old_ = old;
    // A null value removes the variable, while an empty string sets it to empty. The tests depend
    // on that difference for NO_COLOR.
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvironmentScope() {
    // Without a remembered value the variable was not set before, so it is removed instead of
    // being left empty.
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Runs the body with descriptor 1 sent to a pipe or a terminal and returns what was written. The
// target matters, since the pages drop colour and the banner in a pipe.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  // Spacing is shared by the whole process; without the reset, output of an earlier capture could
  // influence the start of this one.
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

// Compared byte for byte, so wording, version numbers and blanks all count. Descriptions start
// after 40 characters: 2 of indent, 34 for the longest command, velkor flow run <template>
// <files>, and a gap of 4. Wrapped lines continue under that column.
const char *const kHomePage = R"(Text
  velkor pikto "<text>"                 Multilingual on-device emoji suggestion.
  velkor blotti "<text>"                Multilingual on-device PII detection and redaction.
  velkor tagora "<text>"                Multilingual on-device content topic tagging across a
                                        36-topic taxonomy.
  velkor glosk "<text>"                 On-device language identification for short text across 84
                                        languages.
  velkor namora "<text>"                On-device titles and descriptions: a short factual title and
                                        a one- to two-sentence description for any passage of text.

Recordings
  velkor sonvel <file>                  On-device speech enhancement: denoise, dereverb, and
                                        loudness-normalize.
  velkor tonkel <file>                  On-device spoken language identification across 102
                                        languages.
  velkor dorvik <file>                  On-device speaker labeling: per-person turns with
                                        timestamps.
  velkor sayla <file>                   On-device speech recognition: transcripts with word-level
                                        timestamps, 25 languages.
  velkor hesko <file>                   On-device filler-word detection: frame-precise
                                        "uh"/"um"/"hmm" spans.
  velkor snippa <file>                  Short clips and highlights from talking video and audio:
                                        podcasts, interviews, meetings. On-device.

Photos and video
  velkor guardel <image>                On-device NSFW image detection, trained only on licensed and
                                        synthetic data.
  velkor lumek <photo or video>         On-device photo understanding: scenes, quality, faces,
                                        people, pets, crops and sharpness.

Flows
  velkor flow templates                 ready-made flows to run or copy
  velkor flow run <template> <files>    several models on your files in one command

Chain
  velkor sayla talk.mp4 --json | velkor snippa talk.mp4 --transcript -
  transcribe once, then cut

Help
  velkor models                         the models on this machine, --all for the catalog
  velkor info <model>                   a model's card
  velkor docs                           the docs, offline; docs pipelines for how commands fit
  velkor --help                         every command and flag

velkor 0.5.0, velkor-core 4.1.0
)";

TEST(HomePage, LaysOutEveryVerbOfAFullRegistryAtOneHundredColumns) {
  // The width is pinned because the wrapping, and so the expected page, depends on it.
  const EnvironmentScope columns("COLUMNS", "100");
  const RunnerRegistry registry = fullRegistry();
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Home{}.run(registry); }), kHomePage);
}

// At 40 columns the description column leaves no room at all, yet rows still hold the 22
// characters of "Multilingual on-device", which shows a minimum text width. At 200 the cap
// applies: the tagora row up to 36-topic is 40 + 62 = 102 characters and fits within 110, while
// adding taxonomy. would make 112, so that word wraps.
TEST(HomePage, WrapsAtTheFloorAndCapsTheWidthAt110) {
  const RunnerRegistry registry = fullRegistry();
  const std::string under(40, ' ');
  struct Case {
    const char *columns;
    std::string tagoraRows;
  };
  const std::vector<Case> cases = {
      {"40", "  velkor tagora \"<text>\"                Multilingual on-device\n" + under +
                 "content topic tagging\n" + under + "across a 36-topic\n" + under +
                 "taxonomy.\n"},
      {"200", "  velkor tagora \"<text>\"                Multilingual on-device content topic "
              "tagging across a 36-topic\n" +
                  under + "taxonomy.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.columns);
    const EnvironmentScope columns("COLUMNS", c.columns);
    const std::string page = captured(Redirect::To::pipe, [&] { Home{}.run(registry); });
    // The leading newline ties the match to the start of a line, so the indent is checked as well.
    EXPECT_NE(page.find("\n" + c.tagoraRows), std::string::npos) << page;
  }
}

TEST(HomePage, DropsVerbsWithoutARunnerAndSectionsLeftEmpty) {
  const EnvironmentScope columns("COLUMNS", "100");
  // guardel and lumek are the whole photo section, while pikto is one of five text verbs. This
  // covers both a section that vanishes and one that merely shrinks.
  const RunnerRegistry registry = fullRegistry({}, {"guardel", "lumek", "pikto"});
  const std::string page = captured(Redirect::To::pipe, [&] { Home{}.run(registry); });
  EXPECT_EQ(page.find("Photos and video"), std::string::npos);
  EXPECT_EQ(page.find("pikto"), std::string::npos);
  // These two matches also check the spacing: exactly one blank line between sections, with no gap
  // left where the empty one would have been.
  EXPECT_NE(page.find(" any passage of text.\n\nRecordings\n"), std::string::npos) << page;
  EXPECT_NE(page.find("On-device.\n\nFlows\n"), std::string::npos) << page;

  const std::vector<Home::Entry> verbs = Home::verbs(registry);
  // 13 verbs in the full table less the 3 left out. The table has its own order, which differs
  // from the page: namora is last here but printed under Text.
  ASSERT_EQ(verbs.size(), 10u);
  EXPECT_EQ(verbs.front(), (Home::Entry{"blotti", "\"<text>\"",
                                        "Multilingual on-device PII detection and redaction."}));
  EXPECT_EQ(verbs.back().command, "namora");
}

TEST(HomePage, PaintsOnATerminalWithTheLightThemeAndHonoursQuietAndNoColor) {
  const EnvironmentScope theme("VELKOR_THEME", "light");
  // Keeps the home page from asking for a newer release, so the test needs no network.
  const EnvironmentScope noCheck("VELKOR_NO_UPDATE_CHECK", "1");
  // Removed explicitly, because a value inherited from the developer's shell would turn the
  // colours off.
  const EnvironmentScope noColor("NO_COLOR", nullptr);
  const RunnerRegistry registry = fullRegistry();
  // Bold, then a 24-bit colour given as red, green and blue, then the word. Each of the two styles
  // closes with its own reset, which is why two follow each other.
  const std::string darkTeal = "\x1b[1m\x1b[38;2;28;82;93mpikto\x1b[0m\x1b[0m";
  const std::string noteGrey = "\x1b[38;2;87;96;106m";
  const std::string headingGrey = "\x1b[38;2;154;161;165m";

  const std::string page = captured(Redirect::To::terminal, [&] { Home{}.run(registry); });
  EXPECT_NE(page.find("Velkor Labs"), std::string::npos);
  EXPECT_NE(page.find("  velkor " + darkTeal + " " + headingGrey + "\"<text>\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("  " + noteGrey + "velkor --help"), std::string::npos) << page;
  EXPECT_NE(page.find(headingGrey + "velkor 0.5.0, velkor-core 4.1.0"), std::string::npos);

  // Quiet removes only the banner; the colours stay.
  GlobalOptions quiet;
  quiet.quiet = true;
  const std::string quietPage =
      captured(Redirect::To::terminal, [&] { Home{quiet}.run(registry); });
  EXPECT_EQ(quietPage.find("Velkor Labs"), std::string::npos);
  EXPECT_NE(quietPage.find(darkTeal), std::string::npos);

  // An empty value counts as set here: both the colour and the banner go, even on a terminal. This
  // scope ends before the one above, so the variable is restored in the right order.
  const EnvironmentScope off("NO_COLOR", "");
  const std::string plain = captured(Redirect::To::terminal, [&] { Home{}.run(registry); });
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find("Velkor Labs"), std::string::npos);
}

// What is left of a page once its colour sequences are gone must not drive a terminal.
std::string withoutColour(const std::string &page) {
  // Removes only colour and style sequences, that is escape, bracket, digits or semicolons, and a
  // closing m. Anything else is kept for the caller to find: from "\x1b[1mA\x1b[2J" the result is
  // "A\x1b[2J". A sequence cut off at the end of the page is kept as well.
  std::string left;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page.compare(i, 2, "\x1b[") == 0) {
      std::size_t end = i + 2;
      // The cast is needed because isdigit is undefined for negative values, which a plain char
      // can hold for bytes from 0x80 up.
      while (end < page.size() &&
             (std::isdigit(static_cast<unsigned char>(page[end])) || page[end] == ';'))
        ++end;
      if (end < page.size() && page[end] == 'm') {
        // Leaves the index on the m, and the loop's own increment then steps past it.
        i = end;
        continue;
      }
    }
    left.push_back(page[i]);
  }
  return left;
}

TEST(HomePage, OnATerminalShowsNoControlCharactersFromTheReleaseHost) {
  // Unset so that the page does ask for the latest release; the local server then supplies the
  // answer.
  const EnvironmentScope check("VELKOR_NO_UPDATE_CHECK", nullptr);
  const EnvironmentScope colour("NO_COLOR", nullptr);
  const RunnerRegistry registry = fullRegistry();
  test::LocalHttps server;
  // Both hosts point at the local server, and its certificate file is passed along so that the TLS
  // connection can be verified.
  catalog::Release::setTestHosts(
      catalog::Release::Hosts{server.url(), server.url(), server.certificateFile()});
  struct Case {
    const char *name;
    std::string tag;
    bool notice;
  };
  // The doubled backslashes put JSON escapes into the response body, so the control characters
  // appear only once the JSON has been parsed. The plain tag loses its v in the notice.
  const Case cases[] = {
      {"a newer release", "v0.6.0", true},
      {"a tag that sets the title and clears the screen", "9.9.9-\\u001b]0;PWNED\\u0007\\u001b[2J",
       false},
      {"a tag with an eight-bit control sequence introducer", "9.9.9\\u009b2J", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache folder for each case, so that an answer stored during one case cannot be used in
    // the next.
    std::string pattern = fs::temp_directory_path().string() + "/home-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
    // non-const string.
    const std::string caches = ::mkdtemp(pattern.data());
    const EnvironmentScope cacheHome("XDG_CACHE_HOME", caches.c_str());
    server.answer(catalog::Release::latestPath(), {200, "{\"tag_name\": \"" + c.tag + "\"}"});
    const std::string page = captured(Redirect::To::terminal, [&] { Home{}.run(registry); });
    EXPECT_EQ(page.find("0.6.0 is out: ") != std::string::npos, c.notice) << page;
    // Newline is the one control byte allowed. Bytes from 0x80 up pass, since UTF-8 text uses
    // them, so the eight-bit introducer needs its own check below.
    for (const char byte : withoutColour(page)) {
      const auto u = static_cast<unsigned char>(byte);
      EXPECT_FALSE((u < 0x20 && byte != '\n') || u == 0x7F) << "byte " << int(u);
    }
    // U+009B is encoded in UTF-8 as these two bytes.
    EXPECT_EQ(page.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(page.find("PWNED"), std::string::npos);
    fs::remove_all(caches);
  }
  // The hosts are static and would otherwise point later tests at a server that is gone. The
  // checks above do not return early, so this line is reached when they fail.
  catalog::Release::setTestHosts(std::nullopt);
}

// The JSON form follows the order of the verb table, without sections, flows or help rows, so
// lumek and namora are at positions 11 and 12.
TEST(HomePage, AsJSONListsTheVerbTable) {
  const RunnerRegistry registry = fullRegistry();
  GlobalOptions json;
  json.json = true;
  const auto document =
      nlohmann::json::parse(captured(Redirect::To::pipe, [&] { Home{json}.run(registry); }));
  ASSERT_EQ(document.size(), 13u);
  EXPECT_EQ(document[0], nlohmann::json::parse(R"({"command": "pikto", "input": "\"<text>\"",
      "does": "Multilingual on-device emoji suggestion."})"));
  EXPECT_EQ(document[11]["command"], "lumek");
  EXPECT_EQ(document[11]["input"], "<photo or video>");
  EXPECT_EQ(document[12]["command"], "namora");
}

// The program name is part of every command, so vk in place of velkor saves four characters: 2 +
// 30 + 4 = 36 instead of 40. The name must also change at both places in the chain example and in
// the version line, where velkor-core stays as it is.
TEST(HomePage, UnderTheShortNameNarrowsTheColumn) {
  const auto result = runProgram(test::vkPath(), {}, {{"COLUMNS", "100"}}, std::nullopt, "vk");
  ASSERT_EQ(result.status, 0) << result.err;
  // W is 32 under vk: the description column starts at character 36.
  EXPECT_NE(result.out.find("\n  vk flow templates" + std::string(17, ' ') +
                            "ready-made flows to run or copy\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n  vk sayla talk.mp4 --json | vk snippa talk.mp4 --transcript -\n"),
            std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\nvk 0.5.0, velkor-core 4.1.0\n"));
}

// Values start after 13 characters: 2 of indent, 9 for the longest label, lifecycle, and 2 blanks.
// The summary wraps at 80 even though the test sets 100 columns: its first line has 78 characters,
// and meetings. would bring it to 88.
const char *const kSnippaCard = R"(snippa
Create short videos and highlight clips.

Short clips and highlights from talking video and audio: podcasts, interviews,
meetings. On-device.

  category   Clip selection
  lifecycle  stable
  runtime    Core ML, LiteRT
  platform   apple, linux, windows
  weights    velkor-labs/snippa @ v0.1.0

  machine    not downloaded yet, fetched on first run
  run        velkor snippa <file>
  swift      import Snippa
)";

TEST(InfoCard, ShowsTheCardOfAModelAndWhatThisMachineCanDo) {
  const EnvironmentScope columns("COLUMNS", "100");
  const RunnerRegistry registry = fullRegistry();
  // The id is given in capitals to show that lookup ignores case, while the card prints the
  // catalog's spelling.
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Info{"SNIPPA", {}}.run(registry); }), kSnippaCard);

  struct Case {
    const char *id;
    std::vector<std::string> rows;
    std::vector<std::string> absent;
  };
  // Each row is a different state of the machine line: no SDK at all, an SDK but no runner here,
  // and a model already cached. The sonvel row checks that the default variant is marked. The
  // blank after run in the absent texts keeps them from matching the runtime row.
  const std::vector<Case> cases = {
      {"mirel",
       {"  machine    no SDK ships this model yet, ask us about early access\n"},
       {"  run ", "  swift "}},
      {"kurvo", {"  machine    no runner on this platform\n"}, {"  run "}},
      {"sonvel", {"  variants   sonvel-studio (default), sonvel-natural\n"}, {}},
      {"sayla", {"  machine    downloaded\n", "  run        velkor sayla <file>\n"}, {}},
  };
  const RunnerRegistry cached = fullRegistry({"sayla"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    const std::string card =
        captured(Redirect::To::pipe, [&] { Info{c.id, {}}.run(cached); });
    for (const std::string &row : c.rows)
      EXPECT_NE(card.find(row), std::string::npos) << card;
    for (const std::string &row : c.absent)
      EXPECT_EQ(card.find(row), std::string::npos) << card;
  }
}

TEST(InfoCard, WrapsTheSummaryAtTheTerminalUpToEighty) {
  const RunnerRegistry registry = fullRegistry();
  // At 60 columns the line ends after 56 characters, because podcasts, would reach 66. At 200 it
  // breaks just as at 80, which is the upper limit.
  for (const auto &[columns, firstLine] :
       std::vector<std::pair<const char *, std::string>>{
           {"60", "Short clips and highlights from talking video and audio:\n"},
           {"200", "Short clips and highlights from talking video and audio: podcasts, interviews,\n"}}) {
    SCOPED_TRACE(columns);
    const EnvironmentScope width("COLUMNS", columns);
    const std::string card =
        captured(Redirect::To::pipe, [&] { Info{"snippa", {}}.run(registry); });
    EXPECT_NE(card.find("\n\n" + firstLine), std::string::npos) << card;
  }
}

TEST(InfoCard, AsJSONLeavesOutWhatIsMissing) {
  GlobalOptions json;
  json.json = true;
  const RunnerRegistry registry = fullRegistry({"snippa"});
  // Takes the registry by reference, so all four cards are read against the same machine state.
  const auto read = [&](const char *id) {
    return nlohmann::json::parse(
        captured(Redirect::To::pipe, [&] { Info{id, json}.run(registry); }));
  };
  const auto mirel = read("mirel");
  EXPECT_EQ(mirel["runnableHere"], false);
  // The key is left out, not set to false, for a model that cannot run here. A reader must
  // therefore check runnableHere or the key's presence first.
  EXPECT_FALSE(mirel.contains("downloaded"));
  EXPECT_EQ(mirel["sdks"], nlohmann::json::object());
  const auto kurvo = read("kurvo");
  EXPECT_EQ(kurvo["runnableHere"], false);
  // kurvo has an SDK and still is not runnable, so the two fields must not be derived from each
  // other.
  EXPECT_FALSE(kurvo["sdks"].empty());
  const auto snippa = read("snippa");
  EXPECT_EQ(snippa["downloaded"], true);
  EXPECT_EQ(snippa["weightsRepo"], "velkor-labs/snippa");
  EXPECT_EQ(snippa["runtime"], nlohmann::json::parse(R"(["coreml", "litert"])"));
  // Each SDK is reduced to its package name, unlike in the manifest, where it is an object with
  // status and platforms.
  EXPECT_EQ(snippa["sdks"]["swift"], "Snippa");
  const auto sonvel = read("sonvel");
  EXPECT_EQ(sonvel["variants"], nlohmann::json::parse(R"(["sonvel-studio", "sonvel-natural"])"));
}

// Run as a program because the exit status is part of the contract: 64 is the conventional code
// for a usage error. Standard output stays empty so that a script reading it gets nothing
// half-written.
TEST(InfoCard, RefusesAnUnknownModelAsAUsageError) {
  const auto result = runProgram(test::velkorPath(), {"info", "nosuch"});
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "");
  // Searching backwards from position 0 tests for a prefix, leaving the text that may follow the
  // message open.
  EXPECT_EQ(result.err.rfind("Error: No model named nosuch. Try `velkor models`.\n", 0), 0u)
      << result.err;
}

// Names are padded to nine characters, and both tags and wrapped text line up under the
// description. By default only models with a runner appear, followed by hints; with all set, the
// others join with a line saying why they cannot be run.
TEST(ModelsList, ListsTheRunnableModelsAndEveryModelWithItsTag) {
  const EnvironmentScope columns("COLUMNS", "100");
  const RunnerRegistry registry = fullRegistry();
  const std::string runnable = captured(Redirect::To::pipe, [&] { Models{}.run(registry); });
  EXPECT_EQ(runnable.rfind("blotti   Multilingual on-device PII detection and redaction.\n"
                           "dorvik   On-device speaker labeling: per-person turns with timestamps.\n",
                           0),
            0u)
      << runnable;
  // kurvo is in the catalog but has no runner, so it may appear only in the full list.
  EXPECT_EQ(runnable.find("kurvo"), std::string::npos);
  EXPECT_TRUE(runnable.ends_with("\n\nvelkor models --all    the whole catalog\n"
                                 "velkor info <model>    the model's card\n"
                                 "velkor <model>         run it\n"))
      << runnable;

  Models all;
  all.all = true;
  const std::string every = captured(Redirect::To::pipe, [&] { all.run(registry); });
  EXPECT_NE(every.find("\nformik   On-device structured extraction into a caller-supplied JSON "
                       "schema.\n         closed beta\n"),
            std::string::npos)
      << every;
  EXPECT_NE(every.find("\nkurvo    On-device single-stroke shape recognition.\n"
                       "         takes stroke points, a job for the SDK\n"),
            std::string::npos);
  // The name column and the text up to meetings. take 9 + 88 = 97 of the 100 columns; On-device.
  // would need 108 and so wraps.
  EXPECT_NE(every.find("\nsnippa   Short clips and highlights from talking video and audio: "
                       "podcasts, interviews, meetings.\n         On-device.\nsonvel"),
            std::string::npos);
  // The hint that points to the full catalog would be pointless in the full list itself.
  EXPECT_EQ(every.find("models --all"), std::string::npos);

  // A model that ships but has no runner and no reason.
  const RunnerRegistry partial = fullRegistry({}, {"pikto"});
  // pikto now falls back to the general tag, since neither a runner nor an exclusion reason
  // explains it.
  const std::string tagged = captured(Redirect::To::pipe, [&] { all.run(partial); });
  EXPECT_NE(tagged.find("\npikto    Multilingual on-device emoji suggestion.\n"
                        "         not in the CLI yet\n"),
            std::string::npos);
}

TEST(ModelsList, AsJSONKeepsOneGroup) {
  // Without lumek at least one vision model has no runner, which makes the full group larger than
  // the runnable one further down.
  const RunnerRegistry registry = fullRegistry({}, {"lumek"});
  Models vision;
  vision.group = catalog::Group::vision;
  vision.options.json = true;
  const auto runnable =
      nlohmann::json::parse(captured(Redirect::To::pipe, [&] { vision.run(registry); }));
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(runnable.empty());
  for (const auto &row : runnable) {
    EXPECT_EQ(row["group"], "vision");
    EXPECT_EQ(row["runnableHere"], true);
    // The number of fields is fixed, so adding one to the row has to be reflected here.
    EXPECT_EQ(row.size(), 11u);
  }
  vision.all = true;
  const auto every =
      nlohmann::json::parse(captured(Redirect::To::pipe, [&] { vision.run(registry); }));
  EXPECT_GT(every.size(), runnable.size());

  Models none;
  none.group = catalog::Group::vision;
  none.options.json = true;
  const RunnerRegistry empty({}, {}, {});
  // With nothing to list, the JSON form is still a valid document, an empty array, and carries no
  // hints.
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { none.run(empty); }), "[]\n");
}

// The group is checked when arguments are read, so a wrong one ends as a usage error before any
// listing is printed.
TEST(ModelsList, RefusesAnUnknownGroup) {
  const auto result = runProgram(test::velkorPath(), {"models", "--group", "foo"});
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "");
}

TEST(SearchCommand, FindsAcrossJoinedFieldsIgnoringCase) {
  // Returns ids only, which makes results easy to compare and keeps the order in which they were
  // found.
  const auto ids = [](const std::string &query) {
    std::vector<std::string> found;
    for (const auto &model : Search{query, {}}.hits())
      found.push_back(model.id);
    return found;
  };
  EXPECT_EQ(ids("Speech"), ids("speech"));
  EXPECT_FALSE(ids("speech").empty());
  // An empty text is contained in every field, so this result needs a rule of its own: no query,
  // no hits.
  EXPECT_TRUE(ids("").empty());
  // A name followed by the first word of the tagline matches across the joining space.
  const auto snippa = catalog::Manifest::shared().model("snippa");
  ASSERT_TRUE(snippa);
  // Builds the model's name, a blank and the first word of its tagline, Create. Neither field
  // contains that phrase alone, so the hit proves that the fields are joined with one blank before
  // the search.
  const std::string across = snippa->name + " " + snippa->tagline.substr(0, snippa->tagline.find(' '));
  EXPECT_EQ(ids(across), std::vector<std::string>{"snippa"});

  const std::string one = captured(Redirect::To::pipe, [&] { Search{across, {}}.run(); });
  EXPECT_EQ(one, "snippa\n  Create short videos and highlight clips.\n");
  const std::string none = captured(Redirect::To::pipe, [&] { Search{"", {}}.run(); });
  // The query is printed as given, so an empty one leaves nothing between the blank and the full
  // stop.
  EXPECT_EQ(none, "No model matches .\n");
  GlobalOptions json;
  json.json = true;
  EXPECT_EQ(captured(Redirect::To::pipe, [&] { Search{"zzzz", json}.run(); }), "[]\n");
}

// Leaving the query out is a usage error, unlike passing an empty one, which is valid and simply
// matches nothing.
TEST(SearchCommand, RequiresAQuery) {
  const auto result = runProgram(test::velkorPath(), {"search"});
  EXPECT_EQ(result.status, 64);
}

// A temporary cache home for one test. The constructor creates only the root; the velkor-models
// folder inside is left to the test, so a missing cache can be tested too. Everything under the
// root is deleted at the end.
struct CacheRoot {
  CacheRoot() {
    std::string pattern = fs::temp_directory_path().string() + "/cache-page-XXXXXX";
    root = ::mkdtemp(pattern.data());
    folder = root + "/velkor-models";
  }
  ~CacheRoot() { fs::remove_all(root); }
  std::string root;
  std::string folder;
};

TEST(CacheCommand, FollowsItsFlags) {
  CacheRoot cache;
  // Declared after the cache, so the variable is restored before the folder it points to is
  // removed.
  const EnvironmentScope xdg("XDG_CACHE_HOME", cache.root.c_str());
  fs::create_directories(cache.folder + "/models--x");
  std::ofstream(cache.folder + "/models--x/file") << "hello";
  const RunnerRegistry registry = fullRegistry({"sayla", "blotti"});
  struct Case {
    const char *name;
    bool path, clean, force, json;
    std::string out;
    bool deletes;
  };
  // The order of the rows matters, as the folder is not created again between them: the first
  // forced clean deletes it, and the last row then shows that cleaning a missing folder also
  // succeeds. The size in the expected text is computed while this table is built, when the folder
  // still exists.
  const std::vector<Case> cases = {
      {"path wins over clean and json", true, true, true, true, cache.folder + "\n", false},
      {"clean alone asks", false, true, false, false,
       "This deletes every downloaded model under " + cache.folder +
           ", a directory other Velkor apps share.\nRun again with --clean --force to confirm.\n",
       false},
      {"clean alone under json says nothing", false, true, false, true, "", false},
      {"force alone shows the cache", false, false, true, false,
       "path    " + cache.folder + "\nsize    " +
           CacheLocation::human(CacheLocation::sizeBytes(cache.folder)) +
           "\nmodels  blotti, sayla\n",
       false},
      {"clean with force", false, true, true, false, "cleaned  the cache is empty.\n", true},
      {"clean with force on a missing folder, as json", false, true, true, true,
       "{\n  \"cleaned\" : true\n}\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalOptions options;
    options.json = c.json;
    const Cache command{c.path, c.clean, c.force, options};
    std::string out = captured(Redirect::To::pipe, [&] { command.run(registry); });
    // JSON objects are compared by content, so indentation and key order may differ. Plain text
    // must match exactly.
    if (c.json && c.out.rfind("{", 0) == 0)
      EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(c.out));
    else
      EXPECT_EQ(out, c.out);
    // Checked for every row, so the ones that only ask or only show also prove that they deleted
    // nothing.
    EXPECT_EQ(fs::exists(cache.folder), !c.deletes);
  }
}

TEST(CacheCommand, ReportsAFailedDeletionWithTheSystemsMessage) {
  CacheRoot cache;
  const EnvironmentScope xdg("XDG_CACHE_HOME", cache.root.c_str());
  fs::create_directories(cache.folder);
  const Cache command{false, true, true, {}};
  // Stands in for the deletion and fails the way the filesystem library does. A real permission
  // failure would depend on the user running the tests.
  const auto refuse = [](const std::string &) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied));
  };
  try {
    captured(Redirect::To::pipe, [&] { command.run(fullRegistry(), refuse); });
    FAIL() << "the deletion failure was not reported";
  } catch (const RunError &error) {
    // The system error arrives as a RunError carrying just the system's message, with no path or
    // prefix added.
    EXPECT_STREQ(error.what(), "Permission denied");
  }
  EXPECT_TRUE(fs::exists(cache.folder));
}

// The link leads to a folder outside the cache. Removing the cache must delete the link itself and
// leave the file behind it untouched; following it would destroy data that does not belong to the
// cache.
TEST(CacheCommand, DeletesLinksWithoutFollowingThem) {
  CacheRoot cache;
  CacheRoot elsewhere;
  const EnvironmentScope xdg("XDG_CACHE_HOME", cache.root.c_str());
  fs::create_directories(cache.folder);
  fs::create_directories(elsewhere.folder);
  std::ofstream(elsewhere.folder + "/keep") << "mine";
  fs::create_directory_symlink(elsewhere.folder, cache.folder + "/link");
  captured(Redirect::To::pipe, [&] { Cache{false, true, true, {}}.run(fullRegistry()); });
  EXPECT_FALSE(fs::exists(cache.folder));
  EXPECT_TRUE(fs::exists(elsewhere.folder + "/keep"));
}

TEST(CacheLocationFacts, SizesATreeAsDuDoesWithoutTheRoot) {
  CacheRoot cache;
  // A cache that was never created has size 0 and is not an error.
  EXPECT_EQ(CacheLocation::sizeBytes(cache.folder), 0) << "a missing folder";
  fs::create_directories(cache.folder + "/a/b");
  std::ofstream(cache.folder + "/a/one") << std::string(1234, 'x');
  std::ofstream(cache.folder + "/a/b/two") << std::string(77, 'y');
  // The target does not exist, so following links would fail here. The link's own size must be
  // counted instead.
  fs::create_symlink(cache.folder + "/nowhere", cache.folder + "/dangling");
  struct stat info {};
  std::int64_t expected = 0;
  for (const auto &entry : fs::recursive_directory_iterator(cache.folder)) {
    // lstat describes the link and not its target. Folders below the root add their own size as
    // well, so the sum is more than the 1234 + 77 bytes of the two files.
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    expected += info.st_size;
  }
  EXPECT_EQ(CacheLocation::sizeBytes(cache.folder), expected);
  // du -sb counts the root folder too.
  const auto du = runProgram("/usr/bin/du", {"-sb", cache.folder});
  ASSERT_EQ(du.status, 0);
  ASSERT_EQ(::lstat(cache.folder.c_str(), &info), 0);
  EXPECT_EQ(CacheLocation::sizeBytes(cache.folder), std::stoll(du.out) - info.st_size);
}

TEST(CacheLocationFacts, WritesSizesInWholeDecimalUnits) {
  // Units step by 1000, and the remainder is cut off instead of rounded: 1,999,999 bytes are shown
  // as 1MB and 2.5 billion as 2GB.
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {0, "0B"},          {999, "999B"},         {1'000, "1KB"},
      {1'999'999, "1MB"}, {2'500'000'000, "2GB"}, {999'999'999'999, "999GB"}};
  for (const auto &[bytes, text] : rows)
    EXPECT_EQ(CacheLocation::human(bytes), text) << bytes;
}

// Runs the real program against a prepared machine: a cache holding one 2000-byte file, an
// otherwise empty PATH folder and a local release server. GoogleTest builds a new object for each
// test, so server answers and folders are not carried over.
class DoctorCommand : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/doctor-XXXXXX";
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root + "/velkor-models/x");
    std::ofstream(root + "/velkor-models/x/blob") << std::string(2'000, 'z');
    fs::create_directories(root + "/path");
  }
  void TearDown() override { fs::remove_all(root); }

  // Prepends the command name and fixes everything the report depends on. The base is the host
  // asked for the newest release; an address where nothing answers stands for being offline. The
  // path replaces PATH completely, so tools installed on the test machine are not found.
  test::ProcessResult doctor(const std::vector<std::string> &arguments, const std::string &base,
                             const std::string &path, const std::string &program = kProgram) {
    std::vector<std::string> all = {"doctor"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(program, all,
                      {{"VKL_TEST_CODE_HOST_BASE", base},
                       {"VKL_TEST_CA_FILE", server.certificateFile()},
                       {"XDG_CACHE_HOME", root},
                       {"VELKOR_NO_UPDATE_CHECK", "1"},
                       {"PATH", path},
                       {"COLUMNS", "100"}});
  }

  static inline const std::string kProgram = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
  test::LocalHttps server;
  std::string root;
};

// The Runtimes line for the typeface beside the program at `program`.
std::string typefaceLine(const std::string &program) {
  const auto folder = ShippedTypeface::folder(program);
  return folder && ShippedTypeface::complete(*folder)
             ? "  ok  Inclusive Sans (the default caption typeface)\n"
             : "  --  Inclusive Sans (the default caption typeface): not found beside velkor. "
               "Reinstall velkor, or pass --caption-font with a font file.\n";
}

TEST_F(DoctorCommand, ReportsTheMachineAndTheReleaseOnEveryRun) {
  server.answer(catalog::Release::latestPath(), {200, R"({"tag_name": "v0.6.0"})"});
  // Only ffmpeg on the path: the tools count as missing.
  std::ofstream(root + "/path/ffmpeg") << "#!/bin/sh\n";
  fs::permissions(root + "/path/ffmpeg", fs::perms::owner_all);
  // The doctor helper sets VELKOR_NO_UPDATE_CHECK, yet latest is expected below: that variable
  // does not stop this command from asking.
  const auto json = doctor({"--json"}, server.url(), root + "/path");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report.size(), 18u);
  EXPECT_EQ(report["os"], "Linux");
  EXPECT_EQ(report["coreml"], true);
  EXPECT_EQ(report["mlx"], true);
  EXPECT_EQ(report["litert"], false);
  EXPECT_EQ(report["ffmpeg"], false);
  // Only the type is checked, as the value depends on the build tree; the typeface test further
  // down controls it.
  EXPECT_TRUE(report["captionFont"].is_boolean());
  EXPECT_EQ(report["latest"], "0.6.0");
  EXPECT_EQ(report["updateAvailable"], true);
  EXPECT_EQ(report["updateCommand"], "git pull && Tools/install");
  EXPECT_EQ(report["cachePath"], root + "/velkor-models");
  // The expected size comes from the same function, since folder sizes differ between filesystems.
  EXPECT_EQ(report["cacheBytes"], CacheLocation::sizeBytes(root + "/velkor-models"));
  EXPECT_EQ(report["version"], "0.5.0");
  EXPECT_EQ(report["coreVersion"], "4.1.0");
  EXPECT_TRUE(report["runnable"].is_array());
  EXPECT_TRUE(std::is_sorted(report["runnable"].begin(), report["runnable"].end()));

  const auto offline = doctor({"--json"}, "https://127.0.0.1:1", root + "/path");
  const auto without = nlohmann::json::parse(offline.out);
  // One key fewer than before: latest is left out when the host cannot be reached, while
  // updateAvailable stays and is false.
  EXPECT_EQ(without.size(), 17u);
  EXPECT_FALSE(without.contains("latest"));
  EXPECT_EQ(without["updateAvailable"], false);
}

TEST_F(DoctorCommand, PrintsItsSections) {
  // The same version as the program's own, so the report must say up to date.
  server.answer(catalog::Release::latestPath(), {200, R"({"tag_name": "v0.5.0"})"});
  const auto text = doctor({}, server.url(), root + "/path");
  ASSERT_EQ(text.status, 0) << text.err;
  // A second run in JSON form supplies the model lists, because which models are runnable depends
  // on the build. It uses the same cache folder, so its download state matches that of the text
  // run.
  const auto registry = runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                                   {"doctor", "--json"},
                                   {{"VKL_TEST_CODE_HOST_BASE", "https://127.0.0.1:1"},
                                    {"XDG_CACHE_HOME", root}});
  const auto runnable = nlohmann::json::parse(registry.out)["runnable"];
  const auto downloaded = nlohmann::json::parse(registry.out)["downloaded"];
  const auto joined = [](const nlohmann::json &list) {
    std::string text;
    for (const auto &id : list)
      text += (text.empty() ? "" : ", ") + id.get<std::string>();
    return text;
  };
  const std::string ids = joined(runnable);
  // The text-language model ships beside the program, so it always counts as downloaded.
  const std::string downloadedLine =
      downloaded.empty() ? "none downloaded yet"
                         : std::to_string(downloaded.size()) + " downloaded: " + joined(downloaded);
  const std::string machine = Doctor::architecture();
  // Compares the complete text, so the order of the sections and the single blank lines between
  // them are checked too. The catalog counts at the end are literal and change with the catalog.
  EXPECT_EQ(text.out, "Version\n"
                      "  velkor 0.5.0, velkor-core 4.1.0\n"
                      "  up to date\n"
                      "\n"
                      "Machine\n"
                      "  Linux " + machine + "\n"
                      "\n"
                      "Runtimes\n"
                      "  ok  Core ML (compiled models, on the CPU)\n"
                      "  ok  MLX (language models, on the CPU)\n"
                      "  --  LiteRT\n" + typefaceLine(kProgram) +
                      "\n"
                      "Models\n"
                      "  " + std::to_string(runnable.size()) + " runnable on this machine: " + ids +
                      "\n"
                      "  " + downloadedLine + "\n"
                      "\n"
                      "Cache\n"
                      "  " + root + "/velkor-models, " +
                          CacheLocation::human(CacheLocation::sizeBytes(root + "/velkor-models")) +
                          "\n"
                          "\n"
                          "Catalog\n"
                          "  18 models, 15 with a live SDK\n");
  const auto offline = doctor({}, "https://127.0.0.1:1", root + "/path");
  // Being offline is reported as a line in the page, and the command still ends with status 0.
  EXPECT_NE(offline.out.find("\n  could not check for a newer release\n"), std::string::npos);
  EXPECT_EQ(offline.status, 0);
}

TEST_F(DoctorCommand, ReportsWhetherTheCaptionTypefaceShipsBesideTheProgram) {
  // The program as a link in a folder of its own, five levels down, so that no fonts folder of
  // the build or the checkout is within the six folders searched. A hard link, since the search
  // starts from the program's real path; the folder sits in the build tree for the same device.
  const fs::path scratch = fs::path(VKL_BINARY_DIR) / fs::path(root).filename();
  const fs::path bin = scratch / "a/b/c/d/e";
  fs::create_directories(bin);
  const fs::path program = bin / "velkor";
  std::error_code linked;
  fs::create_hard_link(kProgram, program, linked);
  // Linking can fail, for example between devices or where hard links are not supported; a full
  // copy behaves the same for this search.
  if (linked)
    fs::copy_file(kProgram, program);
  // Cleans up in its destructor, because a failed ASSERT returns from the test early and the
  // fixture's TearDown removes only its own root.
  struct Remove {
    fs::path folder;
    ~Remove() { fs::remove_all(folder); }
  } remove{scratch};

  const std::string font = "not read, only looked for";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // below the program's folder
    bool present;
  };
  // The typeface counts as present only when both cuts exist and neither is empty. The content is
  // not examined, so any text will do. The last case shows that parent folders are searched too.
  const Case cases[] = {
      {"no fonts folder", {}, false},
      {"both cuts",
       {{"fonts/InclusiveSans-Regular.ttf", font}, {"fonts/InclusiveSans-Bold.ttf", font}},
       true},
      {"only the bold cut", {{"fonts/InclusiveSans-Bold.ttf", font}}, false},
      {"an empty regular cut",
       {{"fonts/InclusiveSans-Regular.ttf", ""}, {"fonts/InclusiveSans-Bold.ttf", font}},
       false},
      {"both cuts one folder up",
       {{"../fonts/InclusiveSans-Regular.ttf", font}, {"../fonts/InclusiveSans-Bold.ttf", font}},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both possible places are cleared first, so files from the previous case cannot decide this
    // one.
    fs::remove_all(bin / "fonts");
    fs::remove_all(bin / "../fonts");
    for (const auto &[name, content] : c.files) {
      fs::create_directories((bin / name).parent_path());
      std::ofstream(bin / name) << content;
    }
    // Each case is run in both forms, so the JSON field and the printed line cannot drift apart.
    const auto json = doctor({"--json"}, "https://127.0.0.1:1", root + "/path", program);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["captionFont"], c.present);
    const auto text = doctor({}, "https://127.0.0.1:1", root + "/path", program);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string line =
        c.present ? "\n  ok  Inclusive Sans (the default caption typeface)\n"
                  : "\n  --  Inclusive Sans (the default caption typeface): not found beside "
                    "velkor. Reinstall velkor, or pass --caption-font with a font file.\n";
    // Matching the LiteRT row together with the line fixes its place as the next row under
    // Runtimes.
    EXPECT_NE(text.out.find("\n  --  LiteRT" + line), std::string::npos) << text.out;
  }
}

} // namespace
}  // namespace catalog_pages_tests
} // namespace vkl
