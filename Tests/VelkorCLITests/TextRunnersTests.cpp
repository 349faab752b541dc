// The pikto, tagora and glosk runners: scripted models for their options and output, and the
// program end to end over the tiny models of the local hub.

#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "PiktoModels/PiktoModels.hpp"
#include "ProcessCapture.hpp"
#include "TagoraModels/TagoraModels.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorRunners/TextRunners.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vkl {
namespace {

using test::LocalHub;
using test::Redirect;
using test::runProgram;

// Checks the runners at two levels. In the first, scripted models or functions go in through the
// constructors, record the count they were asked for and return fixed answers, while captured
// collects what the runner prints and decides whether it writes to a pipe or a terminal. In the
// second, the velkor binary runs as a child process, either with its own bundle or against a local
// hub that serves tiny models. There the cache lives in a scratch folder, so the hub's request
// count tells a download from a cached run.
class ScriptedPikto final : public PiktoRunner::Model {
public:
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  std::vector<PiktoSuggestion> suggestions(std::string_view, std::int64_t limit) override {
    // Recorded before the clamp below, so the tests see the number the runner passed on and not
    // the one that was usable.
    asked = limit;
    // The first confidence is 0.85 held as a float and widened to double; its long tail lets the
    // JSON check notice any rounding on the way out.
    std::vector<PiktoSuggestion> all = {
        {"pizza", "🍕", 0.8500000238418579}, {"party", "🎉", 0.1}, {"fire", "🔥", 0.05},
        {"love", "❤️", 0.03},           {"ok", "👍", 0.01},   {"pray", "🙏", 0.005}};
    // Without the clamp a limit above 6 would pad the list with empty suggestions, and a negative
    // one would turn into a huge size. A limit of 5 keeps the first five.
    all.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 6)));
    return all;
  }
  // No case expects -99, so a run that never reaches the model fails the check on asked.
  std::int64_t asked = -99;
};

class ScriptedTagora final : public TagoraRunner::Model {
public:
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  std::vector<Topic> classify(std::string_view, int topK) override {
    asked = topK;
    std::vector<Topic> all = {{"sports", "Sports", 0.8321}, {"food", "Food & Drink", 0.2}};
    // Asking for 3 gives both topics, not a padded third. A negative topK would become a huge
    // unsigned number and also give both, so the case with top=-1 depends on the runner turning it
    // into 0 first.
    all.resize(std::min<std::size_t>(static_cast<std::size_t>(topK), all.size()));
    return all;
  }
  int asked = -99;
};

// Returns what body writes to descriptor 1, standard output, with the runner seeing a pipe or a
// terminal as asked. Spacing is shared by the whole process, so it is reset first; otherwise an
// earlier capture could affect the blank space in this one. The redirect has to be in place before
// body runs, and finish hands back the text.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

TEST(PiktoRunnerTests, ReadsTheLimitAndPrintsOneLine) {
  struct Case {
    const char *name;
    RunArguments arguments;
    std::int64_t asked;
    std::string line;
  };
  // A limit that does not parse falls back to the default 3, while 0 is taken at its word: the
  // model is asked for 0 and not even a line break is printed.
  const std::vector<Case> cases = {
      {"default", RunArguments(), 3, "🍕 🎉 🔥\n"},
      {"limit 5", RunArguments(std::vector<std::string>{"limit=5"}), 5,
       "🍕 🎉 🔥 ❤️ 👍\n"},
      {"not a number", RunArguments(std::vector<std::string>{"limit=x"}), 3, "🍕 🎉 🔥\n"},
      {"zero prints nothing", RunArguments(std::vector<std::string>{"limit=0"}), 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case starts again at -99. The test and the runner share it, which lets
    // asked be read after the run.
    auto model = std::make_shared<ScriptedPikto>();
    const PiktoRunner runner(model);
    EXPECT_EQ(captured(Redirect::To::pipe, [&] { runner.run("pizza", c.arguments, Output()); }),
              c.line);
    EXPECT_EQ(model->asked, c.asked);
  }
  auto model = std::make_shared<ScriptedPikto>();
  // Comparing parsed documents ignores spacing and key order but not values: a confidence
  // shortened to 0.85 would fail here.
  const auto document = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    PiktoRunner(model).run("pizza", RunArguments(std::vector<std::string>{"limit=2"}),
                           jsonOutput());
  }));
  EXPECT_EQ(document, nlohmann::json::parse(R"([{"confidence": 0.8500000238418579, "emoji": "🍕"},
                                                 {"confidence": 0.1, "emoji": "🎉"}])"));
}

TEST(TagoraRunnerTests, ReadsTopAndColoursOnlyTheScore) {
  struct Case {
    const char *name;
    RunArguments arguments;
    int asked;
    std::string out;
  };
  // The default asks for 3 although the model has two topics, so asked and the number of lines
  // differ. Scores are shown with two decimals, 0.8321 as 0.83, and top=-1 reaches the model as 0.
  const std::vector<Case> cases = {
      {"default", RunArguments(), 3, "Sports  0.83\nFood & Drink  0.20\n"},
      {"top 1", RunArguments(std::vector<std::string>{"top=1"}), 1, "Sports  0.83\n"},
      {"top 0", RunArguments(std::vector<std::string>{"top=0"}), 0, ""},
      {"negative counts as 0", RunArguments(std::vector<std::string>{"top=-1"}), 0, ""},
      {"not a number", RunArguments(std::vector<std::string>{"top=x"}), 3,
       "Sports  0.83\nFood & Drink  0.20\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedTagora>();
    EXPECT_EQ(captured(Redirect::To::pipe,
                       [&] { TagoraRunner(model).run("match", c.arguments, Output()); }),
              c.out);
    EXPECT_EQ(model->asked, c.asked);
  }
  const std::string coloured = captured(Redirect::To::terminal, [&] {
    TagoraRunner(std::make_shared<ScriptedTagora>())
        .run("match", RunArguments(std::vector<std::string>{"top=1"}), Output());
  });
  // The sequence 38;2 sets a 24-bit text colour, here red 154, green 165, blue 161, and 0m resets
  // it. The name and the two spaces stay outside the coloured part.
  EXPECT_EQ(coloured, "Sports  \x1b[38;2;154;165;161m0.83\x1b[0m\n");
  const auto document = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    TagoraRunner(std::make_shared<ScriptedTagora>()).run("match", RunArguments(), jsonOutput());
  }));
  // An ASSERT, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(document.size(), 2u);
  // JSON carries the full score, 0.8321, where the text line shows 0.83.
  EXPECT_EQ(document[0],
            nlohmann::json::parse(R"({"name": "Sports", "score": 0.8321, "slug": "sports"})"));
}

glosk::Detection detection(std::vector<glosk::Prediction> candidates,
                           glosk::Reliability reliability, bool tooClose) {
  glosk::Detection found;
  found.candidates = std::move(candidates);
  found.reliability = reliability;
  found.isTooCloseToCall = tooClose;
  return found;
}

TEST(GloskRunnerTests, PrintsTheBestLanguageThenTheOthers) {
  std::int64_t asked = -99;
  // Builds a runner around a function instead of a model object. The function keeps its own copy
  // of the answer, but holds asked by reference, so the runner must not outlive this test.
  const auto scripted = [&](glosk::Detection answer) {
    return GloskRunner([&asked, answer](std::string_view, std::int64_t topK) {
      asked = topK;
      glosk::Detection kept = answer;
      // Only the candidates are cut; isTooCloseToCall stays as given. That is how top=1 yields a
      // single candidate whose detection is still marked too close.
      if (kept.candidates.size() > static_cast<std::size_t>(topK))
        kept.candidates.resize(static_cast<std::size_t>(topK));
      return kept;
    });
  };
  const glosk::Detection close =
      detection({{"nl", 0.46}, {"af", 0.41}, {"de", 0.1}}, glosk::Reliability::tentative, true);
  struct Case {
    const char *name;
    RunArguments arguments;
    std::int64_t asked;
    std::string out;
  };
  // Here 0 and negative counts are raised to 1, unlike tagora, where they end as 0. The
  // reliability stands on the first line only. The detection is marked too close, yet a pipe gets
  // no note, which the exact comparison confirms.
  const std::vector<Case> cases = {
      {"default", RunArguments(), 3, "nl  0.46  tentative\naf  0.41\nde  0.10\n"},
      {"top 0 is 1", RunArguments(std::vector<std::string>{"top=0"}), 1, "nl  0.46  tentative\n"},
      {"negative is 1", RunArguments(std::vector<std::string>{"top=-4"}), 1,
       "nl  0.46  tentative\n"},
      {"not a number is 3", RunArguments(std::vector<std::string>{"top=x"}), 3,
       "nl  0.46  tentative\naf  0.41\nde  0.10\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        captured(Redirect::To::pipe, [&] { scripted(close).run("tekst", c.arguments, Output()); }),
        c.out);
    EXPECT_EQ(asked, c.asked);
  }
  // On a terminal the note follows the lines; the muted colour paints the secondary figures.
  const std::string terminal = captured(Redirect::To::terminal, [&] {
    scripted(close).run("tekst", RunArguments(std::vector<std::string>{"top=2"}), Output());
  });
  const std::string grey = "\x1b[38;2;154;165;161m";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves room for the note. The best language is bold with its figures in grey, while the second
  // line is grey as a whole.
  EXPECT_EQ(terminal.rfind("\x1b[1mnl\x1b[0m  " + grey + "0.46\x1b[0m  " + grey +
                               "tentative\x1b[0m\n" + grey + "af  0.41\x1b[0m\n",
                           0),
            0u)
      << terminal;
  EXPECT_NE(terminal.find("Too close to call between nl and af."), std::string::npos);
  // One candidate: no note, even when the detection is too close.
  const std::string single = captured(Redirect::To::terminal, [&] {
    scripted(close).run("tekst", RunArguments(std::vector<std::string>{"top=1"}), Output());
  });
  EXPECT_EQ(single.find("Too close"), std::string::npos);

  // Without candidates the text form still says something on standard output, and the JSON form
  // keeps its shape with an empty list and no language key.
  const glosk::Detection empty = detection({}, glosk::Reliability::empty, false);
  EXPECT_EQ(
      captured(Redirect::To::pipe, [&] { scripted(empty).run("", RunArguments(), Output()); }),
      "nothing to read\n");
  const auto document = nlohmann::json::parse(
      captured(Redirect::To::pipe, [&] { scripted(empty).run("", RunArguments(), jsonOutput()); }));
  EXPECT_EQ(document,
            nlohmann::json::parse(
                R"({"candidates": [], "reliability": "empty", "tooCloseToCall": false})"));
}

TEST(GloskRunnerTests, IsAlwaysDownloadedAndReadsTheBundleBesideTheProgram) {
  const GloskRunner runner;
  EXPECT_TRUE(runner.isDownloaded());
  std::vector<double> fractions;
  // There is nothing to fetch, yet the progress is called exactly once with 1.0, so a caller that
  // waits for completion still sees it.
  runner.download([&](double fraction) { fractions.push_back(fraction); });
  EXPECT_EQ(fractions, std::vector<double>{1.0});

  const auto result = runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                                 {"glosk", "Это очень хороший день для прогулки", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto document = nlohmann::json::parse(result.out);
  // The checks stop at a language being present and candidates being listed; they do not pin which
  // language wins or its score.
  EXPECT_TRUE(document.contains("language"));
  EXPECT_FALSE(document["candidates"].empty());

  // A copy of the program without its bundle says so and prints nothing.
  modelwriter::ScratchFolder scratch;
  std::filesystem::copy_file(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", scratch / "velkor");
  const auto missing = runProgram((scratch / "velkor").string(), {"glosk", "hello"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error: the bundled model resources are missing from the package bundle\n");
}

// Each test gets a hub with both tiny models and an empty cache. The cache lasts as long as the
// fixture, so a later run in the same test finds what an earlier one stored.
class TextModelsHub : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyPikto(scratch / "pikto");
    hub.addFolder("velkor-labs/pikto", "v0.7.0", (scratch / "pikto").string());
    testsupport::writeTinyTagora(scratch / "tagora");
    hub.addFolder("velkor-labs/tagora", "v2.2.0", (scratch / "tagora").string());
  }
  // The environment keeps the child inside the test: downloads go to the scratch folder, requests
  // to the local hub, and NO_COLOR keeps escape sequences out of the compared text.
  test::ProcessResult run(const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  }
  // Must stay declared before hub, which is built from its path; members are destroyed in reverse,
  // so the folder also outlasts the hub.
  modelwriter::ScratchFolder scratch;
  LocalHub hub{(scratch / "hub").string()};
};

TEST_F(TextModelsHub, PiktoAndTagoraDownloadOnceThenRunFromTheCache) {
  const auto first = run({"pikto", "pizza tonight", "--json", "--limit", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto emoji = nlohmann::json::parse(first.out);
  ASSERT_EQ(emoji.size(), 2u);
  EXPECT_EQ(emoji[0]["emoji"], "🍕");
  // For a JSON object size counts keys: confidence and emoji.
  EXPECT_EQ(emoji[0].size(), 2u);
  // Shows that the download really went through this hub; without it the zero counts below would
  // prove nothing.
  EXPECT_GT(hub.requestCount(), 0u);

  hub.clearRequests();
  // Goes through the general run verb with the limit as an option, so both ways of calling pikto
  // must share one cached model.
  const auto second = run({"run", "pikto", "--input", "pizza tonight", "--option", "limit=1"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "🍕\n");
  EXPECT_EQ(hub.requestCount(), 0u);

  const auto blank = run({"pikto", "   ", "--json"});
  EXPECT_EQ(blank.out, "[]\n");

  const auto topics = run({"tagora", "football match", "--json", "--top", "1"});
  ASSERT_EQ(topics.status, 0) << topics.err;
  const auto document = nlohmann::json::parse(topics.out);
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0].size(), 3u);
  hub.clearRequests();
  const auto again = run({"tagora", "football match", "--top", "1"});
  EXPECT_EQ(again.status, 0) << again.err;
  // The tiny model's topic and score are not written into the test, so the expected line is built
  // from the JSON of the earlier run: name, two spaces, score with two decimals.
  EXPECT_EQ(
      again.out, document[0]["name"].get<std::string>() + "  " + [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", document[0]["score"].get<double>());
        return std::string(text);
      }() + "\n");
  EXPECT_EQ(hub.requestCount(), 0u);
}

} // namespace
} // namespace vkl
