#pragma once

#include "VelkorClipping/Caption.hpp"

#include "Transcript/Sentence.hpp"
#include "Transcript/TimedWord.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

class TemporaryFile;

// The one writer and reader of transcript files: SRT, WebVTT and plain text out; SRT, WebVTT,
// JSON and standard input in. The writers return text; writing it is the caller's business.
// Every function is thread-safe except `url`, which reads this process's standard input.
struct TranscriptFile {
  // One timed line of a JSON transcript: {"start", "end", "text"}, times in seconds.
  struct Line {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const Line &) const = default;
  };
  // {"sentences": [Line]}, as `velkor sayla --json` writes it.
  struct Document {
    std::vector<Line> sentences;
  };
  // {"words": [Line]}, as `velkor sayla --json` writes it.
  struct Words {
    std::vector<Line> words;
  };

  // Numbered SRT cues, one empty line between two; "" for no captions. A time that is negative
  // or no number prints as 0 and one too large for a 64-bit count of milliseconds as the
  // largest. Never throws except std::bad_alloc.
  static std::string srt(const std::vector<Caption> &captions);
  // "WEBVTT", an empty line and the cues without numbers or settings; times as in `srt`.
  static std::string vtt(const std::vector<Caption> &captions);
  // Each sentence's text on a line of its own; "\n" for no sentences.
  static std::string text(const std::vector<Sentence> &sentences);

  // The timed lines of an .srt, .vtt or .json file (extension in any letter case) as sentences
  // numbered from 0, each ending no earlier than it starts. A cue or line whose times do not
  // parse, are negative or too large for a 64-bit count of milliseconds is left out. Throws
  // std::system_error when the file cannot be read or is not UTF-8, and RunError for another
  // extension, JSON of another shape, no usable line, or more than the whole-text limit
  // (wholeTextLimitBytes), which is refused before the rest is read.
  static std::vector<Sentence> load(const std::filesystem::path &path);

  // The word times of a .json transcript document with a non-empty "words" array (every word
  // after the first given one leading space); absent for any other file and on any failure.
  // Never throws except std::bad_alloc.
  static std::optional<std::vector<TimedWord>> words(const std::filesystem::path &path);

  // The file a `--transcript` option names: an absolute path for any text but "-". "-" reads
  // standard input into `copyOfStandardInput`'s file and keeps it; removing it is the caller's
  // job. Throws as `copyOfStandardInput` does.
  static std::filesystem::path url(const std::string &option);
  // Standard input in a new file of mode 0600 named "velkor-" + a random UUID + ".json" (when
  // the text starts with "{" or "[") or ".srt" in $TMPDIR (else /tmp), which goes with the
  // object or a signal that ends the process. Throws RunError when stdin is a terminal, brings
  // no text or more than the whole-text limit, and std::system_error when the file cannot be
  // written.
  static std::unique_ptr<TemporaryFile> copyOfStandardInput();

  // The seconds of a time "[hours:]minutes:seconds[.fraction]" ("," also marks the fraction),
  // read from the text's first space-separated word; absent when a piece is no number, not
  // finite or negative, or there are not two or three pieces. Never throws.
  static std::optional<double> seconds(std::string_view text);
};

// Strict readers: every key required, numbers for times and a string for the text.
void from_json(const nlohmann::json &json, TranscriptFile::Line &line);
void from_json(const nlohmann::json &json, TranscriptFile::Document &document);
void from_json(const nlohmann::json &json, TranscriptFile::Words &words);

} // namespace vkl
