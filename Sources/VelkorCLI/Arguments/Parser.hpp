#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include "PlatformSupport/MessageError.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The values of one parsed command line, by member key. Texts are kept as typed; typed reads
// re-read them (they were checked by the parser).
class ParsedArguments {
public:
  bool flag(const std::string &key) const;
  // The last value given, or absent.
  std::optional<std::string> value(const std::string &key) const;
  // Every value given, in command-line order.
  std::vector<std::string> values(const std::string &key) const;
  std::optional<long long> integer(const std::string &key) const;
  std::optional<double> decimal(const std::string &key) const;
  bool has(const std::string &key) const { return entries_.count(key) != 0; }

  void setFlag(const std::string &key);
  void add(const std::string &key, const std::string &value);

private:
  std::map<std::string, std::vector<std::string>> entries_;
};

// A command line that does not fit the command tree. Printed with the command's usage and
// exit status 64.
class ParseError : public MessageError {
public:
  ParseError(const std::string &message, std::vector<const CommandDefinition *> path,
             std::optional<std::string> helpLine = std::nullopt)
      : MessageError(message), path(std::move(path)), helpLine(std::move(helpLine)) {}
  // The commands from the root down to the one whose usage is shown.
  std::vector<const CommandDefinition *> path;
  // The "Help:  " line of the argument concerned, when there is one.
  std::optional<std::string> helpLine;
};

// What the command line asks for.
struct ParseOutcome {
  enum class Action { run, help, version, completion };
  Action action = Action::run;
  // Root first; the last entry is the command to run or whose help to show.
  std::vector<const CommandDefinition *> path;
  ParsedArguments arguments;
  // For completion: the shell named.
  std::string shell;
};

// Parses the arguments (without the program path) against the tree rooted at `root`. Leading
// words that name subcommands select the command; without one, the default subcommand receives
// every argument. Throws ParseError. Thread-safe (reads only).
ParseOutcome parseCommandLine(const CommandDefinition &root,
                              const std::vector<std::string> &arguments);

// "velkor pikto": the names of the path, joined by spaces.
std::string commandPathText(const std::vector<const CommandDefinition *> &path);

// The value as the parser reads it for its type: true when it is acceptable.
bool readsAs(ValueType type, const std::string &text, const std::vector<std::string> &choices);

// The whole text as C's strtod reads it in the C locale: decimal or hexadecimal, "inf",
// "infinity" and "nan" in any letter case, an overflow as an infinity; none for an empty text, one
// that starts with white space or one with characters left over.
std::optional<double> parseNumber(const std::string &text);
// A number read as a decimal flag reads it: `parseNumber`, finite only.
std::optional<double> parseDecimal(const std::string &text);
// A whole number with an optional sign, fitting 64 bits.
std::optional<long long> parseInteger(const std::string &text);

} // namespace vkl
