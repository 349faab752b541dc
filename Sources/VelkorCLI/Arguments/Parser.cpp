/*
 * Parses command words in two stages. parseCommandLine() walks down the command tree, settling
 * requests for help, version and completion scripts on the way. LeafParser then reads the
 * remaining words against the rows of the command reached, storing options as it meets them and
 * positionals at the end. ParsedArguments keeps text only; its typed getters read that text with
 * the same functions that checked it during parsing. Errors leave as ParseError with the path
 * reached so far.
 */
#include "VelkorCLI/Arguments/Parser.hpp"

#include "VelkorCLI/Arguments/HelpText.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace vkl {

namespace {

constexpr const char *kHelpFlag = "--help";
constexpr const char *kHelpShort = "-h";
constexpr const char *kVersionFlag = "--version";
constexpr const char *kCompletionOption = "--generate-completion-script";
constexpr const char *kHelpWord = "help";
constexpr const char *kTerminator = "--";

// Has to agree with the shells completionScript() accepts: one added only there would still be
// refused here.
const std::vector<std::string> kShells = {"bash", "zsh", "fish"};

bool isHelp(const std::string &word) { return word == kHelpFlag || word == kHelpShort; }

// A word that stands for an option rather than a value: "-x", "--name", but not "-", not "--"
// and not a negative number.
bool looksLikeOption(const std::string &word) {
  if (word.size() < 2 || word[0] != '-')
    return false;
  if (word == kTerminator)
    return false;
  // "-5" and "-1e3" read as numbers and so can be values. "-inf" counts as an option, because
  // parseDecimal() refuses infinities.
  return !parseDecimal(word).has_value();
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

// Reads the words of one command in a single pass. index_ is shared state: parse() moves it past
// each word and take() moves it further when an option uses the next word. The word list is held
// by reference and must outlive the parser.
class LeafParser {
public:
  LeafParser(std::vector<const CommandDefinition *> path, const std::vector<std::string> &words,
             size_t start)
      : path_(std::move(path)), command_(*path_.back()), words_(words), index_(start) {}

  ParsedArguments parse() {
    ParsedArguments parsed;
    // Collected first and assigned at the end, so options may stand between positionals.
    std::vector<std::string> positionals;
    bool terminated = false;
    while (index_ < words_.size()) {
      const std::string word = words_[index_++];
      if (terminated) {
        // After the terminator even "--help" or a second "--" is a plain positional.
        positionals.push_back(word);
      } else if (word == kTerminator) {
        terminated = true;
      } else if (word.rfind("--", 0) == 0) {
        longOption(word, parsed);
      } else if (word.size() > 1 && word[0] == '-') {
        // Outside an option's value even a negative number is an option, never a path.
        shortOption(word, parsed);
      } else {
        // A lone "-" also ends up here.
        positionals.push_back(word);
      }
    }
    assignPositionals(positionals, parsed);
    return parsed;
  }

private:
  // Never returns, which is why callers can use a row or value right after the check that calls
  // it.
  [[noreturn]] void fail(const std::string &message,
                         std::optional<std::string> helpLine = std::nullopt) const {
    throw ParseError(message, path_, std::move(helpLine));
  }

  void longOption(const std::string &word, ParsedArguments &parsed) {
    std::string name = word.substr(2);
    std::optional<std::string> inlineValue;
    if (auto equals = name.find('='); equals != std::string::npos) {
      // Splits at the first equals sign, so --a=b=c gives the value "b=c" and --a= an empty value,
      // not a missing one. The value is copied before name is cut short.
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }
    const ArgumentDefinition *row = command_.option(name);
    if (!row)
      fail("Unknown option " + quoted("--" + name));
    take(*row, "--" + name, inlineValue, parsed);
  }

  void shortOption(const std::string &word, ParsedArguments &parsed) {
    std::optional<std::string> inlineValue;
    if (word.size() > 2 && word[2] == '=')
      inlineValue = word.substr(3);
    // Only "-o" and "-o=value" are understood. Joined forms such as "-ab" or "-ofile" find no row
    // and are reported whole.
    const ArgumentDefinition *row =
        word.size() == 2 || inlineValue ? command_.shortOption(word[1]) : nullptr;
    if (!row)
      fail("Unknown option " + quoted(word));
    take(*row, word.substr(0, 2), inlineValue, parsed);
  }

  void take(const ArgumentDefinition &row, const std::string &spelled,
            const std::optional<std::string> &inlineValue, ParsedArguments &parsed) {
    if (row.kind == ArgumentKind::flag) {
      // A flag leaves the next word alone: in "--flag x" the x becomes a positional.
      if (inlineValue)
        fail("The flag " + quoted(spelled) + " does not take a value");
      parsed.setFlag(row.key);
      return;
    }
    std::string value;
    // An inline value skips the looksLikeOption() test, so --name=-x passes where "--name -x" is
    // reported as a missing value.
    if (inlineValue) {
      value = *inlineValue;
    } else if (index_ < words_.size() && !looksLikeOption(words_[index_]) &&
               words_[index_] != kTerminator) {
      value = words_[index_++];
    } else {
      fail("Missing value for " + quoted(argumentSynopsis(row)), argumentHelpLine(row));
    }
    // Checked here so that a bad value stops the parse with the argument's help line, before any
    // command reads it.
    if (!readsAs(row.type, value, row.choices))
      fail("The value " + quoted(value) + " is invalid for " + quoted(argumentSynopsis(row)),
           argumentHelpLine(row));
    // Repeating an option not marked repeated is no error: every value is kept, and value()
    // returns the last.
    parsed.add(row.key, value);
  }

  // Hands out words in table order: one to each plain row, all the rest to a repeated one. With
  // three words, a plain row followed by a repeated row get one and two. Rows after a repeated one
  // find nothing left.
  void assignPositionals(const std::vector<std::string> &words, ParsedArguments &parsed) {
    size_t next = 0;
    for (const ArgumentDefinition &row : command_.arguments) {
      if (row.kind != ArgumentKind::positional)
        continue;
      // next never passes words.size(), because count is at most what remains; the unsigned
      // subtraction therefore cannot wrap.
      const size_t count =
          row.repeated ? words.size() - next : std::min<size_t>(1, words.size() - next);
      if (count == 0 && row.required)
        fail("Missing expected argument " + quoted(argumentSynopsis(row)), argumentHelpLine(row));
      for (size_t i = 0; i < count; ++i) {
        const std::string &value = words[next + i];
        if (!readsAs(row.type, value, row.choices))
          fail("The value " + quoted(value) + " is invalid for " + quoted(argumentSynopsis(row)),
               argumentHelpLine(row));
        parsed.add(row.key, value);
      }
      next += count;
    }
    if (next < words.size())
      fail("Unexpected argument " + quoted(words[next]));
  }

  // Must be declared before command_, which is initialised from its last element.
  std::vector<const CommandDefinition *> path_;
  const CommandDefinition &command_;
  const std::vector<std::string> &words_;
  size_t index_;
};

// The words before a terminator hold `word`.
bool holdsBeforeTerminator(const std::vector<std::string> &words, size_t start,
                           bool (*match)(const std::string &)) {
  for (size_t i = start; i < words.size(); ++i) {
    if (words[i] == kTerminator)
      return false;
    if (match(words[i]))
      return true;
  }
  return false;
}

} // namespace

// Tests only for the key, so it is also true for an option or positional that received a value.
bool ParsedArguments::flag(const std::string &key) const { return entries_.count(key) != 0; }

std::optional<std::string> ParsedArguments::value(const std::string &key) const {
  auto found = entries_.find(key);
  // A flag's entry exists but holds no values, and back() must not be called on an empty vector.
  if (found == entries_.end() || found->second.empty())
    return std::nullopt;
  return found->second.back();
}

std::vector<std::string> ParsedArguments::values(const std::string &key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? std::vector<std::string>{} : found->second;
}

// Empty both when the key is absent and when its text is not an integer.
std::optional<long long> ParsedArguments::integer(const std::string &key) const {
  auto text = value(key);
  return text ? parseInteger(*text) : std::nullopt;
}

std::optional<double> ParsedArguments::decimal(const std::string &key) const {
  auto text = value(key);
  return text ? parseDecimal(*text) : std::nullopt;
}

// Indexing creates an entry without values; its presence is the flag, so setting it twice changes
// nothing.
void ParsedArguments::setFlag(const std::string &key) { entries_[key]; }

void ParsedArguments::add(const std::string &key, const std::string &value) {
  entries_[key].push_back(value);
}

// Takes an optional sign and decimal digits, nothing else: spaces, a bare sign and out-of-range
// numbers give no value.
std::optional<long long> parseInteger(const std::string &text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i == text.size())
    return std::nullopt;
  unsigned long long magnitude = 0;
  // One more than the largest long long, so that the smallest one, -2^63, can be read as well.
  constexpr unsigned long long kLimit = 9223372036854775808ull; // 2^63
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying so that the magnitude never exceeds the limit: after
    // 922337203685477580 a digit 8 is accepted and a 9 refused.
    if (magnitude > (kLimit - digit) / 10)
      return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit)
    return std::nullopt;
  // Negated while unsigned, since 2^63 has no positive long long to negate.
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

std::optional<double> parseNumber(const std::string &text) {
  // strtod would skip leading white space, so it is refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  // Read in the C locale whatever the process locale is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char *end = nullptr;
  errno = 0;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  // The whole text must have been read, which rules out "5x" and text with no number. Forms strtod
  // knows, such as "inf" and "nan", do pass here; parseDecimal() removes them, along with
  // overflows like "1e999".
  if (end != text.c_str() + text.size())
    return std::nullopt;
  return value;
}

std::optional<double> parseDecimal(const std::string &text) {
  const std::optional<double> value = parseNumber(text);
  // Not-a-number and infinities are no decimal a flag can mean.
  if (!value || !std::isfinite(*value))
    return std::nullopt;
  return value;
}

// choices matters only for the choice type, where the text must match one exactly, including case.
bool readsAs(ValueType type, const std::string &text, const std::vector<std::string> &choices) {
  switch (type) {
  case ValueType::text:
    return true;
  case ValueType::integer:
    return parseInteger(text).has_value();
  case ValueType::decimal:
    return parseDecimal(text).has_value();
  case ValueType::choice:
    return std::find(choices.begin(), choices.end(), text) != choices.end();
  }
  return false;
}

// Uses the commands' primary names, even where the user typed an alias.
std::string commandPathText(const std::vector<const CommandDefinition *> &path) {
  std::string text;
  for (const CommandDefinition *command : path) {
    if (!text.empty())
      text += ' ';
    text += command->name;
  }
  return text;
}

// Each turn of the loop looks at the last command of the path and either adds one below it,
// returns an outcome or throws. It ends at a command without subcommands, whose words LeafParser
// then reads.
ParseOutcome parseCommandLine(const CommandDefinition &root,
                              const std::vector<std::string> &words) {
  ParseOutcome outcome;
  outcome.path.push_back(&root);
  size_t index = 0;
  for (;;) {
    const CommandDefinition &node = *outcome.path.back();
    if (node.subcommands.empty())
      break;
    if (index < words.size()) {
      const std::string &word = words[index];
      // Tried before the built-in words, so a real subcommand named "help" would win over the
      // pseudo-command.
      if (const CommandDefinition *sub = node.subcommand(word)) {
        outcome.path.push_back(sub);
        ++index;
        continue;
      }
      if (word == kHelpWord) {
        // The help pseudo-command: the words after it name a command below this one. A help
        // flag among them asks for the same help.
        for (size_t i = index + 1; i < words.size(); ++i) {
          if (isHelp(words[i]))
            continue;
          // Each word is looked up below the previous one, so "help a b" describes b under a.
          const CommandDefinition *sub = outcome.path.back()->subcommand(words[i]);
          if (!sub)
            throw ParseError("Unknown subcommand " + quoted(words[i]), outcome.path);
          outcome.path.push_back(sub);
        }
        outcome.action = ParseOutcome::Action::help;
        return outcome;
      }
      if (isHelp(word)) {
        outcome.action = ParseOutcome::Action::help;
        return outcome;
      }
      if (word == kVersionFlag && !node.version.empty()) {
        outcome.action = ParseOutcome::Action::version;
        return outcome;
      }
      // Recognised only while the path holds just the root, and only as the current word.
      if (word == kCompletionOption && outcome.path.size() == 1) {
        if (index + 1 >= words.size())
          throw ParseError("Missing value for " +
                               quoted(std::string(kCompletionOption) + " <shell>"),
                           outcome.path);
        const std::string &shell = words[index + 1];
        if (std::find(kShells.begin(), kShells.end(), shell) == kShells.end())
          throw ParseError("The value " + quoted(shell) + " is invalid for " +
                               quoted(std::string(kCompletionOption) + " <shell>"),
                           outcome.path);
        outcome.action = ParseOutcome::Action::completion;
        outcome.shell = shell;
        return outcome;
      }
    }
    if (!node.defaultSubcommand.empty()) {
      // Must name an existing subcommand, as the pointer is used unchecked on the next turn. index
      // stays where it is, so the default also receives the word that matched nothing here, and
      // with no words left it still runs.
      const CommandDefinition *fallback = node.subcommand(node.defaultSubcommand);
      // The default receives every argument; the root's --version still reaches the root.
      if (!node.version.empty() && holdsBeforeTerminator(words, index, [](const std::string &w) {
            return w == kVersionFlag;
          })) {
        outcome.action = ParseOutcome::Action::version;
        return outcome;
      }
      outcome.path.push_back(fallback);
      continue;
    }
    // A group without a default: alone it shows its help.
    if (index >= words.size()) {
      outcome.action = ParseOutcome::Action::help;
      return outcome;
    }
    // A negative number is reported as an argument, not as an option.
    throw ParseError(looksLikeOption(words[index]) ? "Unknown option " + quoted(words[index])
                                                   : "Unexpected argument " + quoted(words[index]),
                     outcome.path);
  }
  // Looked for before parsing, so help appears even if other words are wrong. No option value is
  // mistaken for it, since take() never accepts "-h" or "--help" as a separate value word.
  if (holdsBeforeTerminator(words, index, [](const std::string &w) { return isHelp(w); })) {
    outcome.action = ParseOutcome::Action::help;
    return outcome;
  }
  outcome.arguments = LeafParser(outcome.path, words, index).parse();
  return outcome;
}

} // namespace vkl
