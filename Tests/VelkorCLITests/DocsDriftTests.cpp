// The documentation pages against the program they describe: every command they show parses,
// every link leads somewhere, and the lists they give (verbs, step types, templates) are whole.
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Commands/Docs.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Templates.hpp"

#include "ProcessCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vkl {
namespace {

// One command found on a page. The page name serves the failure message, since the same text may
// stand on several pages.
struct Example {
  std::string page;
  std::string text; // the command as the page writes it
};

// The words of a shell command, with quotes removed. A placeholder such as "<template or file>"
// counts as one word.
std::vector<std::string> shellWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: an opening quote sets it, so a quoted empty text still
  // yields an empty word, while a run of spaces yields nothing.
  bool inWord = false;
  // Holds the quote character that is open, or zero. Within quotes the other kind of quote, spaces
  // and angle brackets are plain text, because that branch comes first and skips the rest.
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
    // The guard keeps the depth from going below zero on a lone ">", after which spaces would no
    // longer separate words.
    if (c == '>' && angle > 0)
      --angle;
    // A space splits words outside angle brackets alone, so "<template or file>" stays whole,
    // brackets included.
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
  // The last word has no space after it to push it.
  if (inWord)
    words.push_back(word);
  return words;
}

// The parts of a pipeline that run velkor, each up to a redirection.
std::vector<std::string> velkorCommands(const std::string &line) {
  std::vector<std::string> commands;
  std::size_t start = 0;
  // The start may equal the length, for an empty line or one that ends in " | ". The part is then
  // empty and the loop ends at the break.
  while (start <= line.size()) {
    // A bar counts as a pipe when it has a space on both sides, so one inside a word does not
    // split the command.
    std::size_t bar = line.find(" | ", start);
    std::string part =
        line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    while (!part.empty() && part.front() == ' ')
      part.erase(part.begin());
    // The space after the name matters: "velkor-models" is another word and must not count. The
    // bare names are compared separately, as nothing follows them.
    if (part.starts_with("velkor ") || part.starts_with("vk ") || part == "velkor" ||
        part == "vk") {
      // Cuts at the redirection, which belongs to the shell and not to velkor's arguments: "vk
      // sayla a.mp4 --format srt > a.srt" keeps what stands before " > ". A placeholder such as
      // "<id>" has no space before its bracket and is left whole.
      if (std::size_t redirect = part.find(" > "); redirect != std::string::npos)
        part.resize(redirect);
      commands.push_back(part);
    }
    if (bar == std::string::npos)
      break;
    // Steps over the three characters of " | ".
    start = bar + 3;
  }
  return commands;
}

// Splits at each newline and keeps empty lines: "a\n" gives "a" and an empty string, and an empty
// text gives one empty string. The pieces are copies, so they do not depend on the view
// afterwards.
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
      // A fence line toggles the state and is itself skipped, with or without a language name
      // after the backticks.
      if (line.starts_with("```")) {
        fence = !fence;
        continue;
      }
      // Within a fence the whole line is read as a command. Outside, only what stands between
      // backticks is, so prose that begins with the program's name is not mistaken for an example.
      if (fence) {
        for (const std::string &command : velkorCommands(line))
          found.push_back({std::string(page.name), command});
        continue;
      }
      // The iterators refer to the line itself, which lives until the inner loop is done. A span
      // must open and close on the same line.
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
  // An entry has to equal the example exactly as velkorCommands returns it, without the
  // redirection. While the set is empty, every example must parse.
  static const std::set<std::string> none;
  return none;
}

TEST(DocsDrift, EveryCommandOnThePagesParses) {
  const std::vector<Example> all = examples();
  // Without a floor, a change that made the search find nothing would let the loop below pass
  // without checking a single command.
  ASSERT_GT(all.size(), 50u) << "the pages show far fewer commands than expected";
  for (const Example &example : all) {
    SCOPED_TRACE(example.page + ": " + example.text);
    std::vector<std::string> words = shellWords(example.text);
    ASSERT_FALSE(words.empty());
    // The parser takes the arguments alone, so the program's name, "velkor" or "vk", goes first.
    words.erase(words.begin());
    bool parsed = true;
    std::string message;
    // Catching the error here lets the loop go on and report every bad example in one run, each
    // with the parser's own message.
    try {
      parseCommandLine(velkorCommand(), words);
    } catch (const ParseError &error) {
      parsed = false;
      message = error.what();
    }
    // Holds in both directions: an example listed as meant to fail is reported if it does parse.
    EXPECT_EQ(parsed, meantToFail().count(example.text) == 0) << message;
  }
}

// Tests the helpers themselves. If they lost commands or cut words wrongly, the page tests would
// be checking something other than what the pages show.
TEST(DocsDrift, ThePipelineSplitterFindsEachVelkorCommand) {
  EXPECT_EQ(velkorCommands("echo hi | velkor blotti --json"),
            (std::vector<std::string>{"velkor blotti --json"}));
  EXPECT_EQ(
      velkorCommands("velkor sayla a.mp4 --json | vk snippa a.mp4 --transcript -"),
      (std::vector<std::string>{"velkor sayla a.mp4 --json", "vk snippa a.mp4 --transcript -"}));
  EXPECT_EQ(velkorCommands("vk sayla a.mp4 --format srt > a.srt"),
            (std::vector<std::string>{"vk sayla a.mp4 --format srt"}));
  EXPECT_TRUE(velkorCommands("velkor-models").empty());
  // The quotes go and the brackets stay, and the text in quotes remains one word in spite of its
  // space.
  EXPECT_EQ(shellWords("velkor run <id> --input \"<text> here\""),
            (std::vector<std::string>{"velkor", "run", "<id>", "--input", "<text> here"}));
  EXPECT_EQ(shellWords("velkor flow run <template or file> x"),
            (std::vector<std::string>{"velkor", "flow", "run", "<template or file>", "x"}));
}

// A counter-check for the test of all pages: it shows that an option the verb lacks really raises
// ParseError, so that test is able to fail.
TEST(DocsDrift, AnUnknownOptionInAnExampleWouldBeCaught) {
  std::vector<std::string> words = shellWords("velkor sayla talk.mp4 --subtitles");
  words.erase(words.begin());
  EXPECT_THROW(parseCommandLine(velkorCommand(), words), ParseError);
}

TEST(DocsDrift, EveryLinkNamesAPageOrAFileOfTheRepository) {
  // Takes the target out of "](target)". It may hold neither a space nor a closing bracket.
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::set<std::string> pages;
  for (const auto &page : Docs::table())
    pages.insert(std::string(page.name) + ".md");
  int links = 0;
  // Links between pages are written with ".md", which the table's names lack.
  for (const auto &page : Docs::table()) {
    const std::string text(page.markdown);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].str();
      SCOPED_TRACE(std::string(page.name) + " links to " + target);
      ++links;
      if (pages.count(target) != 0)
        continue;
      // Joining an absolute path would replace the source folder instead of extending it, and ".."
      // could lead out of it. Either could reach a file that exists on this machine but is not in
      // the repository.
      EXPECT_FALSE(target.starts_with("/") || target.find("..") != std::string::npos);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(VKL_SOURCE_DIR) / target));
    }
  }
  // Guards against a pattern that no longer matches, which would leave the loops with nothing to
  // check.
  EXPECT_GE(links, 10);
}

// The bullets of one "## " section that begin with a code span, by the span's second word.
std::vector<std::string> bulletVerbs(std::string_view markdown, const std::string &section) {
  std::vector<std::string> verbs;
  bool inside = false;
  for (const std::string &line : lines(markdown)) {
    if (line.starts_with("## ")) {
      // Any other "## " heading ends the section. A deeper heading such as "### " does not match
      // the prefix and leaves the state as it is.
      inside = line == "## " + section;
      continue;
    }
    if (!inside || !line.starts_with("- `velkor "))
      continue;
    // Drops the three characters "- `", so the first word is "velkor" and the second is the verb.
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
  // Sorted because the page may order its verbs freely. As these are vectors and not sets, a verb
  // with two bullets still fails.
  std::sort(expected.begin(), expected.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected);
}

// Looks for the name with a backtick on either side, so a longer name that contains it does not
// count: `sort` is not found in `sorted`.
bool mentions(std::string_view markdown, const std::string &name) {
  return markdown.find("`" + name + "`") != std::string_view::npos;
}

TEST(DocsDrift, TheFlowsPageNamesEveryStepTemplateAndOperator) {
  const std::string_view page = Docs::find("flows")->markdown;
  // The count is fixed on purpose of comparison: a step added to the program fails here until this
  // number is changed along with the page.
  ASSERT_EQ(flows::Steps::all().size(), 34u);
  for (const flows::StepDef &step : flows::Steps::all()) {
    SCOPED_TRACE(step.type);
    // The type has to fill a table cell of its own. A mention in running text is not enough.
    EXPECT_NE(page.find("| `" + step.type + "` |"), std::string_view::npos);
  }
  // These names are written out by hand, so the loop notices one that disappears from the page but
  // not a new one. The test of the templates' summaries compares the full set.
  for (const char *name :
       {"studio-sound", "transcript-and-captions", "who-said-what", "meeting-notes",
        "podcast-clips", "filler-words", "photo-keepers", "find-receipts", "redact-a-document"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(mentions(page, name));
  }
  for (const char *op : {"equals", "notEquals", "oneOf", "contains", "above",   "below",  "truthy",
                         "falsy",  "empty",     "desc",  "asc",      "sort",    "most",   "firstN",
                         "lastN",  "item",      "count", "unique",   "reverse", "compact"}) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(mentions(page, op));
  }
}

// The leaf commands of the tree, as "velkor a b" paths.
void leafCommands(const CommandDefinition &command, const std::string &prefix,
                  std::vector<std::pair<std::string, const CommandDefinition *>> &out) {
  // A command with subcommands is not added itself, it just lengthens the prefix: "velkor", then
  // "velkor flow", then "velkor flow run". The pointers lead into the tree that was passed in.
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
    const bool named =
        mentions(json, command->name) || json.find("`" + path) != std::string_view::npos;
    // The path is searched with its opening backtick alone, so arguments may follow it within the
    // span. The bare name needs both backticks.
    EXPECT_TRUE(named);
  }
}

TEST(DocsDrift, TitlesFrontMatterAndTheCodexLine) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"index", "velkor"},
      {"agents", "Using velkor from an agent"},
      {"snippa", "Clips"},
      {"lumek", "Photos and video"},
      {"files", "Files and the cache"},
      {"flows", "Flows"},
      {"json", "JSON contracts"},
      {"performance", "Performance"},
      {"pipelines", "Pipelines"},
      {"sayla", "Transcripts and captions"},
      {"dorvik", "Speakers"},
      {"skill", "velkor"},
      {"codex", "velkor models"}};
  // The loop uses one index for both lists, so the sizes must agree first. It also makes the order
  // of this list the order the table has to keep.
  ASSERT_EQ(Docs::table().size(), titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(titles[i].first);
    EXPECT_EQ(Docs::table()[i].name, titles[i].first);
    EXPECT_EQ(Docs::title(Docs::table()[i].markdown), titles[i].second);
  }
  const std::string_view skill = Docs::find("skill")->markdown;
  EXPECT_TRUE(skill.starts_with("---\nname: velkor\ndescription: "));
  // The opening "---" stands at the very start with no newline before it, so this cannot match it.
  // What is found is a later line, the one that closes the front matter.
  EXPECT_NE(skill.find("\n---\n"), std::string_view::npos);
  const std::string_view codex = Docs::find("codex")->markdown;
  EXPECT_TRUE(codex.ends_with("Copy this file, or its contents, into a project's `AGENTS.md` to "
                              "make the CLI part of that project's toolkit."));
  int headings = 0;
  // Counts headings of every level, since "## " begins with "#" as well. The page may have its
  // title and no other.
  for (const std::string &line : lines(codex))
    headings += line.starts_with("#") ? 1 : 0;
  EXPECT_EQ(headings, 1);
}

TEST(DocsDrift, NoPageStatesAMacFactOrPipesIntoAShell) {
  // Matches sh, bash and zsh after a bar, with or without sudo. The word boundary at the end lets
  // words such as "show" or "shuf" pass.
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

// The code spans of a text outside code fences, in order.
std::vector<std::string> codeSpans(std::string_view text) {
  // Unlike examples, this keeps every span, whatever it holds, so callers can pick out option
  // names and field names.
  static const std::regex span("`([^`]+)`");
  std::vector<std::string> spans;
  bool fence = false;
  for (const std::string &line : lines(text)) {
    if (line.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence)
      continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), span);
         it != std::sregex_iterator(); ++it)
      spans.push_back((*it)[1].str());
  }
  return spans;
}

// The command at the end of a path of words such as "flow run"; null when there is none.
const CommandDefinition *commandAt(const std::string &path) {
  const CommandDefinition *command = &velkorCommand();
  for (const std::string &word : shellWords(path)) {
    // A word that names no subcommand ends the search with null, wherever it stands in the path.
    // An empty path has no words and gives the root. Aliases work too, as subcommand resolves
    // them.
    command = command->subcommand(word);
    if (!command)
      return nullptr;
  }
  return command;
}

// Whether an option a page names alone (`--force`, `-o path`, or the prefix `--caption-`) is
// one of the command's own.
bool namesAnOptionOf(const CommandDefinition &command, const std::string &span) {
  // Just the first word is judged, so "-o interview.rttm" is checked as "-o". The span must hold
  // at least one word, which isOptionSpan ensures for the callers that read pages.
  const std::string word = shellWords(span).front();
  // Accepted before the tables are asked, because no row may be named help or use the letter h.
  if (word == "-h" || word == "--help")
    return true;
  // Two characters with a single dash make a short name. The test of the second character keeps
  // "--" out.
  if (word.size() == 2 && word[0] == '-' && word[1] != '-')
    return command.shortOption(word[1]) != nullptr;
  const std::string name = word.substr(2);
  // A trailing dash stands for a family of options: "--caption-" becomes "caption-", and one
  // option whose name begins so is enough.
  if (name.ends_with("-")) {
    return std::any_of(command.arguments.begin(), command.arguments.end(),
                       [&](const ArgumentDefinition &row) {
                         return row.kind != ArgumentKind::positional && row.name.starts_with(name);
                       });
  }
  const ArgumentDefinition *row = command.option(name);
  // Positional arguments sit in the same table as the options and may be found by name, so the
  // kind is checked too. That is why "--files" is refused for sayla.
  return row != nullptr && row->kind != ArgumentKind::positional;
}

bool isOptionSpan(const std::string &span) {
  // A letter or second dash must follow the first dash, so a lone "-" and a negative number such
  // as "-2" are not options. The cast is needed because isalpha is undefined for negative char
  // values, which bytes of non-ASCII text can be.
  return span.size() >= 2 && span[0] == '-' && span != "-" &&
         (std::isalpha(static_cast<unsigned char>(span[1])) || span[1] == '-');
}

TEST(DocsDrift, EveryOptionAVerbPageNamesIsAnOptionOfThatVerb) {
  // The pages that describe one command: the options they name alone belong to it.
  const std::vector<std::pair<std::string, std::string>> pages = {{"sayla", "sayla"},
                                                                  {"dorvik", "dorvik"},
                                                                  {"snippa", "snippa"},
                                                                  {"lumek", "lumek"},
                                                                  {"flows", "flow run"}};
  for (const auto &[page, path] : pages) {
    SCOPED_TRACE(page);
    // The path may have several words: the flows page is held to the options of "flow run", not to
    // those of the flow group.
    const CommandDefinition *command = commandAt(path);
    ASSERT_NE(command, nullptr);
    int named = 0;
    for (const std::string &span : codeSpans(Docs::find(page)->markdown)) {
      if (!isOptionSpan(span))
        continue;
      SCOPED_TRACE(span);
      ++named;
      EXPECT_TRUE(namesAnOptionOf(*command, span));
    }
    // Without a floor, a page whose spans were no longer recognised would pass with no option
    // checked.
    EXPECT_GE(named, 4);
  }
}

TEST(DocsDrift, TheOptionsOfEachSkillBulletBelongToItsVerb) {
  int bullets = 0;
  bool inside = false;
  for (const std::string &line : lines(Docs::find("skill")->markdown)) {
    if (line.starts_with("## ")) {
      inside = line == "## Run a model";
      continue;
    }
    if (!inside || !line.starts_with("- `velkor "))
      continue;
    ++bullets;
    const std::vector<std::string> spans = codeSpans(line);
    // The first span is the command itself, so its second word is the verb.
    const std::string verb = shellWords(spans.front())[1];
    SCOPED_TRACE(verb);
    const CommandDefinition *command = commandAt(verb);
    ASSERT_NE(command, nullptr);
    // Starts at the second span. The first is a full command, and the test that parses every
    // example already covers its options.
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (!isOptionSpan(spans[i]))
        continue;
      SCOPED_TRACE(spans[i]);
      EXPECT_TRUE(namesAnOptionOf(*command, spans[i]));
    }
  }
  // One bullet per runner. A bullet whose opening changed would be skipped above and shows up here
  // as a missing one.
  EXPECT_EQ(bullets, static_cast<int>(Runners::table().size()));
}

TEST(DocsDrift, TheOptionsOfEachCodexModelLineBelongToItsVerb) {
  std::set<std::string> verbs;
  for (const std::string &line : lines(Docs::find("codex")->markdown)) {
    if (!line.starts_with("- `velkor "))
      continue;
    const std::vector<std::string> spans = codeSpans(line);
    const std::string verb = shellWords(spans.front())[1];
    SCOPED_TRACE(verb);
    // A set, so a verb may open several lines. The comparison at the end asks that each runner
    // appears and that nothing else does.
    verbs.insert(verb);
    const CommandDefinition *command = commandAt(verb);
    ASSERT_NE(command, nullptr);
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (!isOptionSpan(spans[i]))
        continue;
      SCOPED_TRACE(spans[i]);
      EXPECT_TRUE(namesAnOptionOf(*command, spans[i]));
    }
  }
  std::set<std::string> expected;
  for (const RunnerRow &row : Runners::table())
    expected.insert(row.id);
  EXPECT_EQ(verbs, expected);
}

// Tries the check on known answers, both ways. An option check that accepted everything would make
// the page tests above pass for any text.
TEST(DocsDrift, TheOptionCheckCatchesAnOptionOfAnotherVerb) {
  const struct {
    const char *name;
    const char *verb;
    const char *span;
    bool belongs;
  } cases[] = {
      {"own long option", "sayla", "--srt", true},
      {"own short option with a value", "dorvik", "-o interview.rttm", true},
      {"a global flag", "lumek", "--json", true},
      {"a prefix of several options", "snippa", "--caption-", true},
      {"another verb's option", "sayla", "--min-share", false},
      {"a short name the verb lacks", "lumek", "-t", false},
      {"a prefix nothing has", "sayla", "--caption-", false},
      {"a positional's name", "sayla", "--files", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The result of commandAt is used without a null check, so each verb in the table has to be
    // one the tree knows.
    EXPECT_EQ(namesAnOptionOf(*commandAt(c.verb), c.span), c.belongs);
  }
}

// A default as the step table writes it: none, "", [], or the value.
std::string shownDefault(const flows::Param &param) {
  const nlohmann::json json = param.encoded();
  if (json.is_null())
    return "none";
  // A text is shown without its JSON quotes, except the empty one, which would otherwise be
  // invisible and is written as two quote marks.
  if (json.is_string())
    return json.get<std::string>().empty() ? "\"\"" : json.get<std::string>();
  // Numbers, booleans and lists are shown as JSON writes them, so an empty list gives "[]".
  return json.dump();
}

TEST(DocsDrift, TheStepTableGivesEachTypesSettingsAndDefaults) {
  // Takes the type from the first cell and the settings from the last. The middle part is greedy
  // and swallows the columns between, and as the last group excludes bars it is held to one cell.
  static const std::regex row(R"(^\| `([a-z]+)` \| .* \| ([^|]+) \|$)");
  // One setting is a name in backticks followed by its default in brackets. A default cannot
  // contain a closing bracket, as the match would end there.
  static const std::regex setting(R"(`([A-Za-z]+)` \(([^)]*)\))");
  std::map<std::string, std::string> cells;
  for (const std::string &line : lines(Docs::find("flows")->markdown)) {
    std::smatch found;
    if (std::regex_match(line, found, row))
      cells[found[1].str()] = found[2].str();
  }
  // Catches a row the pattern failed to read as well as a row for a type that does not exist. The
  // loop below, which starts from the program's types, would not notice the latter.
  ASSERT_EQ(cells.size(), flows::Steps::all().size());
  for (const flows::StepDef &step : flows::Steps::all()) {
    SCOPED_TRACE(step.type);
    ASSERT_EQ(cells.count(step.type), 1u);
    const std::string cell = cells[step.type];
    std::vector<std::pair<std::string, std::string>> shown;
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), setting);
         it != std::sregex_iterator(); ++it)
      shown.emplace_back((*it)[1].str(), (*it)[2].str());
    // A step without settings must say "none" in the cell. There is nothing to compare after that,
    // so the loop moves on.
    if (step.defaults.empty()) {
      EXPECT_EQ(cell, "none");
      continue;
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto &[name, param] : step.defaults)
      expected.emplace_back(name, shownDefault(param));
    // Sorting both sides leaves the page free to list the settings in its own order.
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
  }
}

TEST(DocsDrift, TheFlowsPageListsEveryFieldOfTheLumekStep) {
  const std::string_view page = Docs::find("flows")->markdown;
  const std::string opening = "The `lumek` step gives ";
  std::string sentence;
  // The sentence must stand on a single line, since the lines after it are not joined to it. If
  // several lines open this way, the last is used.
  for (const std::string &line : lines(page))
    if (line.starts_with(opening))
      sentence = line;
  ASSERT_FALSE(sentence.empty());
  std::set<std::string> shown;
  // The opening is cut off because it holds the span `lumek`, which would otherwise count as one
  // of the fields.
  for (const std::string &span : codeSpans(sentence.substr(opening.size())))
    shown.insert(span);
  std::set<std::string> outputs;
  for (const flows::Port &port : flows::Steps::find("lumek")->outputs)
    outputs.insert(port.id);
  EXPECT_EQ(shown, outputs);
}

TEST(DocsDrift, EveryFlowExampleReadsWithoutAProblem) {
  int examples = 0;
  for (const auto &page : Docs::table()) {
    std::string yaml;
    bool inside = false;
    for (const std::string &line : lines(page.markdown)) {
      // Only a fence marked exactly as yaml opens an example. The lines of other fences pass by
      // without effect.
      if (!inside && line == "```yaml") {
        inside = true;
        yaml.clear();
        continue;
      }
      if (inside && line.starts_with("```")) {
        inside = false;
        ++examples;
        SCOPED_TRACE(std::string(page.name) + ":\n" + yaml);
        // Trouble can come in two ways, as an exception from the reader or as problems listed in
        // the flow it returns. Both are reported, and the loop goes on to the next example.
        try {
          const flows::Flow flow = flows::FlowFile::read(yaml);
          for (const flows::FlowProblem &problem : flow.problems)
            ADD_FAILURE() << problem.message;
        } catch (const flows::FlowFile::ReadError &error) {
          ADD_FAILURE() << error.what();
        }
        continue;
      }
      // The line break that lines removed is put back, because YAML depends on it.
      if (inside)
        yaml += line + "\n";
    }
  }
  EXPECT_GE(examples, 2);
}

// The bullets "- `name`: text" of one "## " section, as name -> text.
std::map<std::string, std::string> namedBullets(std::string_view markdown,
                                                const std::string &section) {
  static const std::regex bullet(R"(^- `([a-z-]+)`: (.*)$)");
  std::map<std::string, std::string> found;
  bool inside = false;
  for (const std::string &line : lines(markdown)) {
    if (line.starts_with("## ")) {
      inside = line == "## " + section;
      continue;
    }
    std::smatch match;
    // The whole line must match, with the name in lower-case letters and dashes. If a name appears
    // twice in the section, the later text replaces the earlier one.
    if (inside && std::regex_match(line, match, bullet))
      found[match[1].str()] = match[2].str();
  }
  return found;
}

TEST(DocsDrift, ThePagesListTheBuildsTemplatesWithTheirSummaries) {
  std::map<std::string, std::string> summaries;
  for (const flows::Templates::Entry &entry : flows::Templates::all()) {
    std::string summary = flows::FlowFile::read(entry.yaml).summary;
    // The page writes the summary after a colon, so its first letter is small there. The rest of
    // the text must match exactly. The inner cast keeps tolower defined for bytes above 127.
    if (!summary.empty())
      summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
    summaries[entry.name] = summary;
  }
  ASSERT_EQ(summaries.size(), 9u);
  // Compares maps, so this covers the names and the texts at once, and a template that is on one
  // side alone fails.
  EXPECT_EQ(namedBullets(Docs::find("flows")->markdown, "Templates"), summaries);

  std::set<std::string> names;
  for (const auto &[name, summary] : summaries)
    names.insert(name);
  std::set<std::string> skill;
  for (const auto &[name, text] : namedBullets(Docs::find("skill")->markdown, "Run a flow"))
    skill.insert(name);
  EXPECT_EQ(skill, names);

  std::set<std::string> codex;
  for (const std::string &line : lines(Docs::find("codex")->markdown)) {
    if (!line.starts_with("Templates: "))
      continue;
    // 11 is the length of "Templates: ", and the list runs up to the first full stop of the line.
    // Without a full stop the length is still huge after the subtraction, so substr takes the rest
    // of the line.
    const std::string list = line.substr(11, line.find('.') - 11);
    std::size_t start = 0;
    while (start < list.size()) {
      const std::size_t comma = list.find(", ", start);
      codex.insert(
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos)
        break;
      // Steps over the comma and the space, so the next name starts without a blank.
      start = comma + 2;
    }
  }
  EXPECT_EQ(codex, names);
}

// The keys and texts of a JSON document, at every depth.
void collectNames(const nlohmann::json &json, std::set<std::string> &names) {
  // Keys and text values land in one set, so a page may name either, a field or one of the values
  // it can hold. Numbers, booleans and null add nothing. Depth is lost: a name counts wherever it
  // occurs in the document.
  if (json.is_object()) {
    for (const auto &[key, value] : json.items()) {
      names.insert(key);
      collectNames(value, names);
    }
  } else if (json.is_array()) {
    for (const auto &value : json)
      collectNames(value, names);
  } else if (json.is_string()) {
    names.insert(json.get<std::string>());
  }
}

// A folder of its own under the system's temporary folder, removed with the object.
class Scratch {
public:
  Scratch() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/docs-json-XXXXXX";
    // mkdtemp puts the real name into the string's own buffer, so pattern holds the folder's path
    // afterwards. If it fails the constructor throws, and the destructor, which would remove
    // path_, does not run.
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    // The form of remove_all that takes an error code is used so that a failed removal does not
    // throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The words a page's names stand for here: "<dir>" for the scratch folder.
std::vector<std::string> filled(const std::vector<std::string> &words, const std::string &dir) {
  std::vector<std::string> out;
  // Takes each word by value, as it is changed here while the table's own words must stay as they
  // are.
  for (std::string word : words) {
    // Replaces the first "<dir>" of a word, five characters long: "<dir>/new.flow" becomes a path
    // inside the scratch folder.
    if (const std::size_t at = word.find("<dir>"); at != std::string::npos)
      word.replace(at, 5, dir);
    out.push_back(word);
  }
  return out;
}

TEST(DocsDrift, TheKeysTheJSONPageListsAreInTheDocumentsTheCommandsWrite) {
  struct Documented {
    std::string command; // as the page's bullet opens
    std::vector<std::string> arguments;
    std::set<std::string> absentHere; // named on the page, but not in this offline fixture
    std::optional<std::string> input;
  };
  // The command is the key that finds the bullet and has to equal its first span exactly. The
  // arguments are what is really run and may differ: the setup row adds a word that the bullet
  // leaves out, and the flow rows put real paths in place of placeholders.
  const std::vector<Documented> table = {
      {"velkor models --json", {"models", "--json"}, {}, {}},
      {"velkor search emoji --json", {"search", "emoji", "--json"}, {}, {}},
      {"velkor home --json", {"home", "--json"}, {}, {}},
      {"velkor info pikto --json", {"info", "pikto", "--json"}, {}, {}},
      {"velkor schema --json", {"schema", "--json"}, {}, {}},
      {"velkor doctor --json", {"doctor", "--json"}, {"latest"}, {}},
      {"velkor docs --json", {"docs", "--json"}, {}, {}},
      {"velkor docs flows --json", {"docs", "flows", "--json"}, {}, {}},
      {"velkor setup --json", {"setup", "claude", "--json"}, {}, {}},
      {"velkor cache --json", {"cache", "--json"}, {}, {}},
      {"velkor cache --clean --force --json", {"cache", "--clean", "--force", "--json"}, {}, {}},
      {"velkor update --check --json", {"update", "--check", "--json"}, {"latest"}, {}},
      {"velkor flow run <flow> <files> --json",
       {"flow", "run", "<dir>/shown.flow", "--json"},
       {"note", "skipped", "failed"},
       "Call Anna today."},
      {"velkor flow check <flow> --json", {"flow", "check", "<dir>/broken.flow", "--json"}, {}, {}},
      {"velkor flow templates --json", {"flow", "templates", "--json"}, {}, {}},
      {"velkor flow show <template> --json", {"flow", "show", "podcast-clips", "--json"}, {}, {}},
      {"velkor flow new <template> --json",
       {"flow", "new", "podcast-clips", "<dir>/new.flow", "--json"},
       {},
       {}},
      // The one model whose resources ship beside the program.
      {"glosk", {"glosk", "bonjour tout le monde", "--json"}, {}, {}},
  };
  // Documents that need a downloaded model; the model runners' own tests hold their keys.
  std::set<std::string> needModels = {"velkor pull sayla --json"};
  // Any runner but glosk is counted as needing a download, so a bullet for it is accepted below
  // without being run.
  for (const RunnerRow &row : Runners::table())
    if (row.id != "glosk")
      needModels.insert(row.id);

  // The page's bullets that open with a command or a model's id, and the names they list.
  std::map<std::string, std::set<std::string>> bullets;
  for (const std::string &line : lines(Docs::find("json")->markdown)) {
    if (!line.starts_with("- `"))
      continue;
    const std::vector<std::string> spans = codeSpans(line);
    const bool model = std::any_of(Runners::table().begin(), Runners::table().end(),
                                   [&](const RunnerRow &row) { return row.id == spans.front(); });
    if (!model && !spans.front().starts_with("velkor "))
      continue;
    // Two bullets that open with the same command share one entry, and their names are merged.
    std::set<std::string> &names = bullets[spans.front()];
    // Keeps the spans that look like a key: a small letter first, then letters alone. Options,
    // paths and anything with a dash or a dot are passed over.
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (std::regex_match(spans[i], std::regex("[a-z][A-Za-z]*")))
        names.insert(spans[i]);
  }
  for (const auto &[command, names] : bullets) {
    SCOPED_TRACE(command);
    // Every bullet must be either run below or known to need a model, so a command newly added to
    // the page cannot go unchecked unnoticed. The reverse, a table row without a bullet, is caught
    // in the loop that runs the commands.
    const bool listed = std::any_of(table.begin(), table.end(),
                                    [&](const Documented &row) { return row.command == command; });
    EXPECT_TRUE(listed || needModels.count(command) != 0);
  }

  Scratch scratch;
  const std::string dir = scratch.path();
  std::filesystem::create_directories(dir + "/home");
  // A flow without a model: it shows a value and a table and saves nothing.
  {
    // The inner block closes both streams at its end, so the files are fully written before a
    // program reads them.
    std::ofstream shown(dir + "/shown.flow");
    shown << "flow: 1\ntitle: Shown\nsteps:\n  - type: text\n  - type: view\n"
             "  - type: table\n    uses:\n      a: text.lines\n";
    std::ofstream broken(dir + "/broken.flow");
    // The type "nope" does not exist, which gives the check command a problem to report. Its
    // document then has the keys that describe one.
    broken << "flow: 1\nsteps:\n  - type: text\n  - type: nope\n";
  }
  const std::map<std::string, std::optional<std::string>> environment = {
      {"HOME", dir + "/home"},
      {"XDG_CACHE_HOME", dir + "/cache"},
      {"VELKOR_NO_UPDATE_CHECK", "1"},
      {"VELKOR_BIN", std::nullopt},
      // Unreachable hosts: nothing here may leave the machine.
      {"VKL_TEST_CODE_HOST_BASE", "https://127.0.0.1:1"},
      {"VKL_TEST_HUB_BASE", "https://127.0.0.1:1"}};
  // The shell changes folder before it starts the program, so a relative path here would be looked
  // up in the scratch folder.
  const std::string program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
  for (const Documented &row : table) {
    SCOPED_TRACE(row.command);
    const auto found = bullets.find(row.command);
    ASSERT_NE(found, bullets.end()) << "the json page has no bullet for this command";
    // In the scratch folder, so that `setup` writes there.
    std::string line = "cd '" + dir + "' && exec '" + program + "'";
    // Each word goes in single quotes, so "bonjour tout le monde" arrives as one argument and the
    // shell expands nothing. The words must therefore contain no single quote themselves.
    for (const std::string &word : filled(row.arguments, dir))
      line += " '" + word + "'";
    const test::ProcessResult result =
        test::runProgram("/bin/sh", {"-c", line}, environment, row.input);
    // With the last argument false a bad text gives a discarded value instead of an exception, so
    // the assertion below can print what the program wrote. The exit status is not looked at: what
    // counts here is the document, which a command may write even when it reports a problem.
    const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << result.out << result.err;
    std::set<std::string> present;
    collectNames(document, present);
    // Works in one direction: each name on the page must occur in the document, while a key the
    // page does not mention is no failure.
    for (const std::string &name : found->second) {
      if (row.absentHere.count(name) != 0)
        continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(present.count(name), 1u);
    }
  }
}

} // namespace
} // namespace vkl
