#pragma once

#include "VelkorCLI/Output/Output.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// What a runner takes as its one input: a text, or a file path of one of these kinds.
enum class RunInputKind { text, file, image, visual };
inline constexpr size_t runInputKindCount = 4;

// "text", "file", "image", "visual".
std::string_view textValue(RunInputKind kind);
// The accepted file extensions, lower case without the dot (empty for text).
const std::set<std::string> &extensions(RunInputKind kind);
// The container extensions of video: mp4, mov, m4v.
const std::set<std::string> &videoExtensions();

// One option row of a runner: the name without dashes and one sentence of help.
struct RunOption {
  std::string name;
  std::string help;
  bool operator==(const RunOption &) const = default;
};

// An earlier result a runner accepts besides its input, and the option that passes it.
struct Intake {
  std::string kind;
  std::string option;
  bool operator==(const Intake &) const = default;
};

// The model options of one run: lower-case keys, values as given.
struct RunArguments {
  std::map<std::string, std::string> values;

  RunArguments() = default;
  // From "key=value" texts: split at the first "=", key lower-cased; a text without "=" is
  // dropped; a later key replaces an earlier one.
  explicit RunArguments(const std::vector<std::string> &pairs);

  // The value under the lower-cased name, or absent.
  std::optional<std::string> value(const std::string &name) const;
  // A whole value of an optional sign and decimal digits that fits 64 bits; else absent.
  std::optional<long long> integer(const std::string &name) const;
  // A whole value that reads as a floating-point number as C's strtod reads it (C locale,
  // decimal or hexadecimal, infinities and not-a-number included); else absent.
  std::optional<double> decimal(const std::string &name) const;
  bool has(const std::string &name) const { return value(name).has_value(); }
  // The value is the text "true".
  bool flag(const std::string &name) const { return value(name) == "true"; }

  bool operator==(const RunArguments &) const = default;
};

// Progress of a download, a fraction from 0 to 1; may be called from any thread.
using RunnerProgress = std::function<void(double)>;

// One model as the command line runs it.
class ModelRunner {
public:
  virtual ~ModelRunner() = default;
  virtual std::string id() const = 0;
  virtual RunInputKind inputKind() const = 0;
  virtual std::vector<RunOption> options() const { return {}; }
  // The kind of result other commands can take from this one.
  virtual std::optional<std::string> emits() const { return std::nullopt; }
  virtual std::vector<Intake> accepts() const { return {}; }
  // Checks the options before any download; throws RunError naming a bad value.
  virtual void validate(const RunArguments &) const {}
  // The model's files are in the cache. Never downloads.
  virtual bool isDownloaded() const = 0;
  // Downloads (and prepares) the model; throws the store's or the model's error.
  virtual void download(const RunnerProgress &progress) const = 0;
  // Whether running this input touches the model, so that it is downloaded first. A text runner
  // answers a blank text without it.
  virtual bool needsModel(const std::string & /*input*/) const { return true; }
  // Runs one input (the text, or one path) and writes the result through `out`.
  virtual void run(const std::string &input, const RunArguments &arguments,
                   const Output &out) const = 0;
};

// A runner that can also answer one question about a whole set of inputs.
class SetRunner : public ModelRunner {
public:
  // Whether the arguments ask a set question (or name has/not tags); false when they cannot be
  // read, since `validate` then reports the error with its message.
  virtual bool asksSetQuestion(const RunArguments &arguments) const = 0;
  virtual void runSet(const std::vector<std::string> &files, bool batch,
                      const RunArguments &arguments, const Output &out) const = 0;
};

} // namespace vkl
