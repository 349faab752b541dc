// The command tree as data: the root's order, the rows every reader shares, and how one parsed
// command line becomes a run, a help screen or a usage error.

#include "ProcessCapture.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Commands/ModelVerbs.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Velkor.hpp"
#include "JSON/DecimalText.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

namespace vkl::test {
namespace {

// Walks the tree depth first and calls each for a command before its subcommands. The path is
// taken by value, so a call extends its own copy and siblings do not see each other's entries. Its
// last element is the command being visited. The pointers lead into the tree itself, which must
// outlive their use.
void visit(const CommandDefinition &command, std::vector<const CommandDefinition *> path,
           const std::function<void(const std::vector<const CommandDefinition *> &)> &each) {
  path.push_back(&command);
  each(path);
  for (const CommandDefinition &sub : command.subcommands)
    visit(sub, path, each);
}

TEST(CommandTreeTests, RootHasItsTwentySixSubcommandsInOrder) {
  const CommandDefinition &root = velkorCommand();
  std::vector<std::string> names;
  for (const CommandDefinition &sub : root.subcommands)
    names.push_back(sub.name);
  const std::vector<std::string> expected = {
      "home",    "models", "search", "info",   "doctor", "pull",   "cache",  "run",   "pikto",
      "blotti",  "tagora", "glosk",  "sonvel", "tonkel", "dorvik", "sayla",  "hesko", "snippa",
      "guardel", "lumek",  "flow",   "schema", "docs",   "setup",  "update", "namora"};
  // Vectors are compared whole, so a moved, added or missing subcommand fails, not just a renamed
  // one.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(root.defaultSubcommand, "home");
  EXPECT_EQ(root.version, "0.5.0 (velkor-core 4.1.0)");
  const CommandDefinition *flow = root.subcommand("flow");
  ASSERT_NE(flow, nullptr);
  std::vector<std::string> flowNames;
  for (const CommandDefinition &sub : flow->subcommands)
    flowNames.push_back(sub.name);
  EXPECT_EQ(flowNames, (std::vector<std::string>{"run", "templates", "show", "new", "check"}));
  // Compares addresses: the alias has to resolve to the very definition that "models" names, not
  // to a copy with the same contents.
  EXPECT_EQ(root.subcommand("ls"), root.subcommand("models"));
}

TEST(CommandTreeTests, EveryCommandsTableIsWellFormed) {
  visit(velkorCommand(), {}, [](const std::vector<const CommandDefinition *> &path) {
    const CommandDefinition &command = *path.back();
    SCOPED_TRACE(commandPathText(path));
    // Fresh sets for each command, so two commands may share an option name. A clash counts within
    // one command's table.
    std::set<std::string> names, keys;
    std::set<char> shorts;
    for (const CommandDefinition &sub : command.subcommands) {
      EXPECT_TRUE(names.insert(sub.name).second) << "duplicate subcommand " << sub.name;
      // Aliases go into the same set as the names because both are typed in the same place. An
      // alias "ls" beside a subcommand "ls" would fail on the second insert.
      for (const std::string &alias : sub.aliases)
        EXPECT_TRUE(names.insert(alias).second) << "duplicate alias " << alias;
    }
    // The set now serves the argument rows. Without the clear, an option could not share its name
    // with a subcommand of the same command.
    names.clear();
    for (const ArgumentDefinition &row : command.arguments) {
      EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
      EXPECT_TRUE(keys.insert(row.key).second) << "duplicate key " << row.key;
      // No row may take the names of the help and version requests, nor the letter h below.
      EXPECT_NE(row.name, "help");
      EXPECT_NE(row.name, "version");
      // Zero means the row has no short name. Such rows are skipped, since a second zero would
      // otherwise count as a duplicate.
      if (row.shortName != 0) {
        EXPECT_NE(row.shortName, 'h');
        EXPECT_TRUE(shorts.insert(row.shortName).second) << "duplicate -" << row.shortName;
      }
      EXPECT_FALSE(row.help.empty()) << row.name;
    }
    if (command.subcommands.empty()) {
      // Every leaf ends with the global flags, in their order.
      ASSERT_GE(command.arguments.size(), 3u);
      // Points one past the last row, so end[-1] is the last one. The size assertion above keeps
      // end[-3] inside the vector, and when it fails it leaves the lambda for this command while
      // the walk goes on.
      const auto *end = command.arguments.data() + command.arguments.size();
      EXPECT_EQ(end[-3].name, "json");
      EXPECT_EQ(end[-2].name, "quiet");
      EXPECT_EQ(end[-1].name, "no-color");
      // The name is what the user types after the dashes, the key is what the code looks the value
      // up by. This row shows that the two can differ.
      EXPECT_EQ(end[-1].key, "noColor");
      EXPECT_EQ(end[-1].help, "Print without color, even on a terminal.");
      EXPECT_TRUE(command.run != nullptr);
    }
  });
}

TEST(CommandTreeTests, ModelVerbsHandTheRunnerTheirOptionMap) {
  struct Case {
    const char *name;
    std::string verb;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> values;
  };
  // The map is keyed by the long name even when the short one was typed: "-t" gives "timestamps".
  // A decimal option is written anew, so "1" becomes "1.0" and "-2" becomes "-2.0", while an
  // integer or a text stays as typed. An option that was not given is missing from the map, not
  // present with a default.
  const Case cases[] = {
      {"integer", "pikto", {"--limit", "5", "congratulations"}, {{"limit", "5"}}},
      {"nothing given", "pikto", {"congratulations"}, {}},
      {"whole decimal keeps a fraction",
       "blotti",
       {"--min-confidence", "1", "hi"},
       {{"min-confidence", "1.0"}}},
      {"decimal", "blotti", {"--min-confidence", "0.6", "hi"}, {{"min-confidence", "0.6"}}},
      {"flag", "sonvel", {"--force", "talk.wav"}, {{"force", "true"}}},
      {"flag absent", "sonvel", {"talk.wav"}, {}},
      {"short names",
       "sayla",
       {"-t", "-o", "out.srt", "talk.m4a"},
       {{"timestamps", "true"}, {"output", "out.srt"}}},
      {"text as typed", "lumek", {"--has", "dog, beach", "photos/"}, {{"has", "dog, beach"}}},
      {"every as decimal text", "lumek", {"--every", "2", "clip.mov"}, {{"every", "2.0"}}},
      {"recursive stays out", "hesko", {"--recursive", "talks"}, {}},
      {"caption size stays text",
       "snippa",
       {"--caption-size", "abc", "talk.mp4"},
       {{"caption-size", "abc"}}},
      {"negative join", "dorvik", {"--join", "-2", "a.m4a"}, {{"join", "-2.0"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {c.verb};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    ParseOutcome outcome = parseCommandLine(velkorCommand(), words);
    // The path and arguments read below belong to a run, so another outcome ends the test here.
    ASSERT_EQ(outcome.action, ParseOutcome::Action::run);
    EXPECT_EQ(outcome.path.back()->name, c.verb);
    EXPECT_EQ(modelOptionValues(outcome.path.back()->arguments, outcome.arguments), c.values);
  }
}

TEST(CommandTreeTests, DecimalTextIsShortestWithAFraction) {
  struct Case {
    double value;
    const char *text;
  };
  // 0.1 + 0.2 needs all 17 digits to read back as the same double, while 0.6 needs one. A whole
  // number gains ".0", but the exponent forms, such as "1e+22", get no added fraction.
  const Case cases[] = {
      {1, "1.0"},      {0.6, "0.6"},    {-2, "-2.0"},          {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"}, {1e22, "1e+22"}, {123456.5, "123456.5"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimalText(c.value), c.text);
  }
}

TEST(CommandTreeTests, NumbersReadAsTheParserReadsThem) {
  // In both fields nullopt means that the reader must refuse the text.
  struct Case {
    const char *text;
    std::optional<long long> integer;
    std::optional<double> decimal;
  };
  // The whole text has to be a number, so a leading space or trailing letters refuse it.
  // 9223372036854775807 is the largest long long: one more is refused as an integer but still
  // reads as a decimal. The smallest is written as a subtraction because its digits without the
  // sign do not fit the type. "0x1p3" is hexadecimal, 1 times 2 to the 3rd, or 8. "1e999" is too
  // large for a double and is refused, not turned into infinity.
  const Case cases[] = {
      {"+12", 12, 12.0},
      {"-3", -3, -3.0},
      {"12.0", std::nullopt, 12.0},
      {" 5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775807LL - 1, -9223372036854775808.0},
      {"1e-3", std::nullopt, 1e-3},
      {"0x1p3", std::nullopt, 8.0},
      {"nan", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"-infinity", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      {"3abc", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger(c.text), c.integer);
    EXPECT_EQ(parseDecimal(c.text), c.decimal);
  }
}

// A small tree of our own, to see what the root adds around a command's run.
CommandDefinition testRoot(std::function<void(const ParsedArguments &)> run) {
  CommandDefinition leaf;
  leaf.name = "go";
  // The argument is optional: usage prints it as "[<thing>]", and a run without it is accepted.
  leaf.arguments = {positionalRow("thing", "thing", "A thing.", false, false)};
  leaf.run = std::move(run);
  // Copied after run has been moved into the leaf, so both commands carry the same function and a
  // test sees a call by either route.
  CommandDefinition home = leaf;
  home.name = "home";
  CommandDefinition root;
  root.name = "velkor";
  root.version = "9.9";
  root.defaultSubcommand = "home";
  root.subcommands = {home, leaf};
  return root;
}

TEST(CommandTreeTests, ErrorsOfARunEndTheProcessAsTheRootSays) {
  struct Case {
    const char *name;
    std::function<void(const ParsedArguments &)> run;
    std::string err;
    ExitStatus status;
  };
  // An ordinary exception prints its message after "Error: " and counts as a failure. An empty
  // message prints nothing yet still fails. A ValidationError also prints the usage of the command
  // that was running, here "velkor go", and ends with the usage status.
  const Case cases[] = {
      {"normal return", [](const ParsedArguments &) {}, "", ExitStatus::success},
      {"run error", [](const ParsedArguments &) { throw RunError("no model named XYZ."); },
       "Error: no model named XYZ.\n", ExitStatus::failure},
      {"empty message", [](const ParsedArguments &) { throw RunError(""); }, "",
       ExitStatus::failure},
      {"platform error", [](const ParsedArguments &) { throw std::runtime_error("disk full"); },
       "Error: disk full\n", ExitStatus::failure},
      {"validation error",
       [](const ParsedArguments &) {
         throw ValidationError("No model named x. Try `velkor models`.");
       },
       "Error: No model named x. Try `velkor models`.\n"
       "Usage: velkor go [<thing>]\n"
       "  See 'velkor go --help' for more information.\n",
       ExitStatus::usage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandDefinition root = testRoot(c.run);
    // Both streams are redirected before the run and read after it has returned, so the texts
    // compared are complete. Standard output must stay empty even when the run fails.
    Redirect out(1, Redirect::To::pipe);
    Redirect err(2, Redirect::To::pipe);
    const ExitStatus status = runCommandLine(root, {"go", "x"});
    EXPECT_EQ(err.finish(), c.err);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(status, c.status);
  }
}

TEST(CommandTreeTests, TheDefaultSubcommandReceivesEveryArgument) {
  std::vector<std::string> seen;
  const CommandDefinition root = testRoot([&](const ParsedArguments &parsed) {
    // The marker makes a run without the argument visible in the list, apart from one that
    // received some text.
    seen.push_back(parsed.value("thing").value_or("<none>"));
  });
  Redirect out(1, Redirect::To::pipe);
  EXPECT_EQ(runCommandLine(root, {}), ExitStatus::success);
  EXPECT_EQ(runCommandLine(root, {"alpha"}), ExitStatus::success);
  EXPECT_EQ(runCommandLine(root, {"go", "beta"}), ExitStatus::success);
  // The root answers this one itself: "9.9" is the whole output of the four calls, and seen gains
  // no fourth entry.
  EXPECT_EQ(runCommandLine(root, {"--version"}), ExitStatus::success);
  EXPECT_EQ(out.finish(), "9.9\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"<none>", "alpha", "beta"}));
}

} // namespace
} // namespace vkl::test

#include "VelkorCLI/Execution/Runners.hpp"

namespace vkl::test {
namespace {

TEST(CommandTreeTests, VerbOptionsAreTheirRunnersRows) {
  // For these verbs the help texts must match the runner's too. For the others the option names
  // and their order are enough.
  const std::set<std::string> sameHelp = {"pikto",  "blotti", "tagora", "glosk",  "namora",
                                          "sonvel", "tonkel", "hesko",  "guardel"};
  for (const std::string &id : modelVerbIds()) {
    SCOPED_TRACE(id);
    const CommandDefinition verb = modelVerbCommand(id);
    std::vector<RunOption> rows;
    // Rows without the modelOption mark belong to the command line alone, and the runner knows
    // nothing of them.
    for (const ArgumentDefinition &row : verb.arguments)
      if (row.modelOption)
        rows.push_back({row.name, row.help});
    const std::vector<RunOption> runner = Runners::optionRows(id);
    // Equal sizes are required first, because the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(rows.size(), runner.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].name, runner[i].name) << "the map key is the runner's option name";
      if (sameHelp.count(id)) {
        EXPECT_EQ(rows[i].help, runner[i].help);
      }
    }
  }
}

TEST(CommandTreeTests, VersionAndHelpTouchNoCacheOrModel) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vkl-startup-XXXXXX";
  const std::string home = ::mkdtemp(pattern);
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"pikto", "--help"}}) {
    const ProcessResult result =
        runProgram(velkorPath(), arguments, {{"HOME", home}, {"XDG_CACHE_HOME", home + "/cache"}});
    EXPECT_EQ(result.status, 0);
  }
  // The cache folder was named in the environment but not created. Even an empty one made by the
  // program would leave an entry in home and fail here.
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing was read from or written to a cache";
  std::filesystem::remove_all(home);
}

} // namespace
} // namespace vkl::test
