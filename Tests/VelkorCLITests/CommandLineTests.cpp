// The real program, run as a process: what each command line writes and how it ends.

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "ProcessCapture.hpp"

#include <gtest/gtest.h>
#include <png.h>

namespace vkl::test {
namespace {

// Ends the usage errors of pikto. It names velkor even when the program is started as vk, which
// the help test below checks.
const std::string kPiktoUsage =
    "Usage: velkor pikto [<text>] [--limit <limit>] [--json] [--quiet] [--no-color]\n"
    "  See 'velkor pikto --help' for more information.\n";

// Compares both streams and the status exactly. Wrong usage writes to stderr alone, so a reader of
// stdout gets nothing it could mistake for a result.
TEST(CommandLineTests, EndsEachCommandLineWithItsStatusAndTexts) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    // 64 is the conventional status for wrong usage (EX_USAGE in sysexits.h). It keeps a mistyped
    // command line apart from a command that ran and failed, which ends with 1.
    int status;
  };
  // The texts share one pattern: the error, a help line when a known option or argument is the
  // trouble, then the usage of the innermost command recognised. An option that is not known has
  // no help line to show, and a wrong word after flow gets the usage of flow, not of the root.
  const Case cases[] = {
      {"version", {"--version"}, "0.5.0 (velkor-core 4.1.0)\n", "", 0},
      {"unknown option",
       {"pikto", "--bogus"},
       "",
       "Error: Unknown option '--bogus'\n" + kPiktoUsage,
       64},
      {"unknown option after the text",
       {"pikto", "hello", "--bogus"},
       "",
       "Error: Unknown option '--bogus'\n" + kPiktoUsage,
       64},
      {"missing value",
       {"pikto", "--limit"},
       "",
       "Error: Missing value for '--limit <limit>'\n"
       "Help:  --limit <limit>  How many emoji to suggest. Default 3.\n" +
           kPiktoUsage,
       64},
      {"not a number",
       {"pikto", "--limit", "many", "hello"},
       "",
       "Error: The value 'many' is invalid for '--limit <limit>'\n"
       "Help:  --limit <limit>  How many emoji to suggest. Default 3.\n" +
           kPiktoUsage,
       64},
      {"a fraction for a whole number",
       {"pikto", "--limit=2.5", "hello"},
       "",
       "Error: The value '2.5' is invalid for '--limit <limit>'\n"
       "Help:  --limit <limit>  How many emoji to suggest. Default 3.\n" +
           kPiktoUsage,
       64},
      {"extra positional",
       {"pikto", "one", "two"},
       "",
       "Error: Unexpected argument 'two'\n" + kPiktoUsage,
       64},
      {"missing files",
       {"hesko"},
       "",
       "Error: Missing expected argument '<files> ...'\n"
       "Help:  <files> ...  The audio or video files, or a folder of them.\n"
       "Usage: velkor hesko <files> ... [--recursive] [--json] [--quiet] [--no-color]\n"
       "  See 'velkor hesko --help' for more information.\n",
       64},
      {"no model option on namora",
       {"namora", "--top", "3", "hello"},
       "",
       "Error: Unknown option '--top'\n"
       "Usage: velkor namora [<text>] [--json] [--quiet] [--no-color]\n"
       "  See 'velkor namora --help' for more information.\n",
       64},
      {"not-a-number decimal",
       {"blotti", "--min-confidence", "nan", "hi"},
       "",
       "Error: The value 'nan' is invalid for '--min-confidence <min-confidence>'\n"
       "Help:  --min-confidence <min-confidence>  Redact only what scores above this "
       "confidence, from 0 to 1. Default 0.6.\n"
       "Usage: velkor blotti [<text>] [--min-confidence <min-confidence>] [--json] [--quiet] "
       "[--no-color]\n"
       "  See 'velkor blotti --help' for more information.\n",
       64},
      {"choice outside its values",
       {"models", "--group", "sound"},
       "",
       "Error: The value 'sound' is invalid for '--group <group>'\n"
       "Help:  --group <group>  Only one hub: audio, text, or vision.\n"
       "Usage: velkor models [--group <group>] [--all] [--json] [--quiet] [--no-color]\n"
       "  See 'velkor models --help' for more information.\n",
       64},
      {"unknown option of the default command",
       {"--bogus"},
       "",
       "Error: Unknown option '--bogus'\n"
       "Usage: velkor home [--json] [--quiet] [--no-color]\n"
       "  See 'velkor home --help' for more information.\n",
       64},
      {"help of an unknown command",
       {"help", "bogus"},
       "",
       "Error: Unknown subcommand 'bogus'\n"
       "Usage: velkor <subcommand>\n"
       "  See 'velkor --help' for more information.\n",
       64},
      {"unknown flow subcommand",
       {"flow", "bogus"},
       "",
       "Error: Unexpected argument 'bogus'\n"
       "Usage: velkor flow <subcommand>\n"
       "  See 'velkor flow --help' for more information.\n",
       64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = runProgram(velkorPath(), c.arguments);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

// Runs the program with stdout on /dev/full (every write fails with ENOSPC) or closed, and
// stderr on a pipe.
ProcessResult runWithBrokenStdout(const std::vector<std::string> &arguments, bool closed) {
  // Carries the child's stderr: the child writes to err[1] and this process reads from err[0].
  int err[2];
  if (pipe(err) != 0)
    throw std::runtime_error("pipe failed");
  const std::string program = velkorPath();
  // Owns the texts that argv points into. It must not change once the pointers below are taken, as
  // growing it could move the strings.
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // posix_spawn takes pointers to non-const characters, so the loop goes over references and uses
  // data(). A copy in the loop variable would leave argv pointing at strings already destroyed.
  for (auto &text : args)
    argv.push_back(text.data());
  // The argument list ends at a null pointer; without it the call would read past the array.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin is empty, so a command that would read piped text cannot wait on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The two ways to break stdout give different errors: a closed descriptor fails with EBADF,
  // /dev/full with ENOSPC.
  if (closed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  // The child carries out these actions in the order they are added, so the pipe has to be copied
  // onto stderr before its original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addclose(&actions, err[1]);
  pid_t pid = 0;
  // Returns an error number instead of setting errno, and 0 once the child is started. The child
  // gets this process's environment unchanged.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own writing end. A pipe reports end of file only when no writer
  // is left, so with this end open the read below would wait forever.
  close(err[1]);
  if (spawned != 0)
    throw std::runtime_error("could not start " + program);
  ProcessResult result;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and waiting for
  // it first would then never end. The out field stays empty, as stdout has nowhere to go.
  result.err = readAll(err[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status. It becomes -1, which matches none of the
  // expected values, so a crash fails the test.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(CommandLineTests, ReportsAResultThatCouldNotBeWritten) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    bool closed;
    std::string err;
    int status;
  };
  // The ends of the messages are the system's texts for ENOSPC and EBADF. The last case writes
  // nothing to stdout, so the broken stream must not turn its 64 into a 1.
  const Case cases[] = {
      {"help on a full disk",
       {"--help"},
       false,
       "Error: could not write to stdout: No space left on device\n",
       1},
      {"version on a full disk",
       {"--version"},
       false,
       "Error: could not write to stdout: No space left on device\n",
       1},
      {"help with stdout closed",
       {"pikto", "--help"},
       true,
       "Error: could not write to stdout: Bad file descriptor\n",
       1},
      {"a usage error writes nothing to stdout and keeps its status",
       {"pikto", "--bogus"},
       false,
       "Error: Unknown option '--bogus'\n" + kPiktoUsage,
       64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runWithBrokenStdout(c.arguments, c.closed);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(CommandLineTests, CommandsWithoutABodyParseThenFailClearly) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    // Without the "Error: " in front and the line end, which the check below adds.
    std::string message;
  };
  // Each message comes from a check made after parsing, which shows that the arguments before it
  // were accepted. A lone "-" and "-1" are taken as values and not as options, and "--option=x=1"
  // is split at its first equals sign only.
  const Case cases[] = {
      // The format is refused before the model is looked for, so no network is asked.
      {"short option",
       {"sayla", "-t", "-o", "out.srt", "--format", "HTML", "talk.m4a"},
       "format must be one of text, srt, vtt, txt, json, not HTML."},
      {"a dash as a value",
       {"dorvik", "--transcript", "-", "--format", "CSV", "talk.m4a"},
       "format must be one of text, json, rttm, srt, vtt, txt, not CSV."},
      {"a negative number as a value",
       {"dorvik", "--join", "-1", "talk.m4a"},
       "join must be 0 seconds or more."},
      {"flow subcommand",
       {"flow", "check", "a.flow"},
       "no flow file or template named a.flow. `velkor flow templates` lists the templates."},
      {"run with an unknown id",
       {"run", "XYZ", "--input", "x"},
       "no model named XYZ. Try `velkor models`."},
      {"run with a catalog model that has no runner",
       {"run", "kurvo", "--input", "x"},
       "kurvo has no runner on this platform. `velkor info kurvo` shows where it runs."},
      {"a caption mode that names none, before any download",
       {"snippa", "--captions", "none", "talk.mp4"},
       "captions is burn, srt, or off, not none."},
      {"run with repeated options",
       {"run", "tagora", "--option", "top=2", "--option=x=1"},
       "tagora needs text. Pass it as an argument or pipe it in."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = runProgram(velkorPath(), c.arguments);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + c.message + "\n");
    // 1 and not 64: the command line itself was understood.
    EXPECT_EQ(result.status, 1);
  }
}

TEST(CommandLineTests, InfinityAndNotANumberFailTheRangeChecksOfRunOptions) {
  fixtures::TemporaryFolder folder;
  const std::string photo = folder.file("red.png");
  testsupport::PNGImage red;
  red.width = 2;
  red.height = 2;
  red.colour = PNG_COLOR_TYPE_RGB;
  // Two by two pixels with three samples each make 12 bytes.
  red.samples = testsupport::Bytes(12, 0);
  // Steps from one red sample to the next and leaves green and blue at 0, so the picture is plain
  // red.
  for (std::size_t i = 0; i < red.samples.size(); i += 3)
    red.samples[i] = 255;
  fixtures::writeFile(photo, testsupport::png(red));
  const std::string talk = folder.file("talk.wav");
  fixtures::writeTestAudio(talk, 0.5);
  const std::string clip = folder.file("clip.mp4");
  // Half a second of picture without sound, for the runner that takes frames from a video.
  fixtures::writeVideoOnly(clip, 0.5);
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // Not-a-number compares false with everything, so a check that asks whether a value is below 0
  // or above 1 would let it through. Infinity parses as a number as well, and 1e999 is too large
  // for a double. All of these have to end in the ordinary range message.
  const Case cases[] = {
      {"guardel infinity",
       {"guardel", "--file", photo, "--option", "threshold=inf"},
       "threshold must be between 0 and 1."},
      {"guardel not a number",
       {"guardel", "--file", photo, "--option", "threshold=nan"},
       "threshold must be between 0 and 1."},
      {"guardel overflow",
       {"guardel", "--file", photo, "--option", "threshold=1e999"},
       "threshold must be between 0 and 1."},
      {"dorvik infinity",
       {"dorvik", "--file", talk, "--option", "min-share=inf"},
       "min-share must be between 0 and 1."},
      {"dorvik not a number",
       {"dorvik", "--file", talk, "--option", "min-share=NaN"},
       "min-share must be between 0 and 1."},
      {"dorvik join not a number",
       {"dorvik", "--file", talk, "--option", "join=nan"},
       "join must be 0 seconds or more."},
      {"lumek not a number",
       {"lumek", "--file", clip, "--option", "every=nan"},
       "every must be 0.1 seconds or more."},
      {"lumek negative infinity on a photo",
       {"lumek", "--file", photo, "--option", "every=-inf"},
       "every must be 0.1 seconds or more."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave out "run", which is the same for all of them.
    std::vector<std::string> arguments = {"run"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Refused before any download: no hub answers, and the cache is empty.
    const ProcessResult result = runProgram(
        velkorPath(), arguments,
        {{"XDG_CACHE_HOME", folder.file("cache")}, {"VKL_TEST_HUB_BASE", "http://127.0.0.1:1"}});
    EXPECT_EQ(result.out, "");
    // The exact text matters for the order of steps: if the runner looked for its model before
    // checking the option, an error about the download would stand here instead.
    EXPECT_EQ(result.err, "Error: " + c.message + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(CommandLineTests, FlagsAroundTheTextReachTheRunner) {
  // The runner then wants its model from a hub that is not there: no network is asked.
  for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
           {"pikto", "--json", "hello"}, {"pikto", "hello", "--json"}}) {
    // The second argument tells the two orders apart: "--json" when the flag comes first, "hello"
    // when the text does.
    SCOPED_TRACE(arguments[1]);
    // The hub address is a local port where no hub is expected, so the run ends with an error soon
    // after the runner asks for its model.
    ProcessResult result = runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                                      {{"VKL_TEST_HUB_BASE", "http://127.0.0.1:1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Searching backwards from position 0 can match only at position 0, so this is a test for how
    // the text begins. The same form is used in the tests below.
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    // A usage text would mean that the parser refused the flag. Its absence, together with status
    // 1, shows that both orders got past parsing.
    EXPECT_EQ(result.err.find("Usage"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("cannot run yet"), std::string::npos) << result.err;
  }
}

TEST(CommandLineTests, DefaultCommandAliasAndTerminatorReachTheirCommands) {
  {
    SCOPED_TRACE("no arguments runs home");
    // COLUMNS fixes the width of the output, so the layout does not depend on the terminal that
    // runs the tests.
    const ProcessResult result = runProgram(velkorPath(), {}, {{"COLUMNS", "100"}});
    EXPECT_EQ(result.status, 0) << result.err;
    // The line break in front ties the heading to the start of a line.
    EXPECT_NE(result.out.find("\nHelp\n  velkor models "), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n\nvelkor 0.5.0, velkor-core 4.1.0\n")) << result.out;
  }
  {
    SCOPED_TRACE("--json alone runs home");
    const ProcessResult result = runProgram(velkorPath(), {"--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The option goes to the default command, whose JSON output is an array.
    EXPECT_EQ(result.out.front(), '[');
  }
  {
    SCOPED_TRACE("alias");
    const ProcessResult result = runProgram(velkorPath(), {"ls", "--all"}, {{"COLUMNS", "100"}});
    EXPECT_EQ(result.status, 0) << result.err;
    // Anchored to the start of a line, so the name has to begin a row and not just appear in a
    // description.
    EXPECT_NE(result.out.find("\nkurvo "), std::string::npos) << result.out;
  }
  {
    SCOPED_TRACE("terminator: the word after -- is the model id");
    // After the terminator a word with leading dashes is a plain argument. Without it, this one
    // would be refused as an unknown option.
    const ProcessResult result = runProgram(velkorPath(), {"info", "--", "--odd-id"});
    // An unknown model counts as wrong usage for info, whereas the run command ends with 1 for the
    // same mistake.
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: No model named --odd-id. Try `velkor models`.\n", 0), 0u)
        << result.err;
  }
}

TEST(CommandLineTests, PrintsHelpForEveryWayOfAsking) {
  // The reference for the rest of this test: the other ways of asking have to print the same
  // bytes.
  const ProcessResult dashed = runProgram(velkorPath(), {"pikto", "--help"});
  EXPECT_EQ(dashed.status, 0);
  EXPECT_EQ(dashed.err, "");
  EXPECT_EQ(dashed.out.rfind("OVERVIEW: Multilingual on-device emoji suggestion.\n", 0), 0u);
  EXPECT_NE(dashed.out.find("  --limit <limit>         How many emoji to suggest. Default 3.\n"),
            std::string::npos);
  EXPECT_NE(dashed.out.find("USAGE: velkor pikto [<text>] [--limit <limit>] [--json] [--quiet] "
                            "[--no-color]\n"),
            std::string::npos);

  struct Case {
    const char *name;
    std::vector<std::string> arguments;
  };
  // A help flag wins wherever it stands, even after an option that already has its value, and
  // "help" may be combined with a help flag on either side of the command name.
  const Case same[] = {{"short", {"pikto", "-h"}},
                       {"help pseudo-command", {"help", "pikto"}},
                       {"help after an option", {"pikto", "--limit", "2", "--help"}},
                       {"help flag after the pseudo-command", {"help", "pikto", "--help"}},
                       {"short help flag before the command", {"help", "-h", "pikto"}}};
  for (const Case &c : same) {
    SCOPED_TRACE(c.name);
    ProcessResult result = runProgram(velkorPath(), c.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, dashed.out);
  }

  // The same program under its short name. The messages do not take the name it was started with.
  const ProcessResult asVk = runProgram(vkPath(), {"pikto", "--bogus"});
  EXPECT_EQ(asVk.err, "Error: Unknown option '--bogus'\n" + kPiktoUsage)
      << "help always says velkor";
  const ProcessResult vkHelp = runProgram(vkPath(), {"pikto", "--help"});
  EXPECT_EQ(vkHelp.out, dashed.out);

  const ProcessResult namora = runProgram(velkorPath(), {"help", "namora"});
  EXPECT_EQ(namora.status, 0);
  EXPECT_NE(namora.out.find("USAGE: velkor namora [<text>] [--json] [--quiet] [--no-color]\n"),
            std::string::npos);

  // A command that only groups others prints its help and succeeds when no subcommand is given.
  const ProcessResult flow = runProgram(velkorPath(), {"flow"});
  EXPECT_EQ(flow.status, 0);
  EXPECT_EQ(flow.out, runProgram(velkorPath(), {"flow", "--help"}).out);
  EXPECT_EQ(flow.out, runProgram(velkorPath(), {"help", "flow"}).out);
  // Asking for help about help gives the help of the root, so that output is the reference for the
  // loop below.
  const ProcessResult root = runProgram(velkorPath(), {"--help"});
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"help", "--help"}, std::vector<std::string>{"help", "-h"}}) {
    SCOPED_TRACE(arguments.back());
    const ProcessResult result = runProgram(velkorPath(), arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, root.out);
  }
  // The help word also works inside a group, where it looks up the subcommands of that group.
  EXPECT_EQ(runProgram(velkorPath(), {"flow", "help", "check"}).out,
            runProgram(velkorPath(), {"flow", "check", "--help"}).out);
}

TEST(CommandLineTests, RootHelpListsTheDiscussionAndTheSubcommandsInOrder) {
  const ProcessResult result = runProgram(velkorPath(), {"--help"});
  // Fatal, because the checks below are about the text of a successful run.
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out.rfind("OVERVIEW: Run Velkor Labs on-device models from the terminal.\n\n"
                             "velkor runs small, focused models on your own machine. They suggest "
                             "emoji, redact personal details, transcribe speech, cut clips, and "
                             "sort photos. Each model downloads once, and nothing leaves the "
                             "device when it runs.\n\nRun a model by its verb, such as `velkor "
                             "pikto \"pay my bills\"`, or by its id with `run`.",
                             0),
            0u);
  // The order of the listing, not of the alphabet. Each name is searched for after the one before,
  // so two names that change places fail the test, while an extra command between them does not.
  const std::vector<std::string> order = {
      "home (default)", "models", "search",  "info",  "doctor", "pull",   "cache",  "run",
      "pikto",          "blotti", "tagora",  "glosk", "sonvel", "tonkel", "dorvik", "sayla",
      "hesko",          "snippa", "guardel", "lumek", "flow",   "schema", "docs",   "setup",
      "update",         "namora"};
  // The search starts at this heading, so command names in the introduction above it cannot match.
  size_t at = result.out.find("SUBCOMMANDS:\n");
  ASSERT_NE(at, std::string::npos);
  for (const std::string &name : order) {
    SCOPED_TRACE(name);
    // The line break, the two spaces and the space after the name tie the match to a whole entry,
    // so "run" is not found inside a longer word or a description.
    size_t next = result.out.find("\n  " + name + " ", at);
    // Fatal, because going on with npos would wrap round to 0 when 1 is added below, and the next
    // search would start again from the top.
    ASSERT_NE(next, std::string::npos);
    // Steps past the line break that began this match, so the next search cannot find the same
    // entry again and finds the break that ends this line.
    at = next + 1;
  }
}

TEST(CommandLineTests, WritesCompletionScripts) {
  const ProcessResult bash = runProgram(velkorPath(), {"--generate-completion-script", "bash"});
  EXPECT_EQ(bash.status, 0);
  // One completion function is registered for both names of the program.
  EXPECT_NE(bash.out.find("complete -o default -F _velkor velkor vk\n"), std::string::npos);
  EXPECT_NE(bash.out.find("' lumek') echo '--has --not --strict"), std::string::npos);
  const ProcessResult fish = runProgram(velkorPath(), {"--generate-completion-script", "fish"});
  EXPECT_NE(fish.out.find("complete -c vk -n '__fish_seen_subcommand_from pikto' -l limit -r"),
            std::string::npos);
  const ProcessResult other = runProgram(velkorPath(), {"--generate-completion-script", "tcsh"});
  // A shell without a script counts as wrong usage, and nothing goes to stdout, so redirecting the
  // output into a file does not store an error text as a script.
  EXPECT_EQ(other.status, 64);
  EXPECT_EQ(other.out, "");
}

TEST(CommandLineTests, BashCompletionCompletesSubcommandsAndOptions) {
  // The script is run by a real bash here, so the test is skipped where there is none.
  if (access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "no bash";
  const std::string script = runProgram(velkorPath(), {"--generate-completion-script", "bash"}).out;
  // Plays the part of bash: it loads the script, sets the words typed so far and the index of the
  // one being completed, calls the function and prints what it leaves in COMPREPLY. The index
  // counts from 0, so 2 is "ch" in the first call and "--sp" in the second.
  const std::string probe =
      script + "COMP_WORDS=(velkor flow ch); COMP_CWORD=2; _velkor; echo \"${COMPREPLY[*]}\"\n"
               "COMP_WORDS=(velkor sayla --sp); COMP_CWORD=2; _velkor; echo \"${COMPREPLY[*]}\"\n";
  const ProcessResult result = runProgram("/bin/bash", {"-c", probe});
  // The candidates of one call are joined by spaces on one line, so a second match for "ch" or
  // "--sp" would show up here.
  EXPECT_EQ(result.out, "check\n--speakers\n");
}

} // namespace
} // namespace vkl::test
