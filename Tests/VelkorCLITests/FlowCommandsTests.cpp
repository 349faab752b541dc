/*
 * Runs the velkor program's `flow` subcommands in throwaway folders and compares stdout, stderr,
 * exit status and the files left behind with exact expected values. Most tests fill a Scratch
 * folder, start the program through runOnTerminal or runInPipe, and check the ProcessResult that
 * comes back. The two launchers matter because the program adds hints, notes and colour on a
 * terminal and leaves them out on a pipe, so the expected texts are split into a shared part and a
 * terminal part. A few tests call the flow classes in-process instead, to reach cases that are
 * hard to set up from outside, such as a file appearing just before a save. The process tests need
 * a built program at velkorPath().
 */
#include "ProcessCapture.hpp"

#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorFlows/FlowCommands.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowSource.hpp"
#include "VelkorFlows/Templates.hpp"
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vkl {
namespace flow_commands_tests {
namespace {

using test::ProcessResult;
using test::readAll;
using test::runProgram;
using test::velkorPath;
namespace fs = std::filesystem;

using Environment = std::map<std::string, std::optional<std::string>>;

// Colour decided by the flags alone: no NO_COLOR, a dark theme, the terminal's own width.
const Environment kPlainEnvironment = {{"NO_COLOR", std::nullopt},
                                       {"COLUMNS", std::nullopt},
                                       {"VELKOR_THEME", std::string("dark")},
                                       {"COLORFGB", std::nullopt}};

// Runs the program in `folder` with stdout on a raw pseudo-terminal of `columns` columns and
// stderr on a pipe.
ProcessResult runOnTerminal(const std::vector<std::string> &arguments, const std::string &folder,
                            const Environment &environment = kPlainEnvironment, int columns = 100) {
  int master = -1, slave = -1, err[2];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(err) != 0)
    throw std::runtime_error("openpty or pipe failed");
  // Raw mode turns off the terminal's output processing. Otherwise each "\n" the program prints
  // would reach the master as "\r\n" and no expected text would match.
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  // The size is set on the slave before the program starts, so the program finds the wanted width
  // from its first query on.
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 24;
  ioctl(slave, TIOCSWINSZ, &size);

  // Builds the child's environment from this process's own, minus the names that `environment`
  // mentions. An inherited NO_COLOR=1 is dropped here, and since its value in kPlainEnvironment is
  // nullopt, the next loop does not put it back: nullopt means unset, a string means replaced.
  std::vector<std::string> env;
  for (char **entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!environment.count(text.substr(0, text.find('='))))
      env.push_back(text);
  }
  for (const auto &[name, value] : environment)
    if (value)
      env.push_back(name + "=" + *value);
  // These arrays hold pointers into the strings of `env` and `args`, so neither vector may change
  // after its pointers are taken. Both arrays end in a null pointer, as posix_spawn requires.
  std::vector<char *> envp, argv;
  for (auto &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {velkorPath()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  for (auto &text : args)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  // The actions run in the child in the order they are added. The slave and the pipe's write end
  // must become descriptors 1 and 2 before the originals are closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a read from stdin ends at once instead of waiting on the test
  // runner's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {err[0], err[1], master, slave})
    posix_spawn_file_actions_addclose(&actions, fd);
  // Relative names in the arguments, such as "sub/" or "./two.flow", are resolved in `folder`
  // because the child changes directory before the program starts.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copies of the write ends. While it held them, the reads below
  // would not see the end of the output after the program exits.
  close(err[1]);
  close(slave);
  // posix_spawn returns an error number and does not set errno. When it is not zero there is no
  // child, so this has to come before the waitpid.
  if (spawned != 0)
    throw std::runtime_error("could not start the program");
  ProcessResult result;
  // stderr is drained on its own thread while this one reads stdout. Read one after the other, a
  // program that filled the stderr pipe would block, and the read of stdout would wait for it
  // forever. The threads write to different members of `result`, and the join comes before it is
  // returned.
  std::thread errReader([&] { result.err = readAll(err[0]); });
  result.out = readAll(master); // ends with EIO once the program has closed the terminal
  int status = 0;
  waitpid(pid, &status, 0);
  errReader.join();
  close(err[0]);
  close(master);
  // A program ended by a signal has no exit status and is reported as -1, which matches neither
  // the 0 nor the 1 that the tests expect.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The program in `folder` with stdout and stderr on pipes.
ProcessResult runInPipe(const std::vector<std::string> &arguments, const std::string &folder) {
  // With `sh -c`, the first word after the script becomes $0 and the rest become "$@", so the
  // folder and arguments reach the program without being parsed as shell text. `exec` replaces the
  // shell, so the status is the program's own, and `&&` keeps it from running in the wrong folder
  // if the cd fails.
  std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", folder, velkorPath()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return runProgram("/bin/sh", args, kPlainEnvironment);
}

// A fresh, empty folder for one test (or one case), removed at the end.
class Scratch {
public:
  Scratch() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string.
    std::string pattern = fs::temp_directory_path().string() + "/flow-commands-XXXXXX";
    folder_ = ::mkdtemp(pattern.data());
    // Resolves symbolic links in the temporary path, for systems where the temporary folder is
    // itself reached through a link. The tests compare this path with absolute paths the program
    // prints. The folder has to exist first, since canonical fails on a missing path.
    folder_ = fs::canonical(folder_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the "here" link that one
  // test points at this same folder is harmless. Pass a Scratch by reference: a copy's destructor
  // would remove the folder while the original is still in use.
  ~Scratch() { fs::remove_all(folder_); }
  std::string path() const { return folder_.string(); }
  // Gives a string and not a path, so the result can be joined with + into expected messages.
  std::string operator/(const std::string &name) const { return (folder_ / name).string(); }
  // Binary mode and no checks on the text, so tests can store bytes that are not UTF-8.
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Lists folders, links and hidden files as well, one level deep, so a leftover temporary file
  // would show up. Sorted because directory_iterator gives no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path folder_;
};

// The part of the listing that a pipe and a terminal share. Names are padded to the longest one,
// transcript-and-captions with 23 characters, followed by a gap of two spaces.
const std::string kListing =
    "Recordings\n"
    "  filler-words             List the filler words in a recording.\n"
    "  meeting-notes            Write notes from a meeting recording, with personal data taken "
    "out.\n"
    "  podcast-clips            Cut captioned clips from a video podcast or a talk.\n"
    "  studio-sound             Clean up a recording's sound.\n"
    "  transcript-and-captions  Transcribe a recording into text, SRT, and WebVTT.\n"
    "  who-said-what            Transcribe a recording and name each speaker.\n"
    "\n"
    "Text\n"
    "  redact-a-document        Take the personal data out of a text.\n"
    "\n"
    "Photos and files\n"
    "  find-receipts            Copy the receipts out of a folder of photos.\n"
    "  photo-keepers            Copy the photos worth keeping into one folder.\n";

// Printed after kListing on a terminal. It starts with the blank line that sets it apart, so the
// listing alone ends without a stray gap.
const std::string kListingHints =
    "\n"
    "  velkor flow run <template> <files>  runs a template on your files\n"
    "  velkor flow new <template>          copies a template to edit\n"
    "  velkor flow show <template>         prints a template's steps\n";

// `flow new` writes a template after reading and rewriting it, not its stored YAML, so the
// expected text goes through the same read and write. The name must be that of a real template,
// since the result of find is dereferenced unchecked.
std::string writtenTemplate(const std::string &name) {
  return flows::FlowFile::write(flows::FlowFile::read(flows::Templates::find(name)->yaml));
}

TEST(FlowTemplatesCommand, ListsTheTemplatesByGroupWithHintsOnlyOnATerminal) {
  Scratch scratch;
  const ProcessResult terminal = runOnTerminal({"flow", "templates", "--no-color"}, scratch.path());
  EXPECT_EQ(terminal.out, kListing + kListingHints);
  EXPECT_EQ(terminal.err, "");
  EXPECT_EQ(terminal.status, 0);

  // No --no-color here: the output must be plain because stdout is a pipe.
  const ProcessResult piped = runInPipe({"flow", "templates"}, scratch.path());
  EXPECT_EQ(piped.out, kListing);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);

  // Still a terminal, so --quiet alone has to be what removes the hints.
  const ProcessResult quiet =
      runOnTerminal({"flow", "templates", "--no-color", "--quiet"}, scratch.path());
  EXPECT_EQ(quiet.out, kListing);
}

TEST(FlowTemplatesCommand, PaintsGroupsAndNamesInColour) {
  Scratch scratch;
  const ProcessResult result = runOnTerminal({"flow", "templates"}, scratch.path());
  const Palette palette{true, Theme::dark};
  const auto title = [&](const char *text) {
    return palette.paint(Color::hex("#6E7975"), text) + "\n";
  };
  // The padding goes inside the colour codes: filler-words has 12 characters and gets 11 spaces
  // before it is painted. Names may not exceed 23 characters, or the unsigned subtraction would
  // wrap around to a huge count.
  const auto entry = [&](const std::string &name, const char *summary) {
    return "  " + palette.model(name + std::string(23 - name.size(), ' ')) + "  " + summary + "\n";
  };
  // The width 34 is the length of "velkor flow run <template> <files>", the longest command.
  // "velkor flow new <template>" has 26 characters and so gets 8 spaces.
  const auto hint = [&](const std::string &command, const char *does) {
    const std::string cell = command + std::string(34 - command.size(), ' ');
    return "  " + palette.paint(Color::hex("#9AA5A1"), cell) + "  " +
           palette.paint(Color::hex("#6E7975"), does) + "\n";
  };
  const std::string expected =
      title("Recordings") + entry("filler-words", "List the filler words in a recording.") +
      entry("meeting-notes",
            "Write notes from a meeting recording, with personal data taken out.") +
      entry("podcast-clips", "Cut captioned clips from a video podcast or a talk.") +
      entry("studio-sound", "Clean up a recording's sound.") +
      entry("transcript-and-captions", "Transcribe a recording into text, SRT, and WebVTT.") +
      entry("who-said-what", "Transcribe a recording and name each speaker.") + "\n" +
      title("Text") + entry("redact-a-document", "Take the personal data out of a text.") + "\n" +
      title("Photos and files") +
      entry("find-receipts", "Copy the receipts out of a folder of photos.") +
      entry("photo-keepers", "Copy the photos worth keeping into one folder.") + "\n" +
      hint("velkor flow run <template> <files>", "runs a template on your files") +
      hint("velkor flow new <template>", "copies a template to edit") +
      hint("velkor flow show <template>", "prints a template's steps");
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
}

TEST(FlowTemplatesCommand, AsJSONListsEveryTemplateInOrder) {
  Scratch scratch;
  const ProcessResult result = runInPipe({"flow", "templates", "--json"}, scratch.path());
  ASSERT_EQ(result.status, 0);
  const auto entries = nlohmann::json::parse(result.out);
  const auto templates = flows::Templates::all();
  ASSERT_EQ(entries.size(), templates.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(templates[i].name);
    const flows::Flow flow = flows::FlowFile::read(templates[i].yaml);
    // Starts as an explicit array because a default json value is null, which would not equal the
    // [] of a flow without steps.
    nlohmann::json steps = nlohmann::json::array();
    for (const auto &step : flow.steps)
      steps.push_back(step.type);
    EXPECT_EQ(entries[i], (nlohmann::json{{"name", templates[i].name},
                                          {"title", flow.title},
                                          {"summary", flow.summary},
                                          {"steps", steps},
                                          {"runsHere", true}}));
  }
  // Fixed values, since the loop above takes its expectations from the same library the program
  // uses. They also pin the order: "Redact a document" is at index 5 here, where sorting the names
  // puts it, though the grouped listing shows it seventh.
  EXPECT_EQ(entries[0]["steps"], (nlohmann::json{"audio", "hesko", "table"}));
  EXPECT_EQ(entries[5]["title"], "Redact a document");
}

TEST(FlowShowCommand, PrintsATemplateWithOneNewline) {
  Scratch scratch;
  const std::string yaml = flows::Templates::find("podcast-clips")->yaml;
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  // Lookup ignores case and drops a .yml ending, but .yaml stays part of the name and finds
  // nothing. The error repeats the name as typed. The JSON form carries the YAML without the
  // newline that the plain form adds.
  const Case cases[] = {
      {"by name", {"flow", "show", "podcast-clips"}, yaml + "\n", "", 0},
      {"upper case with .yml", {"flow", "show", "PODCAST-CLIPS.yml"}, yaml + "\n", "", 0},
      {".yaml matches nothing",
       {"flow", "show", "podcast-clips.yaml"},
       "",
       "Error: no template named podcast-clips.yaml. `velkor flow templates` lists them.\n",
       1},
      {"as JSON",
       {"flow", "show", "podcast-clips", "--json"},
       nlohmann::json({{"name", "podcast-clips"}, {"yaml", yaml}}).dump(2, ' ') + "\n",
       "",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runInPipe(c.arguments, scratch.path());
    // JSON output is compared after parsing, so its indentation and key order are not checked
    // here. Plain output, including the empty output of the failing case, must match byte for
    // byte.
    if (c.out.starts_with("{"))
      EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(c.out));
    else
      EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(FlowNewCommand, WritesTheTemplateInFullWhereAsked) {
  const std::string written = writtenTemplate("podcast-clips");
  struct Case {
    const char *name;
    std::function<void(const Scratch &)> prepare;
    std::vector<std::string> arguments; // after "flow new"
    // The line printed, the path written made absolute ("@" stands for the scratch folder); ""
    // when the command fails.
    std::string out;
    std::string err;
    // Each file of the folder afterwards with its text; "@template" for the written template.
    std::map<std::string, std::string> files;
  };
  const auto nothing = [](const Scratch &) {};
  const auto mine = [](const Scratch &s) { s.write("podcast-clips.flow", "mine"); };
  // A taken name gets -2 before its extension, while --force keeps the name and replaces the file.
  // A trailing slash does not mean "inside this folder": "sub/" with an existing sub leads to a
  // file sub-2 beside it. The current folder is refused whether it is named directly or through a
  // link.
  const Case cases[] = {
      {"the default name",
       nothing,
       {"podcast-clips"},
       "@/podcast-clips.flow",
       "",
       {{"podcast-clips.flow", "@template"}}},
      {"the template's key",
       nothing,
       {"Podcast-Clips.yml"},
       "@/podcast-clips.flow",
       "",
       {{"podcast-clips.flow", "@template"}}},
      {"a taken name steps aside",
       mine,
       {"podcast-clips"},
       "@/podcast-clips-2.flow",
       "",
       {{"podcast-clips.flow", "mine"}, {"podcast-clips-2.flow", "@template"}}},
      {"--force replaces",
       mine,
       {"podcast-clips", "--force"},
       "@/podcast-clips.flow",
       "",
       {{"podcast-clips.flow", "@template"}}},
      {"a taken folder steps aside beside it",
       [](const Scratch &s) { fs::create_directory(s / "sub"); },
       {"podcast-clips", "sub/"},
       "@/sub-2",
       "",
       {{"sub", ""}, {"sub-2", "@template"}}},
      {"a given path gets no extension",
       nothing,
       {"podcast-clips", "notes.yml"},
       "@/notes.yml",
       "",
       {{"notes.yml", "@template"}}},
      {"the current folder",
       nothing,
       {"podcast-clips", "."},
       "",
       "Error: the output would replace the input. Choose another --output.\n",
       {}},
      {"a link to the current folder",
       [](const Scratch &s) { fs::create_directory_symlink(".", s / "here"); },
       {"podcast-clips", "here/"},
       "",
       "Error: the output would replace the input. Choose another --output.\n",
       {{"here", ""}}},
      {"a missing folder",
       nothing,
       {"podcast-clips", "nope/x.flow"},
       "",
       "Error: could not write nope/x.flow: No such file or directory\n",
       {}},
      {"--force onto a folder",
       [](const Scratch &s) { fs::create_directory(s / "sub"); },
       {"podcast-clips", "sub", "--force"},
       "",
       "Error: could not write sub: Is a directory\n",
       {{"sub", ""}}},
      {"an unknown template",
       nothing,
       {"podcast"},
       "",
       "Error: no template named podcast. `velkor flow templates` lists them.\n",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    c.prepare(scratch);
    std::vector<std::string> arguments = {"flow", "new"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = runInPipe(arguments, scratch.path());
    std::string out = c.out;
    // "@/podcast-clips-2.flow" loses its first character and gets the scratch path in front, which
    // gives the absolute path the program prints even when it was given a relative one.
    if (out.starts_with("@"))
      out = scratch.path() + out.substr(1);
    // An empty `out` means that nothing at all is printed, not even a newline.
    EXPECT_EQ(result.out, out.empty() ? "" : out + "\n");
    EXPECT_EQ(result.err, c.err);
    // The status follows from the case: an expected error message means 1, none means 0.
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    std::vector<std::string> names;
    for (const auto &[name, text] : c.files) {
      // A std::map is walked in key order, the same order in which Scratch::names sorts, so the
      // two lists can be compared directly.
      names.push_back(name);
      // is_directory follows links, so the "here" link counts as a folder too. For these entries
      // the empty text in the table is a placeholder and is not compared.
      if (!fs::is_directory(scratch / name)) {
        EXPECT_EQ(scratch.read(name), text == "@template" ? written : text) << name;
      }
    }
    // Nothing else, no temporary file either.
    EXPECT_EQ(scratch.names(), names);
  }
}

TEST(FlowNewCommand, ReportsAsJSONAndHintsOnATerminal) {
  Scratch scratch;
  const ProcessResult json = runInPipe({"flow", "new", "studio-sound", "--json"}, scratch.path());
  EXPECT_EQ(
      nlohmann::json::parse(json.out),
      (nlohmann::json{{"template", "studio-sound"}, {"file", scratch / "studio-sound.flow"}}));
  EXPECT_EQ(json.status, 0);

  const ProcessResult terminal =
      runOnTerminal({"flow", "new", "podcast-clips", "--no-color"}, scratch.path());
  const std::string file = scratch / "podcast-clips.flow";
  // The check command is padded to line up with the run command. Apart from the file name they
  // take 18 and 24 characters, so check gets 6 spaces and then the gap of 2, which makes the 8
  // seen here.
  EXPECT_EQ(terminal.out, file + "\n\n  velkor flow check " + file +
                              "        shows how the steps connect\n  velkor flow run " + file +
                              " <files>  runs the flow on your files\n");
  EXPECT_EQ(terminal.status, 0);
}

TEST(FlowNewCommand, WritesNothingWhenEveryNumberedNameIsTaken) {
  Scratch scratch;
  scratch.write("a.flow", "mine");
  // Takes a-2.flow to a-9999.flow, 9998 empty files. Each stream is a temporary that closes at
  // once, so the loop does not run out of descriptors.
  for (int n = 2; n <= 9999; ++n)
    std::ofstream(scratch / ("a-" + std::to_string(n) + ".flow"));
  const ProcessResult result = runInPipe({"flow", "new", "studio-sound", "a.flow"}, scratch.path());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: every name from " + (scratch / "a-2.flow") + " to " +
                            (scratch / "a-9999.flow") + " is taken, so " + (scratch / "a.flow") +
                            " would be overwritten. Choose another --output.\n");
  EXPECT_EQ(result.status, 1);
  // a.flow and the 9998 numbered files make 9999, so the failed command added no file of its own,
  // not even a temporary one.
  EXPECT_EQ(scratch.names().size(), 9999u);
  EXPECT_EQ(scratch.read("a.flow"), "mine");
}

// After the title, a row gives a step's id, its type and its wires, written as input "from"
// step.output. Here the wire into hesko is implied and the one into table is explicit in the
// template, so the single implied wire is enough to bring up the note.
const std::string kFillerRows = "Filler words\n"
                                "audio  audio\n"
                                "hesko  hesko  audio from audio.audio\n"
                                "table  table  a from hesko.fillers\n";
const std::string kImpliedNote = "\nInputs without `uses` take the nearest earlier output of the "
                                 "same name, else of the same type.\n";

TEST(FlowCheckCommand, PrintsTheWiringAndTheNoteOnlyOnATerminal) {
  Scratch scratch;
  struct Case {
    const char *name;
    bool terminal;
    std::vector<std::string> arguments;
    std::string out;
  };
  // In the coloured case the plain title is cut off the rows and a bold one put in its place. The
  // note is cut with substr(1, size - 2), which drops its first and last newline, because the
  // colour codes go around the sentence alone and the newlines stay outside them.
  const Case cases[] = {
      {"a terminal",
       true,
       {"flow", "check", "filler-words", "--no-color"},
       kFillerRows + kImpliedNote},
      {"a pipe", false, {"flow", "check", "filler-words"}, kFillerRows},
      {"quiet", true, {"flow", "check", "filler-words", "--no-color", "--quiet"}, kFillerRows},
      {"a title in bold",
       true,
       {"flow", "check", "filler-words"},
       Palette{true, Theme::dark}.bold("Filler words") + "\n" +
           kFillerRows.substr(std::string("Filler words\n").size()) + "\n" +
           Palette{true, Theme::dark}.paint(Color::hex("#9AA5A1"),
                                            kImpliedNote.substr(1, kImpliedNote.size() - 2)) +
           "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = c.terminal ? runOnTerminal(c.arguments, scratch.path())
                                            : runInPipe(c.arguments, scratch.path());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST(FlowCheckCommand, EveryTemplateChecksCleanAndSoDoesItsWrittenCopy) {
  for (const auto &entry : flows::Templates::all()) {
    SCOPED_TRACE(entry.name);
    Scratch scratch;
    // On a pipe, so `check.out` holds the rows without the note even when the template has implied
    // wires.
    const ProcessResult check = runInPipe({"flow", "check", entry.name}, scratch.path());
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0);
    // An ASSERT, because the checks below read the file this command writes.
    ASSERT_EQ(runInPipe({"flow", "new", entry.name}, scratch.path()).status, 0);
    const std::string file = entry.name + ".flow";
    // The same rows; every wire is explicit now, so no note even on a terminal.
    const ProcessResult copy = runOnTerminal({"flow", "check", file, "--no-color"}, scratch.path());
    EXPECT_EQ(copy.out, check.out);
    EXPECT_EQ(copy.status, 0);
    const auto document =
        nlohmann::json::parse(runInPipe({"flow", "check", file, "--json"}, scratch.path()).out);
    EXPECT_EQ(document["flow"], file);
    // An empty list here shows that writing the template turned each implied wire into a `uses`
    // entry.
    for (const auto &step : document["steps"])
      EXPECT_EQ(step["implied"], nlohmann::json::array()) << step["id"];
  }
}

TEST(FlowCheckCommand, DescribesAFlowAsJSON) {
  Scratch scratch;
  const ProcessResult result =
      runInPipe({"flow", "check", "Filler-Words.yml", "--json"}, scratch.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // `uses` holds both kinds of wire, and `implied` names the inputs that were filled in. So
  // hesko's audio is in both, while table's `a`, which the template spells out, is in `uses`
  // alone. The flow is reported as filler-words, not as the name typed.
  const nlohmann::json expected = {{"flow", "filler-words"},
                                   {"title", "Filler words"},
                                   {"runnable", true},
                                   {"problems", nlohmann::json::array()},
                                   {"steps",
                                    {{{"id", "audio"},
                                      {"type", "audio"},
                                      {"uses", nlohmann::json::object()},
                                      {"implied", nlohmann::json::array()}},
                                     {{"id", "hesko"},
                                      {"type", "hesko"},
                                      {"uses", {{"audio", "audio.audio"}}},
                                      {"implied", {"audio"}}},
                                     {{"id", "table"},
                                      {"type", "table"},
                                      {"uses", {{"a", "hesko.fillers"}}},
                                      {"implied", nlohmann::json::array()}}}}};
  EXPECT_EQ(nlohmann::json::parse(result.out), expected);
}

TEST(FlowCheckCommand, AFlowThatCannotRunIsListedThenRefused) {
  Scratch scratch;
  // The steps have no id, so their type serves as the id in the rows and problems. tagora is
  // refused because no step before it gives text: audio does not, and sumarize is unknown.
  scratch.write("bad.flow", "flow: 1\n"
                            "steps:\n"
                            "  - type: audio\n"
                            "  - type: sumarize\n"
                            "  - type: tagora\n");
  const std::string error = "Error: bad.flow cannot run here. The steps above say why.\n";
  const Palette light{true, Theme::light};

  // A given environment replaces kPlainEnvironment as a whole, so NO_COLOR has to be unset again
  // here.
  const ProcessResult terminal =
      runOnTerminal({"flow", "check", "bad.flow"}, scratch.path(),
                    {{"NO_COLOR", std::nullopt}, {"VELKOR_THEME", std::string("light")}});
  // The unknown step's row is painted in one piece, padding included, while tagora's row stays
  // plain although it has a problem too. The rows and problems go to stdout, and stderr gets just
  // the closing error. The empty title prints no line.
  EXPECT_EQ(terminal.out, "audio     audio\n" +
                              light.paint(Color::hex("#57606A"), "sumarize  sumarize") + "\n" +
                              "tagora    tagora\n"
                              "\n"
                              "sumarize: velkor has no sumarize step.\n"
                              "tagora: no step before it gives its text. Add a step that does, or "
                              "name one in `uses`.\n");
  EXPECT_EQ(terminal.err, error);
  EXPECT_EQ(terminal.status, 1);

  const ProcessResult json = runInPipe({"flow", "check", "bad.flow", "--json"}, scratch.path());
  // A problem appears twice, in the flow's list and on its step. Steps without one have no
  // `problem` key at all, where `uses` and `implied` are present even when empty.
  const nlohmann::json expected = {
      {"flow", "bad.flow"},
      {"title", ""},
      {"runnable", false},
      {"problems",
       {"sumarize: velkor has no sumarize step.",
        "tagora: no step before it gives its text. Add a step that does, or name one in `uses`."}},
      {"steps",
       {{{"id", "audio"},
         {"type", "audio"},
         {"uses", nlohmann::json::object()},
         {"implied", nlohmann::json::array()}},
        {{"id", "sumarize"},
         {"type", "sumarize"},
         {"uses", nlohmann::json::object()},
         {"implied", nlohmann::json::array()},
         {"problem", "sumarize: velkor has no sumarize step."}},
        {{"id", "tagora"},
         {"type", "tagora"},
         {"uses", nlohmann::json::object()},
         {"implied", nlohmann::json::array()},
         {"problem", "tagora: no step before it gives its text. Add a step that does, or name "
                     "one in `uses`."}}}}};
  EXPECT_EQ(nlohmann::json::parse(json.out), expected);
  EXPECT_EQ(json.err, error);
  EXPECT_EQ(json.status, 1);
}

// Many steps of one shape after a text step with the id t.
std::string repeated(const std::string &title, std::size_t steps,
                     const std::function<std::string(std::size_t)> &step) {
  // The text step comes on top of the count, so 300 gives a flow of 301 steps. `step` must return
  // a whole list item, indented by two spaces and ending in a newline.
  std::string text = "flow: 1\ntitle: " + title + "\nsteps:\n  - {type: text, id: t}\n";
  for (std::size_t i = 0; i < steps; ++i)
    text += step(i);
  return text;
}

// checkedJSON must give the same bytes as building the document with checked() and emitting it
// through nlohmann::json. The strings are compared unparsed, so a difference in escaping, key
// order or spacing fails the test.
TEST(FlowCheckCommand, ItsJSONTextIsTheDocumentAsEmitted) {
  struct Case {
    std::string name;
    std::string source;
    std::string text;
  };
  // In the second case the name, title, id and keys hold quotes, backslashes, a tab, a control
  // character and accented letters. Its `uses` keys are out of the byte order in which
  // nlohmann::json keeps object keys: there Z (0x5A) comes before z (0x7A).
  std::vector<Case> cases = {
      {"no steps", "a.flow", "flow: 1\nsteps: []\n"},
      {"texts to escape and keys out of ASCII order", "dir/\"q\"\\.flow",
       "flow: 1\ntitle: \"tab\\there/\\u0001 é\"\nsteps:\n"
       "  - {type: text, id: t}\n"
       "  - {type: nosuch, id: \"s/\\\"\\\\\", uses: {\"é\": t.text, z: t.text, Z: t.text, "
       "\"\\u00e0\": t.text}}\n"},
      {"a step with two problems shows the first", "b.flow",
       "flow: 1\nsteps:\n  - {type: text, id: t}\n  - {type: sonvel}\n  - {type: tagora}\n"},
      // The shapes of the reader's limits, a few hundred steps each.
      {"implied from far back", "c.flow",
       repeated(
           "Implied", 300,
           [](std::size_t i) { return "  - {type: tagora, id: s" + std::to_string(i) + "}\n"; })},
      {"explicit wires", "d.flow",
       repeated("Explicit", 300,
                [](std::size_t i) {
                  // Builds a chain: s0 reads t.text, s1 reads s0.text, and so on up to s299, which
                  // reads s298.text.
                  return "  - {type: template, id: s" + std::to_string(i) + ", uses: {a: " +
                         (i == 0 ? std::string("t") : "s" + std::to_string(i - 1)) + ".text}}\n";
                })},
      {"unknown types", "e.flow",
       repeated(
           "Unknown", 300,
           [](std::size_t i) { return "  - {type: nosuch, id: s" + std::to_string(i) + "}\n"; })},
      {"nothing gives the input", "f.flow",
       repeated(
           "Nothing", 300,
           [](std::size_t i) { return "  - {type: sonvel, id: s" + std::to_string(i) + "}\n"; })},
  };
  for (const auto &entry : flows::Templates::all())
    cases.push_back({"template " + entry.name, entry.name, entry.yaml});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The source is made from a name and a text in memory, so names such as "a.flow" need no file
    // behind them.
    const flows::FlowSource source{c.source, c.text};
    const flows::Flow flow = source.flow();
    const std::string emitted =
        emittedText(nlohmann::json(flows::FlowCheckCommand::checked(source, flow)));
    EXPECT_EQ(flows::FlowCheckCommand::checkedJSON(source, flow), emitted);
  }

  // A name that is not UTF-8 has no JSON text either way.
  const flows::FlowSource latin1{"caf\xE9.flow", "flow: 1\nsteps: []\n"};
  const flows::Flow flow = latin1.flow();
  // The byte 0xE9 followed by a dot is not valid UTF-8. Both ways must refuse it, but with
  // different exceptions: checkedJSON throws JSONEncodingError and emittedText throws RunError.
  EXPECT_THROW(flows::FlowCheckCommand::checkedJSON(latin1, flow), JSONEncodingError);
  EXPECT_THROW(emittedText(nlohmann::json(flows::FlowCheckCommand::checked(latin1, flow))),
               RunError);
}

TEST(FlowCheckCommand, SourceErrorsEndTheCheckBeforeAnyOutput) {
  Scratch scratch;
  scratch.write("two.flow", "flow: 2\nsteps: []\n");
  scratch.write("latin1.flow", "title: Caf\xE9\n");
  // The contents of this file are valid and just its name cannot be encoded, so the failure comes
  // as late as the JSON output. Even then stdout must stay empty.
  scratch.write("caf\xE9.flow", "flow: 1\nsteps: []\n");
  struct Case {
    const char *name;
    const char *flow;
    std::string err;
  };
  const Case cases[] = {
      {"no such file or template", "nothing.flow",
       "no flow file or template named nothing.flow. `velkor flow templates` lists the "
       "templates."},
      {"not UTF-8", "latin1.flow", "could not read latin1.flow as UTF-8 text."},
      {"a read error", "./two.flow",
       "./two.flow: this is a version 2 flow file, and velkor reads version 1."},
      {"a name without JSON text", "caf\xE9.flow", "could not encode the result"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runInPipe({"flow", "check", c.flow, "--json"}, scratch.path());
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + c.err + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(FlowCommands, RunReachesItsBodyForATemplate) {
  Scratch scratch;
  // The template's first step is audio and no file is passed, so this error comes from the run
  // command's own check of its input and shows that the template was found.
  const ProcessResult result = runInPipe({"flow", "run", "filler-words"}, scratch.path());
  EXPECT_EQ(result.err, "Error: this flow starts with an audio step. Pass a file or a folder "
                        "after the flow's name.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

std::string listed(const std::vector<flows::FlowTemplatesCommand::Entry> &entries) {
  // Spacing::shared() is one object for the whole process, and listed runs more than once, so what
  // an earlier call left there is cleared first.
  Spacing::shared().reset();
  // Descriptor 1 is redirected before the Output is made, so the listing is captured and treated
  // as going to a pipe. finish() hands back the text after the listing is done.
  test::Redirect out(1, test::Redirect::To::pipe);
  flows::FlowTemplatesCommand::list(Output(GlobalOptions{false, false, true}), entries);
  return out.finish();
}

TEST(FlowTemplatesCommand, MarksWhatCannotRunAndLeavesOutWhatNoGroupHolds) {
  using Entry = flows::FlowTemplatesCommand::Entry;
  // The steps decide the group: {audio, sonvel} and {watch, x} land under Recordings and {files}
  // under Photos and files, while {} and {sayla} belong to no group. The name column is 10 wide,
  // as long as needs-more and photo-sets, so "clean" is followed by 5 spaces of padding and the
  // gap of 2.
  const std::vector<Entry> entries = {
      {"clean", "Clean", "Runs anywhere.", {"audio", "sonvel"}, true},
      {"needs-more", "Needs more", "Needs a step this build lacks.", {"watch", "x"}, false},
      {"no-steps", "No steps", "Has no steps.", {}, true},
      {"elsewhere", "Elsewhere", "Starts with no input step.", {"sayla"}, true},
      {"photo-sets", "Photo sets", "Sorts photos.", {"files"}, true},
  };
  // "Text" holds none, so it is left out with its gap; the long names of the entries no group
  // lists still set the width.
  EXPECT_EQ(listed(entries), "Recordings\n"
                             "  clean       Runs anywhere.\n"
                             "  needs-more  Needs a step this build lacks.  not on this machine\n"
                             "\n"
                             "Photos and files\n"
                             "  photo-sets  Sorts photos.\n");
  // Without entries nothing is printed, not even a blank line.
  EXPECT_EQ(listed({}), "");
}

TEST(FlowNewCommand, SavingNeverReplacesAFileThatAppearedUnlessAsked) {
  Scratch scratch;
  const std::string target = scratch / "late.flow";
  scratch.write("late.flow", "theirs");
  // The name was free when chosen and is taken by the time the file is whole: it steps aside.
  EXPECT_EQ(flows::FlowNewCommand::save(target, "mine", false), scratch / "late-2.flow");
  EXPECT_EQ(scratch.read("late.flow"), "theirs");
  EXPECT_EQ(scratch.read("late-2.flow"), "mine");
  // "late-2.flow" sorts first because '-' (0x2D) comes before '.' (0x2E).
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"late-2.flow", "late.flow"}));
  // Removed so that the last check of the folder's names sees just the files from the calls below.
  fs::remove(scratch / "late-2.flow");

  // With the last argument true, the taken name is replaced in place. save returns the path it
  // really wrote, which here is the target itself and above was the numbered name.
  EXPECT_EQ(flows::FlowNewCommand::save(target, "mine", true), target);
  EXPECT_EQ(scratch.read("late.flow"), "mine");
  EXPECT_EQ(flows::FlowNewCommand::save(scratch / "new.flow", "fresh", false),
            scratch / "new.flow");
  EXPECT_EQ(scratch.read("new.flow"), "fresh");
  // Written with the usual mode, not a temporary file's 0600.
  const auto permissions = fs::status(scratch / "new.flow").permissions();
  // With a umask of 022, a file created with 0666 ends up as 0644, which has the group read bit
  // that 0600 lacks. The test needs a umask that leaves this bit on.
  EXPECT_NE(permissions & fs::perms::group_read, fs::perms::none);
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"late.flow", "new.flow"}));
}

} // namespace
} // namespace flow_commands_tests
} // namespace vkl
