/*
 * Turns SRT, WebVTT and JSON transcripts into numbered sentences or timed words, and prints
 * captions and sentences back as text. `load` reads the whole file, picks the cue parser or the
 * JSON parser by extension, and both hand over `ParsedLine` values already filtered by `usable`,
 * which `load` then numbers. `words` takes JSON alone and answers failure with absence. Standard
 * input is first copied to a temporary file whose extension later steers `load`. The caption
 * writers share `stamp`, which copes with times that `usable` would refuse.
 */
#include "VelkorClipping/TranscriptFile.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Internal/TextUnits.hpp"

#include "PlatformSupport/BoundedRead.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vkl {
namespace {

constexpr std::int64_t kMillisecondsPerHour = 3600000;
constexpr std::int64_t kMillisecondsPerMinute = 60000;
constexpr std::int64_t kMillisecondsPerSecond = 1000;
// Seconds whose count of milliseconds no longer fits 64 bits.
constexpr double kMillisecondsLimit = 0x1p63;
const char *const kStdinMessage = "--transcript - needs a transcript on stdin.";
const char *const kJSONMessage = "transcript JSON must be an array of {start, end, text} in "
                                 "seconds, or the document `velkor sayla --json` writes";

using ParsedLine = TranscriptFile::Line;

// Callers never make such times, but a file can carry them; the writers then print the
// nearest time they can rather than convert garbage to an integer.
std::int64_t milliseconds(double seconds) {
  const double scaled = seconds * 1000;
  // Written as a negation so that a NaN, which fails every ordered comparison, also prints as 0.
  if (!(scaled > 0))
    return 0;
  // Converting a double of 2^63 or more to a signed 64-bit integer is undefined, so the limit is
  // tested before the cast.
  if (scaled >= kMillisecondsLimit)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::round(scaled));
}

std::string stamp(double seconds, char separator) {
  const std::int64_t ms = milliseconds(seconds);
  const std::int64_t hours = ms / kMillisecondsPerHour;
  const std::int64_t minutes = ms / kMillisecondsPerMinute - hours * 60;
  const std::int64_t secs = ms / kMillisecondsPerSecond - (ms / kMillisecondsPerMinute) * 60;
  char text[64];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%03" PRId64, hours,
                minutes, secs, separator, ms % kMillisecondsPerSecond);
  return text;
}

std::string cueTimes(const Caption &caption, char separator) {
  return stamp(caption.start, separator) + " --> " + stamp(caption.end, separator) + "\n";
}

// A time every writer can print: finite, not negative, and a whole count of milliseconds that
// fits 64 bits.
bool usable(double seconds) { return seconds >= 0 && seconds * 1000 < kMillisecondsLimit; }

// The order of start and end is not tested here; `load` and `words` raise an early end to the
// start.
bool usable(const ParsedLine &line) { return usable(line.start) && usable(line.end); }

std::string_view trimSpacesAndTabs(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Gives at least one piece, and neighbouring separators give empty ones: `a::b` cut at `:` is `a`,
// an empty piece and `b`. The pieces are views, so `text` must outlive them, and `separator` must
// not be empty or the search would never advance.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find(separator, start);
    if (cut == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, cut - start));
    start = cut + separator.size();
  }
}

std::vector<std::string_view> nonEmpty(std::vector<std::string_view> pieces) {
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  return pieces;
}

// Drops a carriage return only in front of a line feed, so CRLF files show the same empty lines
// between cues as LF files; a lone one stays.
std::string withoutCarriageReturns(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      plain += text[i];
  return plain;
}

// The cue of one block of an SRT or WebVTT file; absent for a header, a NOTE or STYLE block,
// or a cue without usable times or text.
std::optional<ParsedLine> cueOf(std::string_view block) {
  const auto lines = nonEmpty(splitAt(block, "\n"));
  size_t timing = 0;
  while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos)
    ++timing;
  if (timing == lines.size())
    return std::nullopt;
  const auto times = splitAt(lines[timing], "-->");
  if (times.size() != 2)
    return std::nullopt;
  // `seconds` reads just the first word, so WebVTT settings after the end time, as in `00:02.000
  // align:start`, do not disturb it. The trim takes off tabs, which `seconds` does not split at.
  const auto start = TranscriptFile::seconds(trimSpacesAndTabs(times[0]));
  const auto end = TranscriptFile::seconds(trimSpacesAndTabs(times[1]));
  if (!start || !end)
    return std::nullopt;
  std::string text;
  for (size_t i = timing + 1; i < lines.size(); ++i) {
    if (i > timing + 1)
      text += ' ';
    text += lines[i];
  }
  ParsedLine line{*start, *end, std::string(trimSpacesAndTabs(text))};
  if (line.text.empty() || !usable(line))
    return std::nullopt;
  return line;
}

std::vector<ParsedLine> cues(std::string_view text) {
  const std::string plain = withoutCarriageReturns(text);
  std::vector<ParsedLine> lines;
  // Three line feeds in a row leave the next block starting with one, which `cueOf` drops along
  // with other empty lines.
  for (std::string_view block : splitAt(plain, "\n\n"))
    if (auto cue = cueOf(block))
      lines.push_back(std::move(*cue));
  return lines;
}

std::vector<ParsedLine> jsonLines(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception &) {
    throw RunError(kJSONMessage);
  }
  std::vector<ParsedLine> lines;
  // A plain array is tried first. Anything else makes the conversion throw before `lines` is
  // assigned, and the document form with `sentences` gets its turn; when that throws too, the
  // error names the expected shapes.
  try {
    lines = document.get<std::vector<ParsedLine>>();
  } catch (const nlohmann::json::exception &) {
    try {
      lines = document.get<TranscriptFile::Document>().sentences;
    } catch (const nlohmann::json::exception &) {
      throw RunError(kJSONMessage);
    }
  }
  std::erase_if(lines, [](const ParsedLine &line) { return !usable(line); });
  return lines;
}

// The whole file as UTF-8 text. A folder, an unreadable file and bytes that are not UTF-8 all
// fail with the system's error.
std::string readText(const std::filesystem::path &path) {
  const auto failure = [&path](int error) {
    return std::system_error(error, std::generic_category(), "could not read " + path.string());
  };
  // Without blocking, and only a regular file: a FIFO is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw failure(errno);
  std::string bytes;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    throw failure(error);
  }
  try {
    bytes = readToEnd(fd, path.string());
  } catch (const TooMuchText &error) {
    ::close(fd);
    throw RunError(error.what());
  } catch (const std::system_error &error) {
    ::close(fd);
    throw failure(error.code().value());
  }
  ::close(fd);
  if (!isValidUTF8(bytes))
    throw failure(EILSEQ);
  return bytes;
}

std::string extensionOf(const std::filesystem::path &path) {
  const std::string extension = path.extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

// `write` may take only part of the bytes, so the loop goes on from `done`. An interrupted call is
// repeated, and a result of 0 counts as EIO, since repeating it might never end.
void writeAll(int fd, std::string_view text, const std::string &path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                              "could not write " + path);
    done += static_cast<size_t>(n);
  }
}

// A new file holding `text`, created exclusively so that nothing there is ever replaced, and
// removed again when writing it fails.
std::unique_ptr<TemporaryFile> writeTemporary(std::string_view text, const std::string &extension) {
  const std::string folder = temporaryFolder();
  try {
    auto file = std::make_unique<TemporaryFile>(
        [&] { return (std::filesystem::path(folder) / temporaryName(extension)).string(); });
    writeAll(file->fd(), text, file->path());
    // Some file systems report a failed write only at close, so its result counts as well. By then
    // `file` owns the new file, so a throw destroys that object on the way out.
    if (file->close() != 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + file->path());
    return file;
  } catch (const TemporaryFileError &error) {
    if (error.code().value() == EEXIST)
      throw RunError("could not create a temporary file in " + folder + ".");
    throw std::system_error(error.code(), "could not write " + error.path);
  }
}

} // namespace

// nlohmann::json finds these readers by argument-dependent lookup in the namespace of their types,
// so they cannot move into the unnamed namespace above.
void from_json(const nlohmann::json &json, TranscriptFile::Line &line) {
  line.start = json::numberField(json, "start");
  line.end = json::numberField(json, "end");
  line.text = json::stringField(json, "text");
}

void from_json(const nlohmann::json &json, TranscriptFile::Document &document) {
  document.sentences = json::arrayField(json, "sentences").get<std::vector<TranscriptFile::Line>>();
}

void from_json(const nlohmann::json &json, TranscriptFile::Words &words) {
  words.words = json::arrayField(json, "words").get<std::vector<TranscriptFile::Line>>();
}

std::string TranscriptFile::srt(const std::vector<Caption> &captions) {
  std::string text;
  for (size_t i = 0; i < captions.size(); ++i) {
    if (i > 0)
      text += '\n';
    text += std::to_string(i + 1) + "\n" + cueTimes(captions[i], ',') + captions[i].text + "\n";
  }
  return text;
}

std::string TranscriptFile::vtt(const std::vector<Caption> &captions) {
  std::string text = "WEBVTT\n\n";
  for (size_t i = 0; i < captions.size(); ++i) {
    if (i > 0)
      text += '\n';
    text += cueTimes(captions[i], '.') + captions[i].text + "\n";
  }
  return text;
}

std::string TranscriptFile::text(const std::vector<Sentence> &sentences) {
  std::string text;
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0)
      text += '\n';
    text += sentences[i].text;
  }
  return text + "\n";
}

std::optional<double> TranscriptFile::seconds(std::string_view text) {
  const auto words = nonEmpty(splitAt(text, " "));
  std::string time(words.empty() ? text : words.front());
  for (char &c : time)
    if (c == ',')
      c = '.';
  const auto pieces = nonEmpty(splitAt(time, ":"));
  if (pieces.size() < 2 || pieces.size() > 3)
    return std::nullopt;
  double total = 0;
  double factor = 1;
  // Runs from the last piece to the first with factors 1, 60 and 3600: `01:02:03,5` gives 3.5 +
  // 120 + 3600 = 3723.5, and `02:03` gives 123. Pieces above 59 are taken as they are, so `90:00`
  // is 5400.
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece, factor *= 60) {
    const auto value = clipping::readDouble(*piece);
    if (!value || !std::isfinite(*value) || *value < 0)
      return std::nullopt;
    total += *value * factor;
  }
  if (!std::isfinite(total))
    return std::nullopt;
  return total;
}

std::vector<Sentence> TranscriptFile::load(const std::filesystem::path &path) {
  const std::string text = readText(path);
  const std::string extension = extensionOf(path);
  const std::string kind = lowercased(extension);
  std::vector<ParsedLine> lines;
  if (kind == "json")
    lines = jsonLines(text);
  else if (kind == "srt" || kind == "vtt")
    lines = cues(text);
  else
    throw RunError("transcript must be .srt, .vtt, or .json, not ." + extension);
  if (lines.empty())
    throw RunError("no timed lines in " + path.filename().string());
  std::vector<Sentence> sentences;
  sentences.reserve(lines.size());
  // Numbers are given after unusable lines were dropped, so they have no gaps. A line from 5 to 3
  // becomes one from 5 to 5.
  for (size_t n = 0; n < lines.size(); ++n)
    sentences.emplace_back(static_cast<std::int64_t>(n), std::move(lines[n].text), lines[n].start,
                           std::max(lines[n].start, lines[n].end));
  return sentences;
}

std::optional<std::vector<TimedWord>> TranscriptFile::words(const std::filesystem::path &path) {
  if (lowercased(extensionOf(path)) != "json")
    return std::nullopt;
  std::vector<ParsedLine> lines;
  try {
    const std::string text = readText(path);
    lines = nlohmann::json::parse(text).get<Words>().words;
  } catch (const std::exception &) {
    return std::nullopt;
  }
  std::vector<TimedWord> words;
  words.reserve(lines.size());
  for (ParsedLine &line : lines) {
    if (!usable(line))
      continue;
    // The space depends on the words kept so far, not on the position, so the first usable word
    // has none even when lines before it were dropped.
    std::string text = words.empty() ? std::move(line.text) : " " + line.text;
    words.emplace_back(std::move(text), line.start, std::max(line.start, line.end));
  }
  if (words.empty())
    return std::nullopt;
  return words;
}

std::filesystem::path TranscriptFile::url(const std::string &option) {
  if (option != "-") {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(option, error);
    return error ? std::filesystem::path(option) : absolute;
  }
  // The temporary object dies at the end of this statement and would take the file with it, so
  // `keep` is needed for the path to stay valid.
  return copyOfStandardInput()->keep();
}

std::unique_ptr<TemporaryFile> TranscriptFile::copyOfStandardInput() {
  const auto text = Execute::readStdin();
  if (!text)
    throw RunError(kStdinMessage);
  // The extension decides how `load` will parse the copy. `.srt` also serves WebVTT, because both
  // go through `cues`. `front` needs at least one character.
  const bool json = text->front() == '{' || text->front() == '[';
  return writeTemporary(*text, json ? ".json" : ".srt");
}

} // namespace vkl
