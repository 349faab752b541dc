// Inputs from folders, output names that never overwrite, and the option map of a run.

#include "ProcessCapture.hpp"

#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/Inputs.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace vkl::test {
namespace {

namespace fs = std::filesystem;

class FilesTests : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("vkl-files-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would add files that the exact listings
    // do not expect.
    fs::remove_all(root);
    fs::create_directories(root);
    // The working directory belongs to the whole process, so the old one is kept for TearDown. The
    // tests need the change because they pass relative paths and expect names under `root`.
    previous = fs::current_path();
    fs::current_path(root);
  }
  void TearDown() override {
    // Going back comes first, so the process is not left standing in a folder that is then
    // deleted.
    fs::current_path(previous);
    fs::remove_all(root);
  }
  static void touch(const fs::path &path) {
    // A bare name such as `full.txt` has an empty parent path, so the current folder stands in for
    // it.
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream(path) << "x";
  }
  fs::path root, previous;
};

TEST_F(FilesTests, ExpandsFoldersByExtension) {
  for (const char *name : {"talks/b.mp3", "talks/A.wav", "talks/.hidden.mp3", "talks/notes.txt",
                           "talks/old/c.m4a", "only/notes.txt", "only/old/d.wav"})
    touch(name);
  // The target is read from the link's own folder, so from talks/old it leads to the root. The
  // recursive case must follow it to reach only/old/d.wav, yet must not enter `talks` a second
  // time.
  fs::create_symlink("../..", "talks/old/up"); // a loop back to an ancestor
  fs::create_symlink("missing.wav", "talks/dangling.wav");
  const auto &audio = extensions(RunInputKind::file);
  struct Case {
    const char *name;
    std::vector<std::string> paths;
    bool recursive;
    Inputs::Expanded expanded;
  };
  // The last field is true for a folder or for several paths, and false for one file or none.
  // Skipped names are relative to the folder given, hence `notes.txt` and not `talks/notes.txt`.
  // The hidden file and the dangling link appear in neither list. A path that is not a folder
  // passes unchecked: `notes.txt` is kept despite its extension, and neither it nor `gone.wav`
  // exists in the root.
  const Case cases[] = {
      {"flat", {"talks"}, false, {{"talks/A.wav", "talks/b.mp3"}, {"notes.txt"}, true}},
      {"one slash after a folder typed with its own",
       {"talks//"},
       false,
       {{"talks/A.wav", "talks/b.mp3"}, {"notes.txt"}, true}},
      {"recursive",
       {"talks"},
       true,
       {{"talks/A.wav", "talks/b.mp3", "talks/old/c.m4a", "talks/old/up/only/old/d.wav"},
        {"notes.txt", "old/up/only/notes.txt"},
        true}},
      {"a file stays as typed", {"notes.txt"}, false, {{"notes.txt"}, {}, false}},
      {"a missing file stays", {"gone.wav"}, false, {{"gone.wav"}, {}, false}},
      {"two files", {"a.wav", "b.wav"}, false, {{"a.wav", "b.wav"}, {}, true}},
      {"nothing", {}, false, {{}, {}, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inputs::expand(c.paths, audio, "audio or video", c.recursive), c.expanded);
  }

  struct Failure {
    const char *name;
    std::vector<std::string> paths;
    std::string noun;
    std::string message;
  };
  // The image extensions are used so that no file here matches; the noun is only wording and does
  // not affect the search. The hint about --recursive needs a subfolder that was passed over:
  // `only` has `old`, while `only/old` has none.
  const Failure failures[] = {
      {"subfolders passed over",
       {"only"},
       "audio or video",
       "no audio or video files in only. Pass --recursive to look inside its folders."},
      {"no noun",
       {"only/old", "only"},
       "",
       "no files in only/old, only. Pass --recursive to look inside its folders."},
      {"no hint without subfolders", {"only/old"}, "image", "no image files in only/old."},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.name);
    try {
      Inputs::expand(f.paths, extensions(RunInputKind::image), f.noun, false);
      ADD_FAILURE() << "no error";
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), f.message);
    }
  }
  // Only the last path component counts, so the dot in `dir.d` does not give Makefile an
  // extension.
  EXPECT_EQ(lowercaseExtension("dir.d/Clip.MOV"), "mov");
  EXPECT_EQ(lowercaseExtension("dir.d/Makefile"), "");
}

TEST_F(FilesTests, NamesOutputsBesideTheInputWithoutTakingANameTwice) {
  touch("report.json");
  touch("report-2.json");
  touch("Makefile");
  const std::string here = root.string() + "/";
  struct Case {
    const char *name;
    std::string got;
    std::string expected;
  };
  // Each `got` is worked out while the table is built, after the files above exist. Numbering
  // starts at 2 and goes before the extension: with report.json and report-2.json taken, the
  // answer is report-3.json. The plain name is not offered even when it is free, as `.env` shows,
  // and its leading dot does not start an extension. `./sub/../Makefile` resolves although `sub`
  // does not exist.
  const Case cases[] = {
      {"sibling keeps the extension as typed",
       Destination::sibling("clip.MOV", "_sonvel", std::nullopt), here + "clip_sonvel.MOV"},
      {"sibling with an extension", Destination::sibling("talk.m4a", "_sonvel", "wav"),
       here + "talk_sonvel.wav"},
      {"sibling without an extension", Destination::sibling("sub/Makefile", "_x", std::nullopt),
       here + "sub/Makefile_x"},
      {"first free skips taken numbers", Destination::firstFreeName(here + "report.json"),
       here + "report-3.json"},
      {"no extension", Destination::firstFreeName(here + "Makefile"), here + "Makefile-2"},
      {"hidden file", Destination::firstFreeName(here + ".env"), here + ".env-2"},
      {"a relative path gives an absolute one", Destination::firstFreeName("report.json"),
       here + "report-3.json"},
      {"so does one through ./", Destination::firstFreeName("./sub/../Makefile"),
       here + "Makefile-2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST_F(FilesTests, AllNamesTakenIsAnErrorNeverAnOverwrite) {
  touch("full.txt");
  // Together with full.txt this takes each number that would be tried, 2 to 9999. Leaving out a
  // single one would give the call a free name and no error.
  for (int n = 2; n <= 9999; ++n)
    std::ofstream("full-" + std::to_string(n) + ".txt");
  const std::string path = (root / "full.txt").string();
  try {
    Destination::firstFreeName(path);
    ADD_FAILURE() << "no error";
  } catch (const RunError &error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  // Without force, the lack of a free name is reported when the name is chosen and not only when
  // the file is created.
  EXPECT_THROW(Destination::choose(path, "other.wav", std::nullopt, false), RunError);
  EXPECT_THROW(Destination::create(path, false), RunError);
  EXPECT_EQ(Destination::choose(path, "other.wav", std::nullopt, true), path) << "--force replaces";
}

TEST_F(FilesTests, RefusesAnOutputThatIsTheInput) {
  touch("in.wav");
  fs::create_symlink("in.wav", "link.wav");
  fs::create_hard_link("in.wav", "hard.wav");
  touch("other.wav");
  fs::create_directories("out");
  const std::string refusal = "the output would replace the input. Choose another --output.";
  // An empty `chosen` means the call must be refused.
  struct Case {
    const char *name;
    std::string candidate;
    std::optional<std::string> outputDir;
    bool force;
    std::optional<std::string> chosen;
  };
  // The comparison is by file and not by spelling, so both kinds of link to in.wav are caught, and
  // force does not lift the refusal. With an output folder only the candidate's file name is kept:
  // `sub/in.wav` into `.` becomes in.wav, which is the input, and `x/in_sonvel.wav` loses its `x`.
  const Case cases[] = {
      {"same path", "in.wav", std::nullopt, false, std::nullopt},
      {"dot path", "./in.wav", std::nullopt, true, std::nullopt},
      {"symbolic link", "link.wav", std::nullopt, true, std::nullopt},
      {"hard link", "hard.wav", std::nullopt, false, std::nullopt},
      {"output folder holding the input", "sub/in.wav", ".", false, std::nullopt},
      // It steps aside when it is placed, numbered from this name.
      {"taken stays for now", "other.wav", std::nullopt, false, (root / "other.wav").string()},
      {"forced keeps the name", "other.wav", std::nullopt, true, (root / "other.wav").string()},
      {"into a new folder", "x/in_sonvel.wav", "made/deep", false,
       (root / "made/deep/in_sonvel.wav").string()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // When a refusal was expected but a path came back, the empty optional differs from it and
      // the case fails here.
      EXPECT_EQ(Destination::choose(c.candidate, "in.wav", c.outputDir, c.force), c.chosen);
    } catch (const RunError &error) {
      EXPECT_FALSE(c.chosen.has_value()) << error.what();
      EXPECT_EQ(std::string(error.what()), refusal);
    }
  }
}

TEST_F(FilesTests, CreatesOutputsExclusively) {
  const std::string path = (root / "clip.srt").string();
  Destination::File first = Destination::create(path, false);
  Destination::File second = Destination::create(path, false);
  EXPECT_EQ(first.path(), path);
  EXPECT_EQ(second.path(), (root / "clip-2.srt").string()) << "two runs never share one file";
  // The three bytes give the file a size, so that the zero found later shows the forced create
  // really replaced the content.
  ASSERT_EQ(::write(first.fd(), "old", 3), 3);
  {
    // The inner scope ends the forced file's life before the size is read.
    Destination::File forced = Destination::create(path, true);
    EXPECT_EQ(forced.path(), path);
  }
  EXPECT_EQ(fs::file_size(path), 0u) << "--force replaces the file";
  // An existence check that follows links would report this name as free, since the target is
  // missing. The link itself must count as taken: the output goes to dangling-2.srt, and
  // elsewhere.srt does not come into being.
  fs::create_symlink("elsewhere.srt", root / "dangling.srt");
  Destination::File besideLink = Destination::create((root / "dangling.srt").string(), false);
  EXPECT_EQ(besideLink.path(), (root / "dangling-2.srt").string())
      << "a link is never written through";
  EXPECT_FALSE(fs::exists(root / "elsewhere.srt"));
}

TEST_F(FilesTests, PlacesAWholeFileWithoutTakingANameTwice) {
  // Writes the finished file that is to be placed. Each case needs a new one because placing moves
  // it away, and its text is the case's own name, so the content shows which file ended up under
  // the target.
  const auto pending = [&](const std::string &text) {
    const std::string path = (root / ".pending").string();
    std::ofstream(path) << text;
    return path;
  };
  touch("clip.mp4");
  struct Case {
    const char *name;
    std::string target;
    bool force;
    std::string placed;
  };
  // The order matters, as each case leaves its file for the next. Asking for clip.mp4 gives
  // clip-2, then clip-3, then clip-5 because clip-4 is a dangling link. The number is counted from
  // the name asked for each time, not from the last one given.
  const Case cases[] = {
      {"a free name", "new.mp4", false, "new.mp4"},
      {"a name taken since it was chosen", "clip.mp4", false, "clip-2.mp4"},
      {"taken twice", "clip.mp4", false, "clip-3.mp4"},
      {"past a link to nowhere, from the name asked for", "clip.mp4", false, "clip-5.mp4"},
      {"--force replaces", "clip.mp4", true, "clip.mp4"},
  };
  fs::create_symlink("nowhere", root / "clip-4.mp4");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = pending(c.name);
    EXPECT_EQ(Destination::place(from, c.target, c.force), (root / c.placed).string());
    EXPECT_FALSE(fs::exists(from));
    std::ifstream in(root / c.placed);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, c.name) << "the whole file under its name";
  }
  // A source that is missing surfaces as a system error, unlike the RunError given when names run
  // out.
  EXPECT_THROW(Destination::place((root / "gone").string(), "x.mp4", false), std::system_error);
}

TEST(RunArgumentsTests, ReadsKeyValueTextsAndTypedValues) {
  // The later `top` wins over `Top`, since both fold to one key. `limit` has no `=` and is
  // dropped, `note=a=b` splits at the first `=`, and `empty=` is kept with an empty value.
  const RunArguments arguments({"Top=5", "top=7", "limit", "note=a=b", "empty="});
  EXPECT_EQ(arguments.values,
            (std::map<std::string, std::string>{{"top", "7"}, {"note", "a=b"}, {"empty", ""}}));
  EXPECT_EQ(arguments.value("TOP"), "7");
  // U+212A is the Kelvin sign, whose Unicode lower case is a plain `k`. Folding ASCII letters only
  // would leave the key different from `speakers`.
  EXPECT_EQ(RunArguments({"SPEA\u212AERS=true"}).values,
            (std::map<std::string, std::string>{{"speakers", "true"}}))
      << "keys are lower-cased by the Unicode mapping";
  struct Case {
    std::string text;
    std::optional<long long> integer;
    std::optional<double> decimal;
  };
  // The whole text must be a number: a leading space, a trailing space or the `x` in `2x` gives
  // nothing. Twenty nines do not fit a long long, so the integer is empty and not clamped, while
  // the decimal reads 1e20. `12.0` is a decimal but not an integer.
  const Case cases[] = {
      {"+12", 12, 12},
      {"-3", -3, -3},
      {"12.0", std::nullopt, 12},
      {" 1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20},
      {"0.25", std::nullopt, 0.25},
      {"1e-3", std::nullopt, 0.001},
      {"2x", std::nullopt, std::nullopt},
      // Values as strtod reads them, for the runners' range checks to refuse.
      {"nan", std::nullopt, std::numeric_limits<double>::quiet_NaN()},
      {"NaN(7)", std::nullopt, std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::nullopt, std::numeric_limits<double>::infinity()},
      {"-Infinity", std::nullopt, -std::numeric_limits<double>::infinity()},
      {"1e999", std::nullopt, std::numeric_limits<double>::infinity()},
      {"inf ", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const RunArguments one({"v=" + c.text});
    EXPECT_EQ(one.integer("V"), c.integer);
    const std::optional<double> decimal = one.decimal("v");
    // This must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(decimal.has_value(), c.decimal.has_value());
    if (!c.decimal)
      continue;
    // NaN is unequal even to itself, so an equality check could not pass for it.
    if (std::isnan(*c.decimal)) {
      EXPECT_TRUE(std::isnan(*decimal));
    } else {
      EXPECT_EQ(*decimal, *c.decimal);
    }
  }
  EXPECT_EQ(arguments.integer("missing"), std::nullopt);
}

TEST(RunnersTests, TableHoldsTheThirteenRunnersAndNothingElse) {
  const auto &table = Runners::table();
  std::vector<std::string> ids;
  for (const RunnerRow &row : table)
    ids.push_back(row.id);
  // Comparing vectors fixes the order of the table as well as its content.
  EXPECT_EQ(ids, (std::vector<std::string>{"pikto", "blotti", "tagora", "sonvel", "tonkel", "glosk",
                                           "guardel", "lumek", "dorvik", "snippa", "sayla", "hesko",
                                           "namora"}));
  EXPECT_EQ(extensions(RunInputKind::visual).size(), 13u);
  EXPECT_EQ(extensions(RunInputKind::file).size(), 11u);
  EXPECT_TRUE(extensions(RunInputKind::text).empty());
  EXPECT_EQ(textValue(RunInputKind::visual), "visual");
  const RunnerRegistry &shared = Runners::shared();
  EXPECT_EQ(shared.find("kurvo"), nullptr);
  EXPECT_EQ(shared.excluded().size(), 2u);
  EXPECT_EQ(shared.excluded().at("pendro"),
            "refines Apple SpeechAnalyzer timestamps; sayla already times every word");
  EXPECT_TRUE(shared.unavailable().empty());
  // Each id must be found on one side: as a runner in the registry or as pending. The sum stays 13
  // when a runner moves from pending to built, so the check holds whichever of them this build
  // contains.
  EXPECT_EQ(
      shared.all().size() +
          [&] {
            size_t pending = 0;
            for (const std::string &id : ids)
              pending += shared.isPending(id);
            return pending;
          }(),
      13u)
      << "every runner is either built or awaiting its module";

  // A verb's model options are its runner's rows where the two tables agree name for name.
  for (const char *id : {"pikto", "blotti", "tagora", "glosk", "sonvel", "tonkel", "guardel"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Runners::optionRows(id).empty());
  }
  EXPECT_TRUE(Runners::optionRows("hesko").empty());
  EXPECT_EQ(Runners::optionRows("pikto"),
            (std::vector<RunOption>{{"limit", "How many emoji to suggest. Default 3."}}));
  for (const RunnerRow &row : table) {
    // A new set for each row: option names must be unique within one runner, while two runners may
    // share a name.
    std::set<std::string> names;
    for (const RunOption &option : row.options)
      EXPECT_TRUE(names.insert(option.name).second) << row.id << " " << option.name;
  }
}

} // namespace
} // namespace vkl::test
