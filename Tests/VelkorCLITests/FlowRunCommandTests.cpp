// `velkor flow run` as a process: refusals before any step, one run per binding with headers,
// the skipped-files line, the reports as text and JSON, the exit status, the models fetched
// from a local hub before the first step, and the templates run end to end on the tiny models.
// `show` itself runs in this process.

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "BlottiModels/BlottiModels.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "LabelModels/LabelModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SonvelModels/SonvelModels.hpp"
#include "SpeechModels/SpeechModels.hpp"
#include "TagoraModels/TagoraModels.hpp"

#include "AudioIO/AudioIO.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorClipping/CaptionFont.hpp"
#include "VelkorFlows/FlowReport.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/FlowRunCommand.hpp"
#include "VelkorFlows/Placeholders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace vkl {
namespace {

using test::ProcessResult;
using test::readAll;
namespace fs = std::filesystem;
using Environment = std::map<std::string, std::optional<std::string>>;

// Colour decided by the flags alone, on a dark theme.
const Environment kPlainEnvironment = {{"NO_COLOR", std::nullopt},
                                       {"COLUMNS", std::nullopt},
                                       {"VELKOR_THEME", std::string("dark")},
                                       {"COLORFGB", std::nullopt}};

// How to start the program: which of stdout and stderr are terminals (120 columns, raw), what
// stdin holds (/dev/null when none), the folder it starts in.
struct Launch {
  // Left empty, the program starts in the test's own current folder.
  std::string folder;
  bool outTerminal = false;
  bool errTerminal = false;
  // No value and an empty string take different ways: without a value stdin is /dev/null, while an
  // empty string gives a pipe that is closed with nothing written. The program reads end of input
  // in both cases.
  std::optional<std::string> input;
  // Changes to the inherited environment, not the whole of it. A name with a value replaces the
  // inherited one, a name with nullopt is removed, and a name that is not listed passes through as
  // it is.
  Environment environment = kPlainEnvironment;
  // Used both as the file to start and as the program's first argument.
  std::string program = test::velkorPath();
};

// One end for the child (`child`) and one for us (`ours`): a pipe or a raw pseudo-terminal.
struct Channel {
  // There is no destructor to close the two descriptors. launch closes child right after the spawn
  // and ours once the output has been read.
  int ours = -1;
  int child = -1;
  explicit Channel(bool terminal) {
    if (terminal) {
      // The controlling side becomes ours and the terminal side becomes child, so the program sees
      // a real terminal on its descriptor.
      if (openpty(&ours, &child, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
      // Without raw mode the terminal would turn each newline into a carriage return and a
      // newline, and the expected texts, written with plain newlines, would not match.
      termios raw{};
      tcgetattr(child, &raw);
      cfmakeraw(&raw);
      tcsetattr(child, TCSANOW, &raw);
      // A new pseudo-terminal has no useful size. A set width keeps wrapped notes the same on
      // every machine, and 120 columns leave room for the 90 characters of kNothingShown on one
      // line, even indented by two.
      winsize size{};
      size.ws_col = 120;
      size.ws_row = 24;
      ioctl(child, TIOCSWINSZ, &size);
    } else {
      // The channel carries output only, so our end is the reading one, ends[0], and the program
      // gets the writing one, ends[1].
      int ends[2];
      if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
      ours = ends[0];
      child = ends[1];
    }
  }
};

// Keeps the other defaults of Launch, so a test names the folder and then sets just the fields in
// which it differs.
Launch at(std::string folder) {
  Launch how;
  how.folder = std::move(folder);
  return how;
}

// Starts the program with the given streams and waits for it to end. One thread feeds stdin,
// another drains stderr, and the calling thread drains stdout, so no full pipe can hold up the
// others. It throws when a channel or the process cannot be made; an exit status other than 0 is
// returned for the test to judge.
ProcessResult launch(const std::vector<std::string> &arguments, const Launch &how) {
  std::vector<std::string> env;
  // Inherited entries whose name is in how.environment are dropped here, and the next loop adds
  // back those with a value. With NO_COLOR set to nullopt, an inherited "NO_COLOR=1" is dropped
  // and not added again. Adding without dropping would leave two entries of one name.
  for (char **entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!how.environment.count(text.substr(0, text.find('='))))
      env.push_back(text);
  }
  for (const auto &[name, value] : how.environment)
    if (value)
      env.push_back(name + "=" + *value);
  // These arrays point into the strings of env and args, so both vectors must be complete before
  // the pointers are taken and must stay unchanged until the spawn. Each array ends in a null
  // pointer, as posix_spawn requires.
  std::vector<char *> envp, argv;
  for (auto &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {how.program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  for (auto &text : args)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  // Each stream gets its own channel, so a test can have stdout at a terminal while stderr is a
  // pipe, or the other way round.
  Channel out(how.outTerminal), err(how.errTerminal);
  int in[2];
  if (pipe(in) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they are added: first the standard streams are
  // put in place, then the originals are closed.
  if (how.input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.child, 1);
  posix_spawn_file_actions_adddup2(&actions, err.child, 2);
  // The child keeps only its copies on 0, 1 and 2. Were in[1] left open in it, the child would
  // itself hold a writing end of its stdin and would never see end of input.
  for (int fd : {out.ours, out.child, err.ours, err.child, in[0], in[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  if (!how.folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so 0 is the one value that
  // means success.
  const int spawned =
      posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends have to go before the reading starts. While this process still
  // held a writing end, the pipe would not report end of output even after the program had ended.
  close(out.child);
  close(err.child);
  close(in[0]);
  if (spawned != 0)
    throw std::runtime_error("could not start the program");
  // Writing happens on its own thread because a long input can fill the pipe while the program is
  // itself waiting for someone to read its output. A write may take only part of the text, so done
  // moves on by the number of bytes taken.
  std::thread feeder([&] {
    if (how.input)
      for (std::size_t done = 0; done < how.input->size();) {
        const ssize_t n = ::write(in[1], how.input->data() + done, how.input->size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
    // Closing the writing end is what tells the program that its input is over. It is done without
    // an input too, where the pipe is not used.
    close(in[1]);
  });
  ProcessResult result;
  // A terminal's reading ends with EIO once the program has closed it.
  std::thread errReader([&] { result.err = readAll(err.ours); });
  // Read at the same time as stderr. Reading one stream to its end before the other could leave
  // the program stuck on a full pipe that nobody empties.
  result.out = readAll(out.ours);
  int status = 0;
  waitpid(pid, &status, 0);
  // result.err is written by this thread, so it may be used only after the join. The descriptors
  // are closed after that, when nobody reads them any more.
  errReader.join();
  feeder.join();
  close(out.ours);
  close(err.ours);
  // A program ended by a signal has no exit code and gets -1, which cannot be mistaken for the 0,
  // 1 or 64 that the tests expect.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The elapsed times of summary notes, which differ from run to run, as "T".
std::string timeless(const std::string &text) {
  // Takes digits, dots, spaces and the letters h, m and s up to a final s that a full stop or
  // comma follows. "Ran 1 step in 2.4s." becomes "Ran 1 step in T.", with $1 putting the
  // punctuation back.
  static const std::regex elapsed(" in [0-9][0-9.hms ]*s([.,])");
  return std::regex_replace(text, elapsed, " in T$1");
}

// A fresh folder for one test, holding the flow files and inputs, removed at the end.
class Scratch {
public:
  Scratch() {
    std::string pattern = fs::temp_directory_path().string() + "/flow-run-XXXXXX";
    // mkdtemp fills in the name, and canonical then resolves symbolic links on the way to it, so
    // the paths the tests build are the real ones.
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  // A copy of a Scratch would remove the same folder when it went out of scope, so hand it on by
  // reference.
  ~Scratch() { fs::remove_all(folder_); }
  std::string path() const { return folder_.string(); }
  std::string operator/(const std::string &name) const { return (folder_ / name).string(); }
  // Makes the parent folders too, so a name such as "in/b.wav" needs no setup of its own. Without
  // a text the file exists but is empty, which is enough where only its name or its presence
  // counts.
  std::string write(const std::string &name, const std::string &text = "") const {
    fs::create_directories((folder_ / name).parent_path());
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return *this / name;
  }

private:
  fs::path folder_;
};

// The flows of one input step reach the end without showing or saving anything, so their output is
// just headers, notes and the summary. The title here is the one that comes back in the JSON
// report.
const char *const kAudioFlow = "flow: 1\ntitle: Sound\nsteps:\n  - type: audio\n";
const char *const kPhotosFlow = "flow: 1\nsteps:\n  - type: photos\n";
const char *const kTextFlow = "flow: 1\nsteps:\n  - type: text\n";
// Its only step is no input step, so the flow refuses files on the command line and otherwise runs
// once.
const char *const kNoInputFlow = "flow: 1\nsteps:\n  - type: template\n";

// A std::string and not a character pointer, because the tests join it to literals with a plus
// sign.
const std::string kNothingShown =
    "The flow has no view, table, or folder step, so it ran without showing or saving anything.";

// ---- refusals ----

TEST(FlowRunCommand, RefusesBeforeAnyStepRuns) {
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  scratch.write("text.flow", kTextFlow);
  scratch.write("none.flow", kNoInputFlow);
  scratch.write("broken.flow", "flow: 1\nsteps:\n  - type: blotti\n  - type: nope\n");
  scratch.write("in/notes.txt");
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    // The whole of stderr, compared exactly. An empty string stands for the one case where only
    // the beginning of the message is checked.
    std::string error;
    int status;
  };
  // x.wav is never written, yet the --set cases report the setting and not the missing file. The
  // options stand before the flow's name in one case and between it and the file in another, so
  // both orders have to be understood.
  const Case cases[] = {
      {"a flow with problems",
       {"broken.flow"},
       "Error: broken.flow cannot run here:\n  blotti: no step before it gives its text. Add a "
       "step that does, or name one in `uses`.\n  nope: velkor has no nope step.\n",
       1},
      {"no flow of that name", {"nowhere"}, "", 1},
      {"a malformed --set",
       {"audio.flow", "x.wav", "--set", "count=3"},
       "Error: --set takes step.setting=value, as snippa.count=3, not count=3.\n",
       1},
      {"--set of a step the flow lacks",
       {"--set", "x.y=1", "audio.flow", "x.wav"},
       "Error: --set x.y=1 names step x, and the flow has no step x. Its steps are audio.\n",
       1},
      {"an unknown key",
       {"audio.flow", "--set", "audio.files=1", "x.wav"},
       "Error: --set audio.files=1: the audio step has no setting files. Its settings are "
       "file.\n",
       1},
      {"inputs without an input step",
       {"none.flow", "a.wav"},
       "Error: this flow has no input step, so it takes no files.\n",
       1},
      {"an audio flow without inputs",
       {"audio.flow"},
       "Error: this flow starts with an audio step. Pass a file or a folder after the flow's "
       "name.\n",
       1},
      {"a text flow with nothing on stdin",
       {"text.flow"},
       "Error: this flow starts with a text step. Pass text on stdin, or a file after the flow's "
       "name.\n",
       1},
      {"a folder without a matching file",
       {"audio.flow", "in"},
       "Error: no audio or video files in in.\n",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"flow", "run"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = launch(arguments, at(scratch.path()));
    // A refusal leaves stdout empty, so a script that reads the output gets no header and no half
    // report.
    EXPECT_EQ(result.out, "");
    if (!c.error.empty())
      EXPECT_EQ(result.err, c.error);
    else
      EXPECT_EQ(result.err.rfind("Error: no flow file or template named nowhere.", 0), 0u)
          << result.err;
    // Nothing ran: no step reported a failure.
    EXPECT_EQ(result.err.find(" failed: "), std::string::npos);
    EXPECT_EQ(result.status, c.status);
  }
}

// A command line that cannot be read ends with 64, the usual number for a usage error, while the
// refusals above end with 1. The lines cover a missing flow name, options without their value, and
// unknown options. The wording is left open.
TEST(FlowRunCommand, UsageErrorsExitWith64) {
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  const std::vector<std::vector<std::string>> lines = {
      {"flow", "run"},
      {"flow", "run", "audio.flow", "--set"},
      {"flow", "run", "audio.flow", "--output-dir"},
      {"flow", "run", "audio.flow", "a.wav", "--bogus"},
      {"flow", "run", "audio.flow", "a.wav", "-f"},
  };
  for (const auto &line : lines) {
    SCOPED_TRACE(line.back());
    const ProcessResult result = launch(line, at(scratch.path()));
    EXPECT_EQ(result.status, 64) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// ---- runs and their reports ----

TEST(FlowRunCommand, RunsOncePerFileWithHeadersAndIndentedReports) {
  // The files are written in the order b, a, c, and the headers come back as a, b, c: a folder's
  // files run sorted by path, not in the order they were made.
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  for (const char *name : {"in/b.wav", "in/a.m4a", "in/c.mp3"})
    scratch.write(name);

  const ProcessResult piped = launch({"flow", "run", "audio.flow", "in"}, at(scratch.path()));
  // Through a pipe only the headers remain, one per run with a blank line between them. The notes
  // are for a terminal.
  EXPECT_EQ(piped.out, "in/a.m4a  1/3\n\nin/b.wav  2/3\n\nin/c.mp3  3/3\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);

  Launch terminal = at(scratch.path());
  terminal.outTerminal = true;
  const ProcessResult plain = launch({"flow", "run", "audio.flow", "in", "--no-color"}, terminal);
  // With several runs, each report follows its header after a blank line and is indented by two
  // spaces. The elapsed time goes through timeless, since it differs from run to run.
  const std::string report = "\n  " + kNothingShown + "\n  Ran 1 step in T.\n";
  EXPECT_EQ(timeless(plain.out), "in/a.m4a  1/3\n" + report + "\nin/b.wav  2/3\n" + report +
                                     "\nin/c.mp3  3/3\n" + report);
  EXPECT_EQ(plain.status, 0);

  // The path in bold, the counter in the dim colour of the theme.
  const ProcessResult coloured = launch({"flow", "run", "audio.flow", "in"}, terminal);
  // Builds the expected escape sequences in the test, whatever the test's own output can display.
  const Palette dark{true, Theme::dark};
  // Only the first line, up to its newline, is compared: the header of the first run.
  EXPECT_EQ(coloured.out.substr(0, coloured.out.find('\n')),
            dark.bold("in/a.m4a") + "  " + dark.paint(Color::hex("#9AA5A1"), "1/3"));
  Launch light = terminal;
  light.environment["VELKOR_THEME"] = "light";
  const ProcessResult onLight = launch({"flow", "run", "audio.flow", "in"}, light);
  // paint is handed the colour itself, so the dark palette can also build the counter expected on
  // a light theme.
  EXPECT_NE(onLight.out.find(dark.paint(Color::hex("#57606A"), "2/3")), std::string::npos)
      << onLight.out;

  // stdout is a terminal here, and the output must still be pure JSON, since a header or note in
  // it would make the parse throw. Three runs give an array of reports, where a single run gives
  // one object.
  const ProcessResult json = launch({"flow", "run", "audio.flow", "in", "--json"}, terminal);
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json reports = nlohmann::json::parse(json.out);
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 3u);
  // Inputs are reported as the folder was typed, "in/a.m4a", and not as absolute paths.
  const char *const order[] = {"in/a.m4a", "in/b.wav", "in/c.mp3"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(reports[i]["flow"], "audio.flow");
    EXPECT_EQ(reports[i]["title"], "Sound");
    EXPECT_EQ(reports[i]["inputs"], nlohmann::json::array({order[i]}));
    ASSERT_EQ(reports[i]["steps"].size(), 1u);
    EXPECT_EQ(reports[i]["steps"][0]["status"], "done");
  }
}

// Two files given to a photos step make one run, where the audio step would make two. With a
// single run there is no header, no counter and no indentation, and the JSON is an object instead
// of an array.
TEST(FlowRunCommand, AListTakingStepGetsEveryFileInOneRun) {
  Scratch scratch;
  scratch.write("photos.flow", kPhotosFlow);
  scratch.write("a.jpg");
  scratch.write("b.png");
  const ProcessResult piped =
      launch({"flow", "run", "photos.flow", "a.jpg", "b.png"}, at(scratch.path()));
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);

  Launch terminal = at(scratch.path());
  terminal.outTerminal = true;
  const ProcessResult shown =
      launch({"flow", "run", "photos.flow", "a.jpg", "b.png", "--no-color"}, terminal);
  // No leading blank line and no indent, unlike the reports that stand under a header.
  EXPECT_EQ(timeless(shown.out), kNothingShown + "\nRan 1 step in T.\n");

  const ProcessResult json =
      launch({"flow", "run", "photos.flow", "a.jpg", "b.png", "--json"}, at(scratch.path()));
  const nlohmann::json report = nlohmann::json::parse(json.out);
  ASSERT_TRUE(report.is_object()) << json.out;
  // Both files are listed in the one report, in the order of the command line.
  EXPECT_EQ(report["inputs"], nlohmann::json::array({"a.jpg", "b.png"}));
  EXPECT_EQ(report["steps"][0]["status"], "done");
}

TEST(FlowRunCommand, NamesTheSkippedFilesUnlessQuiet) {
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  // Each folder holds at least one wav file, since a folder without a match would be refused. The
  // counts of other files, six, five and one, lie on both sides of the longest list of names and
  // cover the singular.
  for (const char *name :
       {"six/a.wav", "six/b.wav", "six/1.txt", "six/2.txt", "six/3.jpg", "six/4.txt", "six/5.pdf",
        "six/6.txt", "five/a.wav", "five/1.txt", "five/2.txt", "five/3.txt", "five/4.txt",
        "five/5.txt", "one/a.wav", "one/x.txt", "one/.hidden"})
    scratch.write(name);
  struct Case {
    const char *folder;
    std::string line;
  };
  // At most five names are listed, in name order. Six skipped files give five names and "and
  // more", and five give all their names. The hidden file in the last folder is neither counted
  // nor named, so the line says 1 file and not 2.
  const Case cases[] = {
      {"six", "Skipped 6 files the audio step does not take: 1.txt, 2.txt, 3.jpg, 4.txt, 5.pdf, "
              "and more.\n"},
      {"five", "Skipped 5 files the audio step does not take: 1.txt, 2.txt, 3.txt, 4.txt, "
               "5.txt.\n"},
      {"one", "Skipped 1 file the audio step does not take: x.txt.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    const ProcessResult result =
        launch({"flow", "run", "audio.flow", c.folder}, at(scratch.path()));
    // The line goes to stderr through a pipe as well, and skipping files does not change the exit
    // status.
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.status, 0);
  }

  // Quiet: result lines stay; the skipped line, the notes and the progress line go.
  Launch terminal = at(scratch.path());
  terminal.outTerminal = true;
  terminal.errTerminal = true;
  const ProcessResult quiet =
      launch({"flow", "run", "audio.flow", "six", "--quiet", "--no-color"}, terminal);
  // Folder six holds two wav files, so two headers are left as the result lines.
  EXPECT_EQ(quiet.out, "six/a.wav  1/2\n\nsix/b.wav  2/2\n");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.status, 0);
  // The same launch without --quiet shows that what was missing above is there by default. It
  // searches for the texts instead of comparing the whole, as a terminal on stderr can carry
  // progress as well.
  const ProcessResult loud = launch({"flow", "run", "audio.flow", "six", "--no-color"}, terminal);
  EXPECT_NE(loud.err.find("Skipped 6 files"), std::string::npos) << loud.err;
  EXPECT_NE(loud.out.find("Ran 1 step in"), std::string::npos) << loud.out;
}

TEST(FlowRunCommand, FeedsTheInputStepFromStdinOrItsOwnSettings) {
  Scratch scratch;
  scratch.write("text.flow", kTextFlow);
  scratch.write("audio.flow", kAudioFlow);
  scratch.write("none.flow", kNoInputFlow);
  // An empty file is enough: the audio step ends as done on it, so these checks need no real
  // sound.
  scratch.write("talk.wav");

  Launch piped = at(scratch.path());
  // The white space around the words shows that a text counts as present as soon as something else
  // than white space is in it.
  piped.input = "  Hello there.\n";
  const ProcessResult text = launch({"flow", "run", "text.flow", "--json"}, piped);
  ASSERT_EQ(text.status, 0) << text.err;
  const nlohmann::json fromStdin = nlohmann::json::parse(text.out);
  ASSERT_TRUE(fromStdin.is_object());
  // Text from stdin is no file, so the list of inputs stays empty although the step was fed.
  EXPECT_EQ(fromStdin["inputs"], nlohmann::json::array());
  EXPECT_EQ(fromStdin["steps"][0]["status"], "done");

  // White space alone on stdin is no text.
  Launch blank = piped;
  blank.input = " \n\t\n";
  EXPECT_EQ(launch({"flow", "run", "text.flow"}, blank).err,
            "Error: this flow starts with a text step. Pass text on stdin, or a file after the "
            "flow's name.\n");

  // The step's file setting, given by --set, feeds it without an input: the step sees the
  // path (a missing one fails the step, not the command line).
  const ProcessResult set = launch(
      {"flow", "run", "audio.flow", "--set", "audio.file=talk.wav", "--json"}, at(scratch.path()));
  ASSERT_EQ(set.status, 0) << set.err;
  const nlohmann::json bySet = nlohmann::json::parse(set.out);
  EXPECT_EQ(bySet["inputs"], nlohmann::json::array());
  EXPECT_EQ(bySet["steps"][0]["status"], "done");
  const ProcessResult missing =
      launch({"flow", "run", "audio.flow", "--set", "audio.file=gone.wav"}, at(scratch.path()));
  // The line starts with the step's name, which marks a failure during the run. A refusal of the
  // command line would start with "Error:" and name no failed step.
  EXPECT_EQ(missing.err,
            "audio failed: no file at gone.wav.\nError: 1 step failed. The messages are above.\n");
  EXPECT_EQ(missing.status, 1);
  // The later of two values counts.
  const ProcessResult later = launch(
      {"flow", "run", "audio.flow", "--set", "audio.file=gone.wav", "--set", "audio.file=talk.wav"},
      at(scratch.path()));
  // gone.wav does not exist, so an empty stderr proves that the first value was never used.
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(later.status, 0);

  // A flow without an input step runs once on nothing.
  const ProcessResult none = launch({"flow", "run", "none.flow", "--json"}, at(scratch.path()));
  const nlohmann::json alone = nlohmann::json::parse(none.out);
  ASSERT_TRUE(alone.is_object()) << none.out;
  EXPECT_EQ(alone["inputs"], nlohmann::json::array());
  ASSERT_EQ(alone["steps"].size(), 1u);
  EXPECT_EQ(alone["steps"][0]["id"], "template");
  // Whether a bare template step succeeds is left open here. What is checked is the rule between
  // the two: a failed step gives status 1, and any other outcome gives 0.
  EXPECT_EQ(none.status, alone["steps"][0]["status"] == "failed" ? 1 : 0);
}

TEST(FlowRunCommand, FailedStepsAreNamedOnStderrAndEndWithStatus1) {
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  // Neither file exists. The first failure does not stop the second run, and the closing line
  // counts the failures of both runs together.
  const std::string failures = "audio failed: no file at a.wav.\n"
                               "audio failed: no file at b.mp3.\n"
                               "Error: 2 steps failed. The messages are above.\n";

  const ProcessResult piped =
      launch({"flow", "run", "audio.flow", "a.wav", "b.mp3"}, at(scratch.path()));
  // Headers are printed for failed runs too, so stdout still shows how far the command went.
  EXPECT_EQ(piped.out, "a.wav  1/2\n\nb.mp3  2/2\n");
  EXPECT_EQ(piped.err, failures);
  EXPECT_EQ(piped.status, 1);

  const ProcessResult json =
      launch({"flow", "run", "audio.flow", "a.wav", "b.mp3", "--json"}, at(scratch.path()));
  // Failures go to stderr under --json as well, which leaves stdout a report that can be parsed.
  // The same message is also the step's note there.
  EXPECT_EQ(json.err, failures);
  EXPECT_EQ(json.status, 1);
  const nlohmann::json reports = nlohmann::json::parse(json.out);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["steps"][0]["status"], "failed");
  EXPECT_EQ(reports[0]["steps"][0]["note"], "no file at a.wav.");
  EXPECT_EQ(reports[1]["steps"][0]["note"], "no file at b.mp3.");

  // A failed run has no "nothing shown" note, only its summary.
  Launch terminal = at(scratch.path());
  terminal.outTerminal = true;
  const ProcessResult shown =
      launch({"flow", "run", "audio.flow", "a.wav", "--no-color"}, terminal);
  // A failed step does not count as run, so the summary says 0. There is one run, and thus no
  // header above it.
  EXPECT_EQ(timeless(shown.out), "Ran 0 steps in T.\n");
  EXPECT_EQ(shown.err, "audio failed: no file at a.wav.\n"
                       "Error: 1 step failed. The messages are above.\n");
}

TEST(FlowRunCommand, TemporaryFoldersGoWithTheirRuns) {
  Scratch scratch;
  scratch.write("audio.flow", kAudioFlow);
  // Writing this file also makes the folder tmp. It is used twice: first as the one thing that may
  // be left there, then as a path on which no folder can be made.
  scratch.write("tmp/.keep");
  scratch.write("a.wav");
  scratch.write("b.wav");
  Launch how = at(scratch.path());
  // Set for the program only, so whatever it leaves behind shows up in a folder that the test can
  // list.
  how.environment["TMPDIR"] = scratch / "tmp";
  const ProcessResult result = launch({"flow", "run", "audio.flow", "a.wav", "b.wav"}, how);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> left;
  // Two runs have been through this folder. Only .keep may be left, so each run's own folder must
  // be gone by the time the program has ended.
  for (const auto &entry : fs::directory_iterator(scratch / "tmp"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".keep"});

  // A scratch folder that cannot be made ends the command before the run's header or report.
  how.environment["TMPDIR"] = scratch / "tmp/.keep";
  // The variable holds the last argument: the text form in the first pass and the JSON form in the
  // second. Both must leave stdout empty.
  for (const char *json : {"--no-color", "--json"}) {
    SCOPED_TRACE(json);
    const ProcessResult refused =
        launch({"flow", "run", "audio.flow", "a.wav", "b.wav", json}, how);
    EXPECT_EQ(refused.out, "");
    // Division binds tighter than plus, so Scratch first joins the path and the message is put in
    // front of it. rfind from position 0 asks whether stderr starts with that text, since the end
    // of the folder's name is not known.
    EXPECT_EQ(refused.err.rfind(
                  "Error: could not make the folder " + scratch / "tmp/.keep/velkor-flow-", 0),
              0u)
        << refused.err;
    EXPECT_EQ(refused.status, 1);
  }
}

// ---- the text report of one run ----

std::unique_ptr<flows::FlowRun> runOf(const flows::Flow &flow = {}) {
  // Nothing starts this run. The tests give it values to show and hand it to shownBy beside a
  // report made by hand, so the printing is checked without any step's work.
  return std::make_unique<flows::FlowRun>(flow, std::nullopt, flows::FlowOptions{},
                                          std::make_shared<flows::FlowModels>(),
                                          std::make_unique<Progress>(Palette{}, true));
}

flows::FlowReport::Step record(const char *id, flows::FlowReport::Status status,
                               std::optional<std::string> note = std::nullopt) {
  // Every record gets the type "text", whatever its id. A missing note and an empty one stay
  // distinct, since the failure messages are checked for both.
  return {id, "text", status, std::nullopt, std::move(note)};
}

struct Shown {
  std::string out;
  std::string err;
};

Shown shownBy(const flows::FlowRun &run, const flows::FlowReport &report, GlobalOptions global,
              bool terminal, std::string indent = "") {
  // This object is shared by the whole process. It is reset so that the blank lines of one call do
  // not depend on what an earlier call printed.
  Spacing::shared().reset();
  Output out(global);
  out.indent = std::move(indent);
  // stderr is a pipe in every call, so the terminal argument is about stdout alone, and that is
  // what the notes depend on.
  test::Redirect err(2, test::Redirect::To::pipe);
  test::Redirect stdoutTo(1, terminal ? test::Redirect::To::terminal : test::Redirect::To::pipe);
  // The 2.4 is the elapsed time in seconds, which the summaries print as "2.4s". A set value lets
  // these tests compare the text without timeless.
  flows::FlowRunCommand::show(run, report, 2.4, out);
  std::string printed = stdoutTo.finish();
  // A terminal in its raw mode passes newlines unchanged; only the wrapped notes differ.
  return {printed, err.finish()};
}

TEST(FlowRunShow, FailedStepsEndInOneFullStopOnStderr) {
  using Status = flows::FlowReport::Status;
  auto run = runOf();
  flows::FlowReport report;
  // One step for each ending: a note without a full stop gets one, a note that has one keeps it,
  // and a missing or empty note becomes "no message." The skipped step writes nothing to stderr.
  report.steps = {record("a", Status::failed, "could not read it"),
                  record("b", Status::failed, "no file at x."), record("c", Status::failed),
                  record("d", Status::failed, ""), record("e", Status::skipped)};
  const std::string expected = "a failed: could not read it.\n"
                               "b failed: no file at x.\n"
                               "c failed: no message.\n"
                               "d failed: no message.\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    // The braces fill the global options in order: the first turns on JSON, the second is quiet.
    // Under JSON show itself prints nothing to stdout, but the failures still reach stderr.
    const Shown shown = shownBy(*run, report, {json, false, true}, true);
    EXPECT_EQ(shown.err, expected);
    // Four steps failed and one was skipped, so none is counted as run and the skipped one is
    // named.
    EXPECT_EQ(shown.out, json ? "" : "Ran 0 steps in 2.4s, and skipped 1.\n");
  }
  // Quiet too, and never indented.
  EXPECT_EQ(shownBy(*run, report, {false, true, true}, true, "  ").err, expected);
  // A message carrying text from outside (a file name, a server's answer) reaches the terminal
  // without its control characters.
  report.steps = {record("f", Status::failed,
                         "no file at x\x1b]0;T\x07\xc2\x9b"
                         "2J")};
  // The escape, the bell and the two-byte control character U+009B each become one replacement
  // character. The printable rest, such as "]0;T" and "2J", stays as plain text that a terminal no
  // longer acts on.
  EXPECT_EQ(shownBy(*run, report, {false, false, true}, true).err,
            "f failed: no file at x\uFFFD]0;T\uFFFD\uFFFD2J.\n");
}

TEST(FlowRunShow, PrintsShownValuesThenTheOtherFilesThenTheNotes) {
  using Status = flows::FlowReport::Status;
  const std::string here = fs::current_path().string();
  auto run = runOf();
  // The first line is also one of the report's files below. It must be printed once, here, and not
  // again among the saved files. The second line only contains a path, so it has to pass through
  // as it stands.
  run->show("view", flows::Value::text("x"), {here + "/out/a.txt", "plain " + here + "/kept"});
  // The empty line in the middle belongs to the value and has to survive, beside the blank line
  // that separates the two shown values.
  run->show("view2", flows::Value::text("y"), {"second", "", "after a gap"});
  flows::FlowReport report;
  // Three steps are done and one is skipped. Only the first has a note to print: the skipped
  // step's note must not appear, and a done step without a note adds no line.
  report.steps = {record("a", Status::done, "2 items"), record("b", Status::done),
                  record("c", Status::skipped, "never shown"), record("d", Status::done)};
  // The last path starts with the current folder's name but does not lie in it: for /work it would
  // be /workx/not-below.txt. Comparing the beginnings alone, without the separator, would take it
  // for a file below the folder.
  report.files = {here + "/out/a.txt", here + "/out/b.txt", "/elsewhere/c.txt",
                  here + "x/not-below.txt"};
  // Paths read as under --json, absolute also below the current folder.
  const std::string lines = here + "/out/a.txt\n" + "plain " + here +
                            "/kept\n"
                            "\n"
                            "second\n"
                            "\n"
                            "after a gap\n"
                            "\n" +
                            here + "/out/b.txt\n" + "/elsewhere/c.txt\n" + here +
                            "x/not-below.txt\n";

  const Shown terminal = shownBy(*run, report, {false, false, true}, true);
  // A blank line parts the result from the notes. Of the four steps, a, b and d make the 3 that
  // ran.
  EXPECT_EQ(terminal.out, lines + "\na: 2 items\nRan 3 steps in 2.4s, and skipped 1.\n");
  EXPECT_EQ(terminal.err, "");

  // Notes only at a terminal and without --quiet; result lines always.
  EXPECT_EQ(shownBy(*run, report, {false, false, true}, false).out, lines);
  EXPECT_EQ(shownBy(*run, report, {false, true, true}, true).out, lines);
  EXPECT_EQ(shownBy(*run, report, {true, false, true}, true).out, "");

  // Several runs indent every line of the report.
  const Shown indented = shownBy(*run, report, {false, false, true}, true, "  ");
  // The second line of the value is indented as well as the first, and the next check finds the
  // same indent on the summary.
  EXPECT_EQ(indented.out.rfind("  " + here + "/out/a.txt\n  ", 0), 0u);
  EXPECT_NE(indented.out.find("\n  Ran 3 steps in 2.4s, and skipped 1.\n"), std::string::npos);
}

// Files saved without any shown value start on the first line, with no blank line before them. The
// one before the summary stays, because it separates result lines from notes.
TEST(FlowRunShow, SavedFilesAloneNeedNoGap) {
  auto run = runOf();
  flows::FlowReport report;
  report.steps = {record("a", flows::FlowReport::Status::done)};
  report.files = {"/x/one.txt"};
  EXPECT_EQ(shownBy(*run, report, {false, false, true}, true).out,
            "/x/one.txt\n\nRan 1 step in 2.4s.\n");
}

TEST(FlowRunShow, ARunThatShowsAndSavesNothingSaysSo) {
  auto run = runOf();
  flows::FlowReport report;
  report.steps = {record("a", flows::FlowReport::Status::done)};
  // kNothingShown has 90 characters, so at 80 columns it breaks at a space. Turning newlines back
  // into spaces undoes the wrap wherever it falls, and the last newline leaves the space at the
  // end of the expected text.
  std::string out = shownBy(*run, report, {false, false, true}, true).out;
  // The note wraps at the terminal's 80 columns.
  std::replace(out.begin(), out.end(), '\n', ' ');
  EXPECT_EQ(out, kNothingShown + " Ran 1 step in 2.4s. ");
}

// ---- models from the hub ----

// A hub serving the tiny speech and redaction models (and any other a test adds with `serve`), an
// empty cache, and the test build of the program run against them.
class FlowHub {
public:
  explicit FlowHub(const speechmodels::SpeechModelOptions &speech = {})
      : hub_((scratch_ / "hub").string()) {
    // The model files are written first and then handed to the hub, so each folder is complete
    // when it is served. The revisions must be the ones the program asks for, or it would not find
    // the models.
    speechmodels::writeSpeechModel(scratch_ / "speech", speech);
    testsupport::writeTinyBlotti(scratch_ / "blotti");
    hub_.addFolder(kSayla, "v0.4.0", (scratch_ / "speech").string());
    hub_.addFolder(kBlotti, "v0.4.0", (scratch_ / "blotti").string());
    // The speech step appears twice, the second time under an id of its own, with the redaction
    // step between. One download has to serve both steps, and the requests have to follow the
    // order of first use.
    std::ofstream(scratch_ / "redact.flow") << "flow: 1\n"
                                               "steps:\n"
                                               "  - type: audio\n"
                                               "  - type: sayla\n"
                                               "  - type: blotti\n"
                                               "  - id: again\n"
                                               "    type: sayla\n";
    // Both recordings are empty files. The download tests that use them look at requests, reports
    // and inputs, not at whether the steps manage to read them.
    std::ofstream(scratch_ / "a.wav");
    std::ofstream(scratch_ / "b.wav");
  }
  ProcessResult run(const std::vector<std::string> &arguments,
                    std::optional<std::string> input = std::nullopt) const {
    Launch how = at(scratch_.path().string());
    how.input = std::move(input);
    // Starts the program built in test-bin in place of the one that Launch names by default.
    how.program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
    // This replaces kPlainEnvironment as a whole, so COLUMNS and the theme variables are inherited
    // here. The cache lies in this object's folder: it starts empty and is kept between calls to
    // run, so a second call finds what the first one fetched.
    how.environment = {{"XDG_CACHE_HOME", (scratch_ / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub_.url()},
                       {"VKL_COREML_COMPUTE_UNITS", std::nullopt},
                       {"NO_COLOR", "1"}};
    // stderr is a terminal and stdout a pipe, so the progress can be looked for on the one while
    // the other holds results without notes.
    how.errTerminal = true;
    return launch(arguments, how);
  }
  // How many times a repository's listing was asked for, and where the first such request came.
  std::size_t listings(const std::string &repo) const {
    // Counts the listing at v0.4.0 only, the revision of the two models served from the start. For
    // a model added at another revision it would say 0.
    return hub_.requestCount(test::LocalHub::treePath(repo, "v0.4.0"));
  }
  // The position in the hub's list of requests, so two results can be compared to see which model
  // came first. No value means that the repository was never asked for.
  std::optional<std::size_t> firstRequest(const std::string &repo) const {
    const auto requests = hub_.requests();
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (requests[i].path.find(repo) != std::string::npos)
        return i;
    return std::nullopt;
  }
  // Gives tests the means to make a path fail, to clear the list of requests, or to add a folder.
  test::LocalHub &hub() { return hub_; }
  // Serves velkor-labs/<id> at `revision` from the files `write` puts in a folder of its own.
  void serve(const std::string &id, const std::string &revision,
             const std::function<void(const fs::path &)> &write) {
    // The prefix keeps the folder apart from the others in the scratch folder: for "dorvik" it is
    // served-dorvik, offered as velkor-labs/dorvik. The folder is not made here, so write has to
    // see to it.
    const fs::path folder = scratch_ / ("served-" + id);
    write(folder);
    hub_.addFolder("velkor-labs/" + id, revision, folder.string());
  }
  // A path in the folder the program starts in.
  fs::path operator/(const std::string &name) const { return scratch_ / name; }

  static constexpr const char *kSayla = "velkor-labs/sayla";
  static constexpr const char *kBlotti = "velkor-labs/blotti";

private:
  // Must stay declared before hub_. Members are built in this order, and the hub's folder is a
  // path below this one; on the way out the hub goes first, while its files still exist.
  modelwriter::ScratchFolder scratch_;
  test::LocalHub hub_;
};

TEST(FlowRunDownloads, DownloadsEveryModelOnceBeforeTheFirstStep) {
  FlowHub hub;
  const ProcessResult first = hub.run({"flow", "run", "redact.flow", "a.wav", "b.wav", "--json"});
  EXPECT_NE(first.err.find("downloading sayla"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("downloading blotti"), std::string::npos) << first.err;
  // One listing each, although the flow names the speech model twice and runs on two files.
  EXPECT_EQ(hub.listings(FlowHub::kSayla), 1u);
  EXPECT_EQ(hub.listings(FlowHub::kBlotti), 1u);
  ASSERT_TRUE(hub.firstRequest(FlowHub::kSayla) && hub.firstRequest(FlowHub::kBlotti));
  // The models are fetched in the order in which the steps first need them.
  EXPECT_LT(*hub.firstRequest(FlowHub::kSayla), *hub.firstRequest(FlowHub::kBlotti));
  const nlohmann::json reports = nlohmann::json::parse(first.out);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["inputs"], nlohmann::json::array({"b.wav"}));

  // The next command finds both in the cache.
  hub.hub().clearRequests();
  const ProcessResult second = hub.run({"flow", "run", "redact.flow", "a.wav", "--json"});
  EXPECT_EQ(hub.hub().requestCount(), 0u);
  EXPECT_EQ(second.err.find("downloading"), std::string::npos) << second.err;
}

TEST(FlowRunDownloads, AFailedDownloadStopsTheCommandBeforeAnyStep) {
  {
    // The second model fails: the first is fetched, no step runs, no report is written.
    FlowHub hub;
    // Only the second model's listing answers with a server error, so everything before it in the
    // flow can be fetched as usual.
    hub.hub().failWith(test::LocalHub::treePath(FlowHub::kBlotti, "v0.4.0"), 500);
    const ProcessResult result = hub.run({"flow", "run", "redact.flow", "a.wav", "--json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    // Step failures are written as "<step> failed: ", so the absence of that text tells a stopped
    // download from a step that ran and failed.
    EXPECT_EQ(result.err.find(" failed: "), std::string::npos) << result.err;
    EXPECT_EQ(hub.listings(FlowHub::kSayla), 1u);
  }
  {
    // The first model fails: the later one is never asked for.
    FlowHub hub;
    hub.hub().failWith(test::LocalHub::treePath(FlowHub::kSayla, "v0.4.0"), 500);
    const ProcessResult result = hub.run({"flow", "run", "redact.flow", "a.wav", "b.wav"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find(" failed: "), std::string::npos) << result.err;
    EXPECT_FALSE(hub.firstRequest(FlowHub::kBlotti));
  }
}

TEST(FlowRunModels, RedactsATextFromStdinWithTheServedModel) {
  FlowHub hub;
  // The flow is a template found by its name, as no file of that name is in the folder. The name
  // Jane has to be replaced by a numbered placeholder and must not be left anywhere in the output.
  const ProcessResult result =
      hub.run({"flow", "run", "redact-a-document"}, std::string("Call Jane today.\n"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Call [GIVEN_NAME_1] today."), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Jane"), std::string::npos) << result.out;
}

TEST(FlowRunModels, SavesTheTranscriptAndCaptionsBesideAVideo) {
  FlowHub hub;
  // Four bursts of 0.6 s, starting at these seconds in 7 s of sound at 16000 samples a second,
  // which makes 112000 samples. The tiny speech model hears bursts as words, so there is something
  // to caption.
  const std::vector<float> samples =
      speechmodels::toneBursts({0.5, 2.0, 3.5, 5.0}, 0.6, 7.0, 16000, 440);
  fixtures::writeVideoWithAudio((hub / "talk.mp4").string(), samples, 16000);
  const ProcessResult result = hub.run({"flow", "run", "transcript-and-captions", "talk.mp4"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The three files take the video's name and lie beside it. The two caption files are asserted
  // because their beginnings are read next.
  EXPECT_TRUE(fs::exists(hub / "talk.txt")) << result.out << result.err;
  ASSERT_TRUE(fs::exists(hub / "talk.srt")) << result.out << result.err;
  ASSERT_TRUE(fs::exists(hub / "talk.vtt")) << result.out << result.err;
  const auto text = [](const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  // An SRT file starts with the number of its first caption and a WebVTT file with its signature,
  // so these two checks tell the formats apart.
  EXPECT_EQ(text(hub / "talk.srt").substr(0, 2), "1\n");
  EXPECT_EQ(text(hub / "talk.vtt").rfind("WEBVTT", 0), 0u);
}

TEST(FlowRunModels, WhoSaidWhatRunsEveryStep) {
  FlowHub hub;
  // This flow needs a third model. It is written and added before the run, since the program
  // fetches every model before its first step.
  dorvikmodels::writeTinyDorvik(hub / "dorvik");
  hub.hub().addFolder("velkor-labs/dorvik", "v0.3.1", (hub / "dorvik").string());
  const std::vector<float> samples =
      speechmodels::toneBursts({0.5, 2.0, 3.5, 5.0}, 0.6, 7.0, 16000, 440);
  fixtures::writeVideoWithAudio((hub / "standup.mp4").string(), samples, 16000);
  const ProcessResult result = hub.run({"flow", "run", "who-said-what", "standup.mp4", "--json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  // The number of steps is checked first, as the loop below would pass on an empty list.
  ASSERT_EQ(report["steps"].size(), 5u) << result.out;
  for (const nlohmann::json &step : report["steps"])
    EXPECT_EQ(step["status"], "done") << step.dump();
}

TEST(FlowRunModels, StudioSoundSavesTheEnhancedVideoBesideIt) {
  FlowHub hub;
  testsupport::writeTinySonvelSnapshot(hub / "sonvel");
  hub.hub().addFolder("velkor-labs/sonvel", "v0.3.0", (hub / "sonvel").string());
  fixtures::writeVideoWithAudio((hub / "talk.mp4").string(),
                                speechmodels::toneBursts({0.5, 2.0}, 0.6, 3.0, 16000, 440), 16000);
  const ProcessResult result = hub.run({"flow", "run", "studio-sound", "talk.mp4", "--json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  ASSERT_EQ(report["steps"].size(), 3u) << result.out;
  for (const nlohmann::json &step : report["steps"])
    EXPECT_EQ(step["status"], "done") << step.dump();
  // The result keeps the video's extension and gets a name of its own, so it does not take the
  // place of the input.
  EXPECT_TRUE(fs::exists(hub / "talk_sonvel.mp4")) << result.out;
}

// The texts of a file, whole.
std::string contentsOf(const fs::path &path) {
  // Opened as binary, so the bytes come as they are. A file that cannot be opened gives an empty
  // text, not an error.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Every step of a report done, each failure named with its note.
void expectEveryStepDone(const nlohmann::json &report, std::size_t steps) {
  // ASSERT leaves this function only. A caller goes on after a wrong number of steps, with the
  // failure recorded.
  ASSERT_EQ(report["steps"].size(), steps) << report.dump();
  for (const nlohmann::json &step : report["steps"])
    EXPECT_EQ(step["status"], "done") << step.dump();
}

// Two bursts of a low tone, two of a high one, and again, 10 s: each burst is one word to the
// tiny speech model, and the tiny diarization model hears the low tone as one speaker and the
// high one as another. Two words a turn, so that no turn is a stray run folded into its
// neighbours.
std::vector<float> twoVoices() {
  // The low bursts take the seconds 0.5, 1.5, 5.5 and 6.5, and the high ones 3, 4, 8 and 9. Each
  // lasts 0.5 s, so no two overlap and adding the signals never puts one tone on top of another.
  // Both have the same length and rate, so one index serves for both.
  std::vector<float> samples =
      speechmodels::toneBursts({0.5, 1.5, 5.5, 6.5}, 0.5, 10.0, 16000, 440);
  const std::vector<float> high =
      speechmodels::toneBursts({3.0, 4.0, 8.0, 9.0}, 0.5, 10.0, 16000, 2000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] += high[i];
  return samples;
}

TEST(FlowRunModels, MeetingNotesSavesTheRedactedNotesBesideTheRecording) {
  // Every burst is the word "Jane", a given name to the tiny redaction model.
  speechmodels::SpeechModelOptions speech;
  // The mark U+2581 starts a word, so the first two pieces join to "Jane".
  speech.vocabulary = {"\u2581Ja", "ne", "\u2581tick", "s"};
  FlowHub hub(speech);
  hub.serve("dorvik", "v0.3.1",
            [](const fs::path &folder) { dorvikmodels::writeTinyDorvik(folder); });
  // The notes' own speaker labels make their topic business.
  testsupport::TinyTagora tagora;
  tagora.keywords = {{"speaker", "business"}};
  hub.serve("tagora", "v2.2.0",
            [&](const fs::path &folder) { testsupport::writeTinyTagora(folder, tagora); });
  AudioIO::write(twoVoices(), 16000, 1, (hub / "standup.m4a").string(),
                 AudioFileFormat::aac(128000));

  // The notes carry the day on which the program ran. Taking the date before and after lets the
  // test accept either one, should midnight fall in between.
  const std::string before = flows::Placeholders::stamp("date", std::chrono::system_clock::now());
  const ProcessResult result = hub.run({"flow", "run", "meeting-notes", "standup.m4a", "--json"});
  const std::string after = flows::Placeholders::stamp("date", std::chrono::system_clock::now());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  expectEveryStepDone(report, 9);
  const fs::path notes = hub / "standup_notes.md";
  EXPECT_EQ(report["files"], nlohmann::json::array({notes.string()}));
  // The flow saves its result and shows nothing, so the report lists one file and no outputs.
  EXPECT_EQ(report["outputs"], nlohmann::json::object());

  // One paragraph per turn, the name in each taken out under one placeholder; the speakers
  // numbered in the order they first speak.
  const std::string lines = "Speaker 1: [GIVEN_NAME_1] [GIVEN_NAME_1]\n\n"
                            "Speaker 2: [GIVEN_NAME_1] [GIVEN_NAME_1]\n\n"
                            "Speaker 1: [GIVEN_NAME_1] [GIVEN_NAME_1]\n\n"
                            "Speaker 2: [GIVEN_NAME_1] [GIVEN_NAME_1]\n";
  const std::string saved = contentsOf(notes);
  // Builds the whole expected file for one date, so the comparison covers the title, the topic
  // line and each turn.
  const auto dated = [&](const std::string &date) {
    return "# Meeting notes\n\n" + date + ", about Business\n\n" + lines;
  };
  EXPECT_TRUE(saved == dated(before) || saved == dated(after)) << saved;
  EXPECT_EQ(saved.find("Jane"), std::string::npos) << saved;

  // Named speakers; the first notes stay, the new ones take the next free name.
  const ProcessResult named =
      hub.run({"flow", "run", "meeting-notes", "standup.m4a", "--set", "dorvik.names=Anna, Ben"});
  EXPECT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_EQ(contentsOf(notes), saved);
  const std::string renamed = contentsOf(hub / "standup_notes-2.md");
  // Only the end of the second file is compared, from the blank line before the first turn, so the
  // date plays no part. The same turns are expected with Anna for speaker 1 and Ben for speaker 2,
  // in the order they first speak.
  std::string expected = "\n\n" + lines;
  expected = std::regex_replace(expected, std::regex("Speaker 1"), "Anna");
  expected = std::regex_replace(expected, std::regex("Speaker 2"), "Ben");
  // Guards the subtraction in the next line: with a file shorter than the expected text the
  // unsigned difference would wrap round and substr would throw.
  ASSERT_GE(renamed.size(), expected.size()) << renamed;
  EXPECT_EQ(renamed.substr(renamed.size() - expected.size()), expected) << renamed;
}

TEST(FlowRunModels, FillerWordsListsEachFillerWithItsType) {
  FlowHub hub;
  // This repository holds two models, the frame classifier and the label model, and both go into
  // the one folder that is served.
  hub.serve("hesko", "v1.2.0", [](const fs::path &folder) {
    testsupport::writeTinyHesko(folder / "hesko.mlmodelc");
    testsupport::writeTinyLabelModel(folder / "HeskoLabel.mlmodel");
  });
  // A hum is a filler to the tiny frame classifier; its pitch names its type to the label model.
  struct Burst {
    double start;
    double hz;
    const char *type;
  };
  // Three pitches, three types: 200 Hz is "uh", 400 Hz is "um" and 800 Hz is "hmm". The table has
  // to list them in order of time.
  const Burst bursts[] = {{1.0, 200, "uh"}, {3.0, 400, "um"}, {5.0, 800, "hmm"}};
  // Seven seconds of silence, onto which each hum is added. The hums start two seconds apart and
  // last 0.6 s, so they do not overlap.
  std::vector<float> samples(7 * 16000, 0.0f);
  for (const Burst &burst : bursts) {
    const std::vector<float> hum =
        speechmodels::toneBursts({burst.start}, 0.6, 7.0, 16000, burst.hz, 0.4f);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] += hum[i];
  }
  // The same samples go into a sound file and a video, so both runs have to give the same rows.
  fixtures::writeFile((hub / "talk.wav").string(), fixtures::pcm16WAV(samples, 16000, 1));
  fixtures::writeVideoWithAudio((hub / "talk.mp4").string(), samples, 16000);

  // One run per file, the second on the model the first loaded.
  const ProcessResult result =
      hub.run({"flow", "run", "filler-words", "talk.wav", "talk.mp4", "--json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
  const nlohmann::json reports = nlohmann::json::parse(result.out);
  ASSERT_EQ(reports.size(), 2u) << result.out;
  for (const nlohmann::json &report : reports) {
    SCOPED_TRACE(report["inputs"].dump());
    expectEveryStepDone(report, 3);
    EXPECT_EQ(report["files"], nlohmann::json::array());
    const nlohmann::json &table = report["outputs"]["table"];
    // Has to stop the test on a wrong count, as the loop below reads the table by index.
    ASSERT_EQ(table.size(), std::size(bursts)) << report.dump();
    for (std::size_t i = 0; i < std::size(bursts); ++i) {
      SCOPED_TRACE(bursts[i].type);
      const nlohmann::json &row = table[i];
      EXPECT_EQ(row["type"], bursts[i].type);
      // Times may be off by 0.05 s. For "um" that means a start near 3.0 and an end near 3.6.
      EXPECT_NEAR(row["start"].get<double>(), bursts[i].start, 0.05);
      EXPECT_NEAR(row["end"].get<double>(), bursts[i].start + 0.6, 0.05);
      EXPECT_GT(row["confidence"].get<double>(), 0.5);
      EXPECT_LE(row["confidence"].get<double>(), 1.0);
    }
  }
  EXPECT_EQ(reports[1]["inputs"], nlohmann::json::array({"talk.mp4"}));

  // For a person: the same rows as aligned columns under their header.
  const ProcessResult shown = hub.run({"flow", "run", "filler-words", "talk.wav"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> types;
  std::istringstream rows(shown.out);
  std::string line;
  std::getline(rows, line);
  // Runs of spaces are squeezed into one, so the header is checked without depending on the width
  // of the columns.
  EXPECT_EQ(std::regex_replace(line, std::regex(" +"), " "), "type start end confidence");
  // The type is the first column, so the text up to the first space is enough to check the rows
  // and their order. A further line, such as a note, would show up as an extra type.
  while (std::getline(rows, line))
    types.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(types, (std::vector<std::string>{"uh", "um", "hmm"})) << shown.out;
}

TEST(FlowRunModels, PodcastClipsSavesTheCaptionedClipsBesideTheRecording) {
  // Every burst is the sentence "hot.", which the tiny clip model finds worth sharing.
  speechmodels::SpeechModelOptions speech;
  // The first two pieces join to "hot.", and the full stop makes each burst a sentence of its own.
  speech.vocabulary = {"\u2581ho", "t.", "\u2581tick", "s"};
  FlowHub hub(speech);
  hub.serve("sonvel", "v0.3.0",
            [](const fs::path &folder) { testsupport::writeTinySonvelSnapshot(folder); });
  hub.serve("snippa", "v0.1.0",
            [](const fs::path &folder) { testsupport::writeTinySnippa(folder); });
  // The podcast preset levels the sound down to podcast loudness; bursts this short come out of
  // it loud enough for the tiny speech model.
  const std::vector<float> samples =
      speechmodels::toneBursts({0.5, 1.7, 2.9, 4.1, 5.3}, 0.12, 7.0, 16000, 440);
  fixtures::writeVideoWithAudio((hub / "talk.mp4").string(), samples, 16000);
  AudioIO::write(samples, 16000, 1, (hub / "episode.m4a").string(), AudioFileFormat::aac(128000));
  // Asserted here because the loop below runs ffprobe on every clip.
  const std::optional<FFmpeg::Tools> &tools = FFmpeg::tools();
  ASSERT_TRUE(tools.has_value()) << "ffprobe is not on PATH";

  struct Case {
    const char *input;
    // Each clip is cut from the cleaned sound (or its video), so it carries that name.
    const char *clipStem;
    const char *extension;
    // Decides what is expected below: captions inside the picture, or a separate caption file for
    // each clip.
    bool picture;
  };
  const Case cases[] = {
      // Captions burned in: one video per clip and no caption files.
      {"talk.mp4", "talk_sonvel_clip-", ".mp4", true},
      // Nothing to burn into: each clip's captions beside it, and the step says so.
      {"episode.m4a", "episode_sonvel_clip-", ".m4a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // Read before the run, so the last check of the loop can show that the input is unchanged.
    const std::string original = contentsOf(hub / c.input);
    std::vector<std::string> arguments = {"flow", "run", "podcast-clips", c.input, "--json"};
    // Burning needs a typeface: the shipped one when setup could fetch it, else a system font.
    if (!CaptionFont::fontsFolder(std::string(VKL_BINARY_DIR) + "/test-bin/velkor"))
      arguments.insert(arguments.end(), {"--set", "snippa.font=/usr/share/fonts/truetype/dejavu/"
                                                  "DejaVuSans-Bold.ttf"});
    const ProcessResult result = hub.run(arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    expectEveryStepDone(report, 5);
    EXPECT_EQ(report["outputs"], nlohmann::json::object());
    const std::string stem = fs::path(c.input).stem().string();
    if (c.picture) {
      // The fourth of the five steps is the one that would report missing pictures. With a video
      // it has nothing to say.
      EXPECT_FALSE(report["steps"][3].contains("note")) << report.dump();
    } else {
      EXPECT_EQ(report["steps"][3]["note"],
                stem + "_sonvel.m4a has no picture, so the captions are written as .srt files "
                       "beside the clips.");
    }

    const nlohmann::json &files = report["files"];
    // A video clip is one file, while a sound clip is followed by its captions. For sound, files 0
    // and 1 belong to clip 1 and files 2 and 3 to clip 2, which is what i / perClip + 1 works out.
    const std::size_t perClip = c.picture ? 1 : 2;
    ASSERT_FALSE(files.empty()) << report.dump();
    // An odd number of files for sound would mean a clip without its captions and would shift
    // every pair after it. How many clips there are is left open, as long as there is one.
    ASSERT_EQ(files.size() % perClip, 0u) << report.dump();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path file = files[i].get<std::string>();
      SCOPED_TRACE(file.string());
      const std::string clip = c.clipStem + std::to_string(i / perClip + 1);
      ASSERT_TRUE(fs::exists(file));
      // True for every second file of a sound input. For a video perClip is 1 and the remainder is
      // 0, so this branch is never taken.
      if (i % perClip == 1) {
        EXPECT_EQ(file, hub / (clip + ".srt"));
        const std::string srt = contentsOf(file);
        EXPECT_EQ(srt.substr(0, 2), "1\n") << srt;
        EXPECT_NE(srt.find("hot."), std::string::npos) << srt;
        continue;
      }
      EXPECT_EQ(file, hub / (clip + c.extension));
      // ffprobe prints the type of each stream. Sound must be there in every clip, and a video
      // stream exactly when the input had a picture.
      const ProcessResult probed =
          test::runProgram(tools->ffprobe, {"-v", "error", "-show_entries", "stream=codec_type",
                                            "-of", "csv=p=0", file.string()});
      EXPECT_EQ(probed.status, 0) << probed.err;
      EXPECT_EQ(probed.out.find("video") != std::string::npos, c.picture) << probed.out;
      EXPECT_NE(probed.out.find("audio"), std::string::npos) << probed.out;
    }
    if (c.picture) {
      // With one file per clip, the number of files is also the number of clips that the progress
      // line counts up to.
      EXPECT_NE(result.err.find("snippa: captioning 1 of " + std::to_string(files.size())),
                std::string::npos)
          << result.err;
    }
    // The input stays as it was, beside its clips.
    EXPECT_EQ(contentsOf(hub / c.input), original);
  }
}

} // namespace
} // namespace vkl
