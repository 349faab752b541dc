#pragma once

#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl {

// A document of any encodable type, kept as the operation that encodes it. Encoding it gives
// exactly the wrapped document's JSON, with no level of its own.
struct AnyEncodable {
  std::function<nlohmann::json()> encodeInto;

  // Captures a copy of any value that converts to nlohmann::json (through `to_json`).
  template <class T> static AnyEncodable of(T document) {
    return AnyEncodable{[document = std::move(document)]() -> nlohmann::json { return document; }};
  }
};

inline void to_json(nlohmann::json &json, const AnyEncodable &value) { json = value.encodeInto(); }

// The documents of a run over several inputs, collected so that they leave as one JSON array.
class Batch {
public:
  // Appends at the end. Throws RunError "could not encode the result" when the document has
  // no JSON text (a non-finite number, invalid UTF-8), so that input counts as failed.
  // Thread-safe.
  void append(AnyEncodable document);
  template <class T> void append(const T &document) { append(AnyEncodable::of(document)); }
  // A copy of the documents in append order. Thread-safe.
  std::vector<AnyEncodable> items() const;

private:
  mutable std::mutex lock_; // guards items_
  std::vector<AnyEncodable> items_;
};

// The one keeper of blank lines between the blocks printed on stdout.
class Spacing {
public:
  enum class Block { result, note, hints };

  static Spacing &shared();

  // Prints one empty line first when a block was printed before and either a gap is pending or
  // the kind differs; then records the kind. Thread-safe.
  void open(Block block);
  // Asks for a blank line before whatever block comes next. Thread-safe.
  void requestGap();
  // Forgets every block printed so far (a fresh process's state).
  void reset();

private:
  std::mutex lock_; // guards last_ and pending_
  std::optional<Block> last_;
  bool pending_ = false;
};

struct SpeakerSummary;
struct SpokenLine;

// One row of `hints`: a command without the program name and what it does.
struct Hint {
  std::string command;
  std::string does;
};

// The output context of one command (or of the per-input runs of a batch).
struct Output {
  bool json = false;
  bool quiet = false;
  bool noColor = false;
  std::shared_ptr<Batch> batch;
  std::string indent;

  Output() = default;
  explicit Output(const GlobalOptions &options)
      : json(options.json), quiet(options.quiet), noColor(options.noColor) {}

  // Writes the document as one pretty-printed JSON document and a newline on stdout, or
  // appends it to the batch. A document without JSON text writes nothing on stdout and throws
  // RunError "could not encode the result".
  void emitEncodable(const AnyEncodable &document) const;
  template <class T> void emit(const T &document) const {
    emitEncodable(AnyEncodable::of(document));
  }

  // The same for a document whose pretty JSON text `write` gives, written as `emittedText`
  // writes it: a large document then never becomes a JSON value. A JSONEncodingError from
  // `write` becomes RunError "could not encode the result", with nothing on stdout.
  void emitJSONText(const std::function<std::string()> &write) const;

  // A line of result text (not under --json); the empty text asks for a gap.
  void line(std::string_view text) const;
  // A block of result text, written unchanged with one final newline; empty writes nothing.
  void text(std::string_view text) const;
  // A remark for a person at a terminal, wrapped and dimmed.
  void note(std::string_view text) const;
  // Next commands for a person at a terminal, in two columns.
  void hints(const std::vector<Hint> &rows) const;
  // The speaker summary block and the speaker-labelled transcript, as result lines (their
  // bodies live with the speaker records in VelkorClipping).
  void speakerSummary(const std::vector<SpeakerSummary> &summaries, double duration) const;
  void script(const std::vector<SpokenLine> &lines, const std::vector<std::string> &names) const;
};

// The pretty JSON text of one document, as `emit` writes it (without the newline). Throws
// RunError "could not encode the result".
std::string emittedText(const nlohmann::json &document);

struct Brand {
  // The slogan after the maker's name.
  static constexpr std::string_view slogan = "On-device models, from your terminal.";
  // The header line as a block of its own, when colour is on and --quiet is off.
  static void header(const Output &out);
};

} // namespace vkl
