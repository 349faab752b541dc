// The documentation pages against the program they describe: every command they show parses,
// every link leads somewhere, and the lists they give (verbs, step types, templates) are whole.
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Commands/Docs.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Flows/Steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vkl {
namespace {

struct Example {
  std::string page;
  std::string text; // the command as the page writes it
};

// The words of a shell command, with quotes removed. A placeholder such as "<template or file>"
// counts as one word.
std::vector<std::string> shellWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  int angle = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
      continue;
    }
    if (c == '<')
      ++angle;
    if (c == '>' && angle > 0)
      --angle;
    if ((c == ' ' || c == '\t') && angle == 0) {
      if (inWord)
        words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord)
    words.push_back(word);
  return words;
}

// The parts of a pipeline that run velkor, each up to a redirection.
std::vector<std::string> velkorCommands(const std::string &line) {
  std::vector<std::string> commands;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t bar = line.find(" | ", start);
    std::string part = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    while (!part.empty() && part.front() == ' ')
      part.erase(part.begin());
    if (part.starts_with("velkor ") || part.starts_with("vk ") || part == "velkor" || part == "vk") {
      if (std::size_t redirect = part.find(" > "); redirect != std::string::npos)
        part.resize(redirect);
      commands.push_back(part);
    }
    if (bar == std::string::npos)
      break;
    start = bar + 3;
  }
  return commands;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return out;
}

// Every velkor command of every page: code spans and the lines of code fences.
std::vector<Example> examples() {
  std::vector<Example> found;
  static const std::regex span("`([^`]+)`");
  for (const auto &page : Docs::table()) {
    bool fence = false;
    for (const std::string &line : lines(page.markdown)) {
      if (line.starts_with("```")) {
        fence = !fence;
        continue;
      }
      if (fence) {
        for (const std::string &command : velkorCommands(line))
          found.push_back({std::string(page.name), command});
        continue;
      }
      for (auto it = std::sregex_iterator(line.begin(), line.end(), span);
           it != std::sregex_iterator(); ++it) {
        for (const std::string &command : velkorCommands((*it)[1].str()))
          found.push_back({std::string(page.name), command});
      }
    }
  }
  return found;
}

// Examples that a page shows on purpose although they do not parse.
const std::set<std::string> &meantToFail() {
  static const std::set<std::string> none;
  return none;
}

TEST(DocsDrift, EveryCommandOnThePagesParses) {
  const std::vector<Example> all = examples();
  ASSERT_GT(all.size(), 50u) << "the pages show far fewer commands than expected";
  for (const Example &example : all) {
    SCOPED_TRACE(example.page + ": " + example.text);
    std::vector<std::string> words = shellWords(example.text);
    ASSERT_FALSE(words.empty());
    words.erase(words.begin());
    bool parsed = true;
    std::string message;
    try {
      parseCommandLine(velkorCommand(), words);
    } catch (const ParseError &error) {
      parsed = false;
      message = error.what();
    }
    EXPECT_EQ(parsed, meantToFail().count(example.text) == 0) << message;
  }
}

TEST(DocsDrift, ThePipelineSplitterFindsEachVelkorCommand) {
  EXPECT_EQ(velkorCommands("echo hi | velkor blotti --json"),
            (std::vector<std::string>{"velkor blotti --json"}));
  EXPECT_EQ(velkorCommands("velkor sayla a.mp4 --json | vk snippa a.mp4 --transcript -"),
            (std::vector<std::string>{"velkor sayla a.mp4 --json", "vk snippa a.mp4 --transcript -"}));
  EXPECT_EQ(velkorCommands("vk sayla a.mp4 --format srt > a.srt"),
            (std::vector<std::string>{"vk sayla a.mp4 --format srt"}));
  EXPECT_TRUE(velkorCommands("velkor-models").empty());
  EXPECT_EQ(shellWords("velkor run <id> --input \"<text> here\""),
            (std::vector<std::string>{"velkor", "run", "<id>", "--input", "<text> here"}));
  EXPECT_EQ(shellWords("velkor flow run <template or file> x"),
            (std::vector<std::string>{"velkor", "flow", "run", "<template or file>", "x"}));
}

TEST(DocsDrift, AnUnknownOptionInAnExampleWouldBeCaught) {
  std::vector<std::string> words = shellWords("velkor sayla talk.mp4 --subtitles");
  words.erase(words.begin());
  EXPECT_THROW(parseCommandLine(velkorCommand(), words), ParseError);
}

TEST(DocsDrift, EveryLinkNamesAPageOrAFileOfTheRepository) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::set<std::string> pages;
  for (const auto &page : Docs::table())
    pages.insert(std::string(page.name) + ".md");
  int links = 0;
  for (const auto &page : Docs::table()) {
    const std::string text(page.markdown);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].str();
      SCOPED_TRACE(std::string(page.name) + " links to " + target);
      ++links;
      if (pages.count(target) != 0)
        continue;
      EXPECT_FALSE(target.starts_with("/") || target.find("..") != std::string::npos);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(VKL_SOURCE_DIR) / target));
    }
  }
  EXPECT_GE(links, 10);
}

// The bullets of one "## " section that begin with a code span, by the span's second word.
std::vector<std::string> bulletVerbs(std::string_view markdown, const std::string &section) {
  std::vector<std::string> verbs;
  bool inside = false;
  for (const std::string &line : lines(markdown)) {
    if (line.starts_with("## ")) {
      inside = line == "## " + section;
      continue;
    }
    if (!inside || !line.starts_with("- `velkor "))
      continue;
    const std::vector<std::string> words = shellWords(line.substr(3));
    if (words.size() >= 2)
      verbs.push_back(words[1]);
  }
  return verbs;
}

TEST(DocsDrift, TheSkillHasOneRunBulletPerVerb) {
  std::vector<std::string> expected;
  for (const RunnerRow &row : Runners::table())
    expected.push_back(row.id);
  std::vector<std::string> shown = bulletVerbs(Docs::find("skill")->markdown, "Run a model");
  std::sort(expected.begin(), expected.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected);
}

bool mentions(std::string_view markdown, const std::string &name) {
  return markdown.find("`" + name + "`") != std::string_view::npos;
}

TEST(DocsDrift, TheFlowsPageNamesEveryStepTemplateAndOperator) {
  const std::string_view page = Docs::find("flows")->markdown;
  ASSERT_EQ(flows::Steps::all().size(), 34u);
  for (const flows::StepDef &step : flows::Steps::all()) {
    SCOPED_TRACE(step.type);
    EXPECT_NE(page.find("| `" + step.type + "` |"), std::string_view::npos);
  }
  for (const char *name : {"studio-sound", "transcript-and-captions", "who-said-what",
                           "meeting-notes", "podcast-clips", "filler-words", "photo-keepers",
                           "find-receipts", "redact-a-document"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(mentions(page, name));
  }
  for (const char *op : {"equals", "notEquals", "oneOf", "contains", "above", "below", "truthy",
                         "falsy", "empty", "desc", "asc", "sort", "most", "firstN", "lastN",
                         "item", "count", "unique", "reverse", "compact"}) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(mentions(page, op));
  }
}

// The leaf commands of the tree, as "velkor a b" paths.
void leafCommands(const CommandDefinition &command, const std::string &prefix,
                  std::vector<std::pair<std::string, const CommandDefinition *>> &out) {
  if (command.subcommands.empty()) {
    out.emplace_back(prefix, &command);
    return;
  }
  for (const CommandDefinition &child : command.subcommands)
    leafCommands(child, prefix + " " + child.name, out);
}

TEST(DocsDrift, TheJSONPageNamesEveryCommandWithADocument) {
  const std::string_view json = Docs::find("json")->markdown;
  std::vector<std::pair<std::string, const CommandDefinition *>> leaves;
  leafCommands(velkorCommand(), "velkor", leaves);
  ASSERT_GT(leaves.size(), 20u);
  for (const auto &[path, command] : leaves) {
    SCOPED_TRACE(path);
    // A command's own name as the page writes it: "`pikto`" or "`velkor flow run …`".
    const bool named = mentions(json, command->name) ||
                       json.find("`" + path) != std::string_view::npos;
    EXPECT_TRUE(named);
  }
}

TEST(DocsDrift, TitlesFrontMatterAndTheCodexLine) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"index", "velkor"},       {"agents", "Using velkor from an agent"},
      {"snippa", "Clips"},       {"lumek", "Photos and video"},
      {"files", "Files and the cache"}, {"flows", "Flows"},
      {"json", "JSON contracts"}, {"performance", "Performance"},
      {"pipelines", "Pipelines"}, {"sayla", "Transcripts and captions"},
      {"dorvik", "Speakers"},     {"skill", "velkor"},
      {"codex", "velkor models"}};
  ASSERT_EQ(Docs::table().size(), titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(titles[i].first);
    EXPECT_EQ(Docs::table()[i].name, titles[i].first);
    EXPECT_EQ(Docs::title(Docs::table()[i].markdown), titles[i].second);
  }
  const std::string_view skill = Docs::find("skill")->markdown;
  EXPECT_TRUE(skill.starts_with("---\nname: velkor\ndescription: "));
  EXPECT_NE(skill.find("\n---\n"), std::string_view::npos);
  const std::string_view codex = Docs::find("codex")->markdown;
  EXPECT_TRUE(codex.ends_with("Copy this file, or its contents, into a project's `AGENTS.md` to "
                              "make the CLI part of that project's toolkit."));
  int headings = 0;
  for (const std::string &line : lines(codex))
    headings += line.starts_with("#") ? 1 : 0;
  EXPECT_EQ(headings, 1);
}

TEST(DocsDrift, NoPageStatesAMacFactOrPipesIntoAShell) {
  static const std::regex pipeIntoShell(R"(\|\s*(sudo\s+)?(ba|z)?sh\b)");
  for (const auto &page : Docs::table()) {
    SCOPED_TRACE(std::string(page.name));
    const std::string text(page.markdown);
    EXPECT_EQ(text.find("~/Library"), std::string::npos);
    EXPECT_EQ(text.find("this Mac"), std::string::npos);
    EXPECT_EQ(text.find("Neural Engine"), std::string::npos);
    EXPECT_EQ(text.find("macOS"), std::string::npos);
    EXPECT_FALSE(std::regex_search(text, pipeIntoShell));
  }
}

} // namespace
} // namespace vkl
