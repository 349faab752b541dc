/*
 * Pins how TranscriptFile writes captions as SRT, WebVTT and plain text, and how it reads
 * transcripts back from SRT, WebVTT and JSON, given a path or standard input. Failures come in two
 * kinds: RunError for a transcript that is refused, and std::system_error for what the system
 * reports, with bad UTF-8 counted among the latter. Tests that need files make a Folder, and the
 * table of loading cases goes through tryLoad, which turns a RunError into text to compare. The
 * stdin tests change descriptor 0 and TMPDIR for the whole process, so they can't run side by side
 * in one process.
 */
#include "VelkorClipping/TranscriptFile.hpp"

#include "VelkorCLI/RunError.hpp"

#include "ProcessCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <variant>

namespace vkl {
namespace {

namespace fs = std::filesystem;

// A fresh folder removed with everything in it at the end of the test.
class Folder {
public:
  // temp_directory_path follows TMPDIR, so a test that changes TMPDIR has to make its Folder
  // first.
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vkl-clipping-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why the pattern is a modifiable string and
    // becomes the path afterwards.
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path &path() const { return path_; }
  fs::path write(const std::string &name, const std::string &bytes) const {
    const fs::path file = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

private:
  fs::path path_;
};

// Reads the bytes unchanged, line ends and blanks included. A file that can't be opened gives an
// empty string.
std::string fileText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TranscriptFileTests, WritesSRTWebVTTAndPlainText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    std::vector<Caption> captions;
    std::string srt;
    std::string vtt;
  };
  // Times are rounded to whole milliseconds before they are split into fields, so 3599.9996
  // carries all the way to 01:00:00,000. Hours grow past two digits: 360000 s is 100 hours. In the
  // last case NaN and -5 print as zero, while 1e300 and infinity stop at 2^63 - 1 milliseconds,
  // the largest signed 64-bit count. Without captions SRT is empty, but WebVTT keeps its header.
  const Case cases[] = {
      {"one cue, rounding half a millisecond up",
       {{1.0005, 62.5, "Hi"}},
       "1\n00:00:01,001 --> 00:01:02,500\nHi\n",
       "WEBVTT\n\n00:00:01.001 --> 00:01:02.500\nHi\n"},
      {"two cues, one with two lines",
       {{0, 1, "One"}, {2, 3.25, "Two\nlines"}},
       "1\n00:00:00,000 --> 00:00:01,000\nOne\n\n2\n00:00:02,000 --> 00:00:03,250\nTwo\nlines\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nOne\n\n00:00:02.000 --> 00:00:03.250\nTwo\n"
       "lines\n"},
      {"rounding carries into the hours",
       {{3599.9996, 360000, "Long"}},
       "1\n01:00:00,000 --> 100:00:00,000\nLong\n",
       "WEBVTT\n\n01:00:00.000 --> 100:00:00.000\nLong\n"},
      {"none", {}, "", "WEBVTT\n\n"},
      // No caller makes these; they print clamped instead of trapping.
      {"times no writer can count",
       {{std::nan(""), -5, "x"}, {1e300, inf, "y"}},
       "1\n00:00:00,000 --> 00:00:00,000\nx\n\n2\n2562047788015:12:55,807 --> "
       "2562047788015:12:55,807\ny\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.000\nx\n\n2562047788015:12:55.807 --> "
       "2562047788015:12:55.807\ny\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranscriptFile::srt(c.captions), c.srt);
    EXPECT_EQ(TranscriptFile::vtt(c.captions), c.vtt);
  }
  // Plain text drops ids and times and puts each sentence on its own line; with no sentences one
  // line end remains.
  EXPECT_EQ(TranscriptFile::text({{0, "One.", 0, 1}, {1, "Two.", 1, 2}}), "One.\nTwo.\n");
  EXPECT_EQ(TranscriptFile::text({}), "\n");
}

TEST(TranscriptFileTests, ReadsTimes) {
  struct Case {
    const char *text;
    std::optional<double> seconds;
  };
  // The parts weigh 3600, 60 and 1 from the right: 01:02:03,500 is 3600 + 120 + 3.5 = 3723.5. An
  // empty part is dropped, not read as zero, so 1::30 is 60 + 30 = 90 and not 3630. At least one
  // colon and at most three parts are needed, and what follows the time after a space is ignored.
  // Signs, nan, inf and a number too large for a double are refused, though the C library's number
  // parser would take the first three.
  const Case cases[] = {
      {"01:02:03,500", 3723.5},
      {"02:03.25", 123.25},
      {"00:00:05.000 position:50%", 5},
      {"00:01,000", 1},
      {" 00:01", 1},
      {"1::30", 90},
      {"5.0", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"", std::nullopt},
      {"00:0x", std::nullopt},
      {"00:\t5", std::nullopt},
      {"nan:00", std::nullopt},
      {"00:inf", std::nullopt},
      {"-1:00", std::nullopt},
      {"00:-0.5", std::nullopt},
      {"1e400:00", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TranscriptFile::seconds(c.text), c.seconds);
  }
}

// The outcome of one load: on success the message is empty, after a RunError the sentences are.
struct Loaded {
  std::vector<Sentence> sentences;
  std::string message;
};

// Only RunError is caught. A std::system_error passes through and fails the test that called this.
Loaded tryLoad(const fs::path &path) {
  try {
    return {TranscriptFile::load(path), ""};
  } catch (const RunError &error) {
    return {{}, error.what()};
  }
}

TEST(TranscriptFileTests, LoadsTimedLinesFromSRTWebVTTAndJSON) {
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nHello\nthere\n\n"
                          "2\n00:00:03,000 --> 00:00:04,000\n<v Roger>Bye</v>\n";
  const std::string vtt =
      "WEBVTT\n\nNOTE a remark\nover two lines\n\nSTYLE\n::cue { color: red }\n\n"
      "intro\n00:00:01.000 --> 00:00:02.500 position:50% align:start\nHello "
      "there\n\n00:03.000 --> 00:04.000\n<v Roger>Bye</v>\n";
  // Both texts above describe these two sentences. The lines of a cue are joined with a space, and
  // a voice tag stays in the text as it was written.
  const std::vector<Sentence> two = {{0, "Hello there", 1, 2.5}, {1, "<v Roger>Bye</v>", 3, 4}};
  // Malformed JSON and JSON of the wrong shape share this one message.
  const std::string jsonMessage = "transcript JSON must be an array of {start, end, text} in "
                                  "seconds, or the document `velkor sayla --json` writes";
  struct Case {
    const char *name;
    std::string file;
    std::string content;
    std::vector<Sentence> sentences;
    std::string message;
  };
  // The same transcript with each line end turned into a carriage return and line feed must load
  // to the same sentences.
  std::string crlf;
  for (char c : srt)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A cue without readable times or without text is skipped and takes no id, so C gets id 1. An
  // end before its start is raised to the start: 5 to 4 becomes 5 to 5. Only a truly empty line
  // ends a cue; a line of one space is joined like any other, which gives the three spaces after
  // A. In JSON a wrong type or a missing key refuses the whole file, while a negative or huge time
  // drops just that line. If nothing is left, the load fails with the file's name.
  const Case cases[] = {
      {"SRT", "talk.srt", srt, two, ""},
      {"SRT with Windows line ends", "talk.srt", crlf, two, ""},
      {"upper-case extension", "talk.SRT", srt, two, ""},
      {"WebVTT with header, notes, style, ids and settings", "talk.vtt", vtt, two, ""},
      {"minutes and seconds only",
       "short.srt",
       "00:01,000 --> 00:02,000\nHi\n",
       {{0, "Hi", 1, 2}},
       ""},
      {"bare seconds",
       "bare.srt",
       "1\n1.0 --> 2.0\nHi\n\n2\n3.0 --> 4.0\nBye\n",
       {},
       "no timed lines in bare.srt"},
      {"end before start", "back.srt", "00:05,000 --> 00:04,000\nBack\n", {{0, "Back", 5, 5}}, ""},
      {"ids count the kept cues",
       "ids.srt",
       "1\n00:01,000 --> 00:02,000\nA\n\n2\n1.0 --> 2.0\nskipped\n\n3\n00:03,000 --> "
       "00:04,000\n \t\n\n4\n00:05,000 --> 00:06,000\nC\n",
       {{0, "A", 1, 2}, {1, "C", 5, 6}},
       ""},
      {"a line of spaces does not end a cue",
       "spaces.srt",
       "00:01,000 --> 00:02,000\nA\n \n00:03,000 --> 00:04,000\nB\n",
       {{0, "A   00:03,000 --> 00:04,000 B", 1, 2}},
       ""},
      {"three times on a line",
       "three.srt",
       "00:01 --> 00:02 --> 00:03\nA\n",
       {},
       "no timed lines in three.srt"},
      {"times no writer can count",
       "odd.srt",
       "nan:00 --> 00:01\nA\n\n-1:00 --> 00:01\nB\n\n00:01 --> 00:1e300\nC\n\n00:02 --> "
       "00:03\nD\n",
       {{0, "D", 2, 3}},
       ""},
      {"text file", "talk.TXT", srt, {}, "transcript must be .srt, .vtt, or .json, not .TXT"},
      {"no extension", "talk", srt, {}, "transcript must be .srt, .vtt, or .json, not ."},
      {"JSON array of lines",
       "lines.json",
       R"([{"start": 1, "end": 2.5, "text": "Hello there", "speaker": "A"},
           {"start": 3, "end": 2, "text": "Bye"}])",
       {{0, "Hello there", 1, 2.5}, {1, "Bye", 3, 3}},
       ""},
      {"the document sayla writes",
       "talk.JSON",
       R"({"text": "Hello there", "sentences": [{"start": 1, "end": 2.5, "text": "Hello there"}],
           "words": [{"start": 1, "end": 1.5, "text": "Hello"}]})",
       {{0, "Hello there", 1, 2.5}},
       ""},
      {"a batch of documents",
       "batch.json",
       R"([{"sentences": [{"start": 1, "end": 2, "text": "A"}]}])",
       {},
       jsonMessage},
      {"a Boolean time",
       "bool.json",
       R"([{"start": true, "end": 2, "text": "A"}])",
       {},
       jsonMessage},
      {"a missing text", "short.json", R"([{"start": 1, "end": 2}])", {}, jsonMessage},
      {"malformed JSON", "bad.json", R"([{"start": 1,)", {}, jsonMessage},
      {"an empty array", "empty.json", "[]", {}, "no timed lines in empty.json"},
      {"lines no writer can count",
       "odd.json",
       R"([{"start": -1, "end": 2, "text": "A"}, {"start": 1e300, "end": 1e300, "text": "B"},
           {"start": 1, "end": 1e19, "text": "C"}, {"start": 4, "end": 5, "text": "D"}])",
       {{0, "D", 4, 5}},
       ""},
      {"only lines no writer can count",
       "odd.json",
       R"([{"start": -1, "end": 2, "text": "A"}])",
       {},
       "no timed lines in odd.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // File names repeat between cases, so each case gets a folder of its own, which must outlive
    // the load.
    Folder folder;
    const Loaded loaded = tryLoad(folder.write(c.file, c.content));
    EXPECT_EQ(loaded.message, c.message);
    EXPECT_EQ(loaded.sentences, c.sentences);
  }
}

TEST(TranscriptFileTests, PassesOnTheSystemsReadError) {
  Folder folder;
  struct Case {
    const char *name;
    fs::path path;
    std::errc error;
  };
  // The folder's name ends in .srt so that it gets past the check of the extension and the read
  // itself fails.
  fs::create_directory(folder.path() / "folder.srt");
  // In UTF-8 the byte E9 opens a three-byte sequence, but a line feed follows it, so the text is
  // ill-formed.
  const Case cases[] = {
      {"missing file", folder.path() / "missing.srt", std::errc::no_such_file_or_directory},
      {"not UTF-8", folder.write("latin.srt", "00:01 --> 00:02\ncaf\xE9\n"),
       std::errc::illegal_byte_sequence},
      {"a folder", folder.path() / "folder.srt", std::errc::is_a_directory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TranscriptFile::load(c.path);
      // Reached only if nothing was thrown; without it a load that succeeds would pass unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const std::system_error &error) {
      // Error codes are equal only if their categories match as well, so the error must carry the
      // generic category, not just the same number.
      EXPECT_EQ(error.code(), std::make_error_code(c.error));
      EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos);
    }
  }
}

TEST(TranscriptFileTests, ReadsWordTimesOnlyFromAJSONDocument) {
  struct Case {
    const char *name;
    std::string file;
    std::string content;
    std::optional<std::vector<TimedWord>> words;
  };
  // Words after the first kept one gain a leading space, so the texts can be strung together. The
  // space depends on what is kept: with "Gone" left out, "Hi" comes first and has none. An end of
  // 0.45 before the start 0.5 is raised to 0.5. No usable word gives nullopt, never an empty list,
  // and so does a file of the wrong shape or kind: word times are optional, so nothing is thrown.
  const Case cases[] = {
      {"a document with words", "talk.json",
       R"({"sentences": [], "words": [{"start": 0, "end": 0.4, "text": "Hello"},
                                      {"start": 0.5, "end": 0.45, "text": "world"}]})",
       std::vector<TimedWord>{{"Hello", 0, 0.4}, {" world", 0.5, 0.5}}},
      {"upper-case extension", "talk.JSON", R"({"words": [{"start": 0, "end": 1, "text": "Hi"}]})",
       std::vector<TimedWord>{{"Hi", 0, 1}}},
      {"a word no writer can count is left out", "talk.json",
       R"({"words": [{"start": -2, "end": 1, "text": "Gone"}, {"start": 1, "end": 2, "text": "Hi"},
                     {"start": 2, "end": 1e300, "text": "gone"}, {"start": 3, "end": 4, "text": "there"}]})",
       std::vector<TimedWord>{{"Hi", 1, 2}, {" there", 3, 4}}},
      {"only words no writer can count", "talk.json",
       R"({"words": [{"start": -2, "end": 1, "text": "Gone"}]})", std::nullopt},
      {"an empty words array", "talk.json", R"({"words": []})", std::nullopt},
      {"an array of lines", "talk.json", R"([{"start": 0, "end": 1, "text": "Hi"}])", std::nullopt},
      {"a word with a string time", "talk.json",
       R"({"words": [{"start": "0", "end": 1, "text": "Hi"}]})", std::nullopt},
      {"malformed JSON", "talk.json", R"({"words": [)", std::nullopt},
      {"an SRT file", "talk.srt", "00:01 --> 00:02\nHi\n", std::nullopt},
      {"not UTF-8", "talk.json", "{\"words\": [{\"start\": 0, \"end\": 1, \"text\": \"\xE9\"}]}",
       std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    EXPECT_EQ(TranscriptFile::words(folder.write(c.file, c.content)), c.words);
  }
  // A missing file gives nullopt as well, where load throws the system's error.
  EXPECT_EQ(TranscriptFile::words("/nonexistent/talk.json"), std::nullopt);
}

TEST(TranscriptFileTests, LoadsWhatItWrote) {
  const std::vector<Caption> captions = {{0.25, 1.5, "First line"},
                                         {2, 4.0004, "Two\nlines"},
                                         {3725.125, 3726, "Late, \u00E9t\u00E9"}};
  // Two things change on the way through a file: 4.0004 is written as 4.000 and comes back as 4,
  // and the line break in the second caption becomes a space. The other times are whole
  // milliseconds and return exactly.
  const std::vector<Sentence> expected = {{0, "First line", 0.25, 1.5},
                                          {1, "Two lines", 2, 4},
                                          {2, "Late, \u00E9t\u00E9", 3725.125, 3726}};
  Folder folder;
  EXPECT_EQ(TranscriptFile::load(folder.write("a.srt", TranscriptFile::srt(captions))), expected);
  EXPECT_EQ(TranscriptFile::load(folder.write("a.vtt", TranscriptFile::vtt(captions))), expected);
}

TEST(TranscriptFileTests, TakesAPathAsAnAbsoluteFile) {
  // A relative path is resolved against the current folder; an absolute one comes back as it is.
  EXPECT_EQ(TranscriptFile::url("talk.srt"), fs::current_path() / "talk.srt");
  EXPECT_EQ(TranscriptFile::url("/data/talk.srt"), fs::path("/data/talk.srt"));
}

// Standard input from a pseudo-terminal for the length of a scope.
class StdinFromTerminal {
public:
  StdinFromTerminal() {
    // If this fails, descriptor 0 hasn't been touched yet, and the destructor doesn't run for an
    // object whose constructor threw.
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    // The old standard input has to be duplicated first, because dup2 closes whatever descriptor 0
    // held.
    saved_ = dup(0);
    dup2(slave_, 0);
  }
  ~StdinFromTerminal() {
    // Standard input is put back before the terminal is closed. The master end stays open until
    // then, since closing it would hang up the terminal.
    dup2(saved_, 0);
    close(saved_);
    close(slave_);
    close(master_);
  }

private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

TEST(TranscriptFileTests, WritesPipedStdinToAPrivateTemporaryFile) {
  struct Case {
    const char *name;
    std::string input;
    const char *extension;
    std::string content;
  };
  const std::string json = R"([{"start": 1, "end": 2, "text": "Piped"}])";
  // Blanks around the input are trimmed, so the expected content lacks the final line end. An
  // array or an object is stored as .json and the timed text as .srt, even with a WEBVTT header:
  // the header block holds no times, so the load at the end of the loop skips it.
  const Case cases[] = {
      {"a JSON array", "\n  " + json + "\n", "json", json},
      {"a JSON document", R"({"sentences": [{"start": 1, "end": 2, "text": "Piped"}]})", "json",
       R"({"sentences": [{"start": 1, "end": 2, "text": "Piped"}]})"},
      {"SRT", "1\n00:00:01,000 --> 00:00:02,000\nPiped\n", "srt",
       "1\n00:00:01,000 --> 00:00:02,000\nPiped"},
      {"WebVTT lands as SRT", "WEBVTT\n\n00:01.000 --> 00:02.000\nPiped\n", "srt",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nPiped"},
  };
  // The name carries a random UUID in upper case: the 4 opening the third group is its version,
  // and 8, 9, A or B opening the fourth its variant.
  const std::regex name("velkor-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                        "[0-9A-F]{12}\\.(json|srt)");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    // Pointing TMPDIR at the folder makes the written file land there, to be removed with it.
    test::ScopedEnvironment tmpdir("TMPDIR", folder.path().string());
    fs::path file;
    {
      test::StdinFrom stdin(c.input);
      file = TranscriptFile::url("-");
    }
    EXPECT_EQ(file.parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    EXPECT_EQ(file.extension().string(), std::string(".") + c.extension);
    struct stat status {};
    // Fatal on failure, because the mode below means nothing unless stat filled in the status.
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The mask strips the file type and leaves the permission bits, which must let the owner alone
    // read and write.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(fileText(file), c.content);
    EXPECT_EQ(TranscriptFile::load(file), (std::vector<Sentence>{{0, "Piped", 1, 2}}));
  }
}

TEST(TranscriptFileTests, WritesIntoTheSystemTemporaryFolderWithoutTMPDIR) {
  test::ScopedEnvironment tmpdir("TMPDIR", std::nullopt);
  fs::path file;
  {
    test::StdinFrom stdin("00:01 --> 00:02\nHi\n");
    file = TranscriptFile::url("-");
  }
  EXPECT_EQ(file.parent_path(), fs::path("/tmp"));
  // remove returns true only if the file was there, so this line both proves that it was written
  // and clears it from the shared folder, which no Folder does here.
  EXPECT_TRUE(fs::remove(file));
}

TEST(TranscriptFileTests, RefusesStdinWithoutATranscript) {
  const std::string message = "--transcript - needs a transcript on stdin.";
  // Blank input counts as no input, and both give the same message as a terminal.
  for (const std::string input : {"", " \n\t\n"}) {
    SCOPED_TRACE(input);
    test::StdinFrom stdin(input);
    try {
      TranscriptFile::url("-");
      ADD_FAILURE() << "accepted";
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // Nobody types on this terminal, so the call must refuse it before reading; a read would wait
  // forever.
  StdinFromTerminal terminal;
  try {
    TranscriptFile::url("-");
    ADD_FAILURE() << "accepted a terminal";
  } catch (const RunError &error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(TranscriptFileTests, PassesOnTheSystemsWriteError) {
  Folder folder;
  // The folder named here is never created, so making the file fails with "no such file or
  // directory".
  test::ScopedEnvironment tmpdir("TMPDIR", (folder.path() / "missing").string());
  // The input isn't blank, so the call gets past the check for a missing transcript and as far as
  // writing.
  test::StdinFrom stdin("[]");
  try {
    TranscriptFile::url("-");
    ADD_FAILURE() << "wrote";
  } catch (const std::system_error &error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

} // namespace
} // namespace vkl
