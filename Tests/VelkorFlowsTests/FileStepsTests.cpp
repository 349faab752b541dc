/*
 * Checks the file steps on real files in a TestFolder: how target names are formed, what a plan
 * shows, and what applying it leaves on disk. The FileStepsTest fixture builds a run for one step,
 * calls the step directly and keeps the run and its context, so a test can then read the shown
 * lines, the remark and the written paths of the latest call. Other tests call FileOps::names,
 * fill and apply without a flow. Snapshots and file contents serve to show that files already
 * there were not replaced.
 */
#include "VelkorFlows/FileSteps.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"

#include "ImageFixtures/ImageFixtures.hpp"
#include "TestFolder.hpp"
#include "TreeSnapshot/TreeSnapshot.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace vkl::flows;
using vkl::flows::testing::TestFolder;
using vkl::flows::testing::whileACopyIsMade;
using vkl::testsupport::snapshot;
namespace fs = std::filesystem;

namespace {

std::string contents(const std::string &path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty text,
  // so a check against non-empty contents also proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JPEG whose EXIF capture date is `date` ("yyyy:MM:dd HH:mm:ss").
std::string photo(const TestFolder &folder, const std::string &name, const std::string &date) {
  vkl::testsupport::JPEGImage image;
  image.width = 2;
  image.height = 2;
  image.samples.assign(12, 128);
  image.exif = vkl::testsupport::exifWithCaptureDate(date);
  const auto bytes = vkl::testsupport::jpeg(image);
  return folder.write(name, std::string(bytes.begin(), bytes.end()));
}

class FileStepsTest : public ::testing::Test {
protected:
  // The step under test is the last in the flow, where run() looks for it. The target folder
  // defaults to `out` inside the test folder, and apply decides between planning and changing
  // files.
  std::shared_ptr<FlowRun> makeRun(const std::string &type, bool apply) {
    const std::string yaml = "flow: 1\nsteps:\n  - type: files\n  - type: " + type + "\n";
    return std::make_shared<FlowRun>(FlowFile::read(yaml), Binding::paths({folder.path()}),
                                     FlowOptions{folder / "out", folder.path(), false, apply, {}},
                                     std::make_shared<FlowModels>(),
                                     std::make_unique<vkl::Progress>(vkl::Palette{}, true));
  }

  // Runs the step of `type` over `files` with the settings given.
  StepOutputs run(const std::string &type, const std::vector<std::string> &files,
                  std::map<std::string, Param> params, bool apply,
                  std::optional<Value> a = std::nullopt) {
    // Each call replaces the run and then the context made from it, so shown(), remark() and
    // written() tell about the latest call alone, and a test must read them before it runs the
    // next step.
    run_ = makeRun(type, apply);
    context_ = std::make_unique<StepContext>(*run_, run_->flow().steps.back(), 2);
    std::vector<Value::Item> items;
    for (const std::string &file : files)
      items.push_back(Value::image(file));
    std::map<std::string, Value> inputs{{"files", Value::list(std::move(items))}};
    if (a)
      inputs.emplace("a", *a);
    // The step's own function is called without the engine, so a StepError reaches the test
    // instead of becoming a failed record.
    return Steps::find(type)->run(StepRun{inputs, std::move(params), context_.get()});
  }

  std::vector<std::string> shown() const {
    std::vector<std::string> lines;
    for (const ShownValue &value : run_->shownValues())
      lines.insert(lines.end(), value.text.begin(), value.text.end());
    return lines;
  }

  TestFolder folder;
  std::shared_ptr<FlowRun> run_;
  std::unique_ptr<StepContext> context_;
};

TEST(FileOpsNames, ByPatternCaseAndWidth) {
  TestFolder folder;
  const std::string a = photo(folder, "a.jpg", "2024:05:01 09:00:00");
  const std::string b = photo(folder, "b.jpg", "2024:05:01 10:00:00");
  const std::string c = photo(folder, "c.jpg", "2024:05:01 11:00:00");
  EXPECT_EQ(FileOps::names({a, b, c}, "{{date}}-{{n}}", {}),
            (std::vector<std::string>{"2024-05-01-1.jpg", "2024-05-01-2.jpg", "2024-05-01-3.jpg"}));
  // Numbers are padded to the width of the count: 12 files need two digits, so the first is 01,
  // while the three files above stay at one digit.
  std::vector<std::string> twelve(12, a);
  const auto numbered = FileOps::names(twelve, "{{n}}", {});
  EXPECT_EQ(numbered.front(), "01.jpg");
  EXPECT_EQ(numbered.back(), "12.jpg");
  // Names are compared without regard to case, as they would collide on a file system that ignores
  // it. The extension is put in lower case, so photo.JPG would become photo.jpg, which clashes
  // with Photo.jpg and turns into photo-2.jpg.
  EXPECT_EQ(FileOps::names({"/x/Photo.jpg", "/y/photo.JPG"}, "{{name}}", {}),
            (std::vector<std::string>{"Photo.jpg", "photo-2.jpg"}));
  EXPECT_EQ(FileOps::names({"/x/IMG_1.JPG"}, "{{name}}", {}),
            std::vector<std::string>{"IMG_1.jpg"});
  // Without a label the pattern fills to nothing, and the source's own name is used instead.
  EXPECT_EQ(FileOps::names({"/x/keep.png"}, "{{a}}", {std::nullopt}),
            std::vector<std::string>{"keep.png"});
  EXPECT_EQ(FileOps::names({a}, "{{date}}/{{n}}", {}),
            std::vector<std::string>{"2024-05-01/1.jpg"});
}

TEST(FileOpsNames, PatternsAreCleanedAndNeverLeaveTheirFolder) {
  const struct {
    const char *pattern;
    const char *label;
    const char *expected;
  } cases[] = {
      {"{{a}}", "a:b", "a-b"},     {"{{a}}", " .x", "x"},         {"{{a}}", "../..", ""},
      {"{{a}}", "/x", "x"},        {"{{a}}", "a\\b\tc", "a-b-c"}, {"{{a}}/{{a}}", "..", ""},
      {"{{a}}", "trip. ", "trip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // fill returns the name without an extension: "a:b" gives "a-b", not "a-b.jpg". Parts made of
    // dots alone vanish, so ".." on both sides of a slash leaves an empty text, and a leading
    // slash is dropped, which keeps the result relative.
    EXPECT_EQ(FileOps::fill(c.pattern, "/p/file.jpg", 1, 1, Value::text(c.label)), c.expected);
  }
}

TEST_F(FileStepsTest, APlanChangesNothingOnDisk) {
  const std::string a = folder.write("a.txt", "a");
  const std::string b = folder.write("sub/b.txt", "b");
  folder.write("out/a.txt", "other");
  const auto before = snapshot(folder.path());
  run("copy", {a, b}, {{"folder", Param("sorted")}, {"subfolder", Param("{{a}}")}}, false,
      Value::list({Value::text("x"), Value::text("y")}));
  run("rename", {a, b}, {{"mode", Param("rename")}}, false);
  run("copy", {a}, {{"mode", Param("move")}}, false);
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST_F(FileStepsTest, PlansAreShownWithTheirRemark) {
  const std::string a = folder.write("a.txt", "a");
  const std::string b = folder.write("b.txt", "b");
  run("copy", {a, b}, {}, false);
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"would copy " + a + " to " + (folder / "out/a.txt"),
                                      "would copy " + b + " to " + (folder / "out/b.txt")}));
  EXPECT_EQ(context_->remark(), "pass --apply to copy these 2 files");
  // A rename stays in the source's folder rather than going to `out`, and keeps the extension: the
  // pattern "new" gives new.txt.
  run("rename", {a}, {{"mode", Param("rename")}, {"pattern", Param("new")}}, false);
  EXPECT_EQ(shown(), std::vector<std::string>{"would rename " + a + " to " + (folder / "new.txt")});
  EXPECT_EQ(context_->remark(), "pass --apply to rename this file");
  // Files already in the target folder plan nothing.
  const std::string placed = folder.write("out/c.txt", "c");
  run("copy", {placed}, {}, false);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(context_->remark(), "pass --apply to copy these 0 files");
}

TEST_F(FileStepsTest, ApplyNeverReplacesAFile) {
  const std::string a = folder.write("a.txt", "new contents");
  const std::string same = folder.write("same.txt", "equal");
  folder.write("out/a.txt", "old contents");
  folder.write("out/same.txt", "equal");
  run("copy", {a, same}, {}, true);
  EXPECT_EQ(contents(folder / "out/a.txt"), "old contents");
  EXPECT_EQ(contents(folder / "out/a-2.txt"), "new contents");
  // Equal contents: skipped and not recorded.
  EXPECT_EQ(run_->written(), std::vector<std::string>{folder / "out/a-2.txt"});
  EXPECT_FALSE(fs::exists(folder / "out/same-2.txt"));
  EXPECT_EQ(contents(a), "new contents");
}

TEST(FileOpsCopies, ACopyAlreadyUnderANumberedNameIsNotMadeAgain) {
  const struct {
    const char *name;
    std::map<std::string, std::string> there; // in the target folder before the copy
    const char *written;                      // empty: skipped
  } cases[] = {
      {"equal under name-2", {{"a.jpg", "edited"}, {"a-2.jpg", "photo"}}, ""},
      {"equal under name-3", {{"a.jpg", "edited"}, {"a-2.jpg", "other"}, {"a-3.jpg", "photo"}}, ""},
      {"no equal one", {{"a.jpg", "edited"}, {"a-2.jpg", "other"}}, "a-3.jpg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const std::string source = folder.write("in/a.jpg", "photo");
    for (const auto &[name, bytes] : c.there)
      folder.write("out/" + name, bytes);
    const auto before = snapshot(folder / "out");
    // apply pairs sources with targets by position and returns just the paths it made. With a.jpg
    // and a-2.jpg taken by other contents it goes on to a-3.jpg, but it makes no copy if a
    // numbered file already equals the source.
    const auto written =
        FileOps::apply({source}, {folder / "out/a.jpg"}, FileOps::Action::copy, "copy");
    if (std::string(c.written).empty()) {
      EXPECT_TRUE(written.empty());
      EXPECT_EQ(snapshot(folder / "out"), before);
    } else {
      EXPECT_EQ(written, std::vector<std::string>{folder / ("out/" + std::string(c.written))});
      EXPECT_EQ(contents(written.front()), "photo");
    }
    for (const auto &[name, bytes] : c.there)
      EXPECT_EQ(contents(folder / ("out/" + name)), bytes) << name;
  }
  // Hidden files and names with a final dot are numbered as the free name is.
  TestFolder folder;
  // `.notes` counts as a stem without an extension, so its second name is .notes-2; `scan.` loses
  // its final dot and becomes scan-2. If the search for equal copies formed other names than
  // these, both files would be copied again under a new number.
  const std::string hidden = folder.write("in/.notes", "n");
  const std::string dotted = folder.write("in/scan.", "s");
  folder.write("out/.notes", "other");
  folder.write("out/.notes-2", "n");
  folder.write("out/scan.", "other");
  folder.write("out/scan-2", "s");
  EXPECT_TRUE(FileOps::apply({hidden, dotted}, {folder / "out/.notes", folder / "out/scan."},
                             FileOps::Action::copy, "copy")
                  .empty());
}

// Another run takes the target while the copy is made: the copy steps aside to the next free
// name of the planned target, rather than fail or replace what is there.
TEST_F(FileStepsTest, ATargetTakenWhileTheCopyIsMadeStepsAside) {
  struct Case {
    const char *name;
    std::vector<std::string> there; // in out/ before the step
    std::string taken;              // meanwhile
    std::string written;
  };
  const Case cases[] = {
      {"a free target", {}, "a.wav", "a-2.wav"},
      {"a target that had stepped aside already", {"a.wav"}, "a-2.wav", "a-3.wav"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder scratch;
    for (const std::string &name : c.there)
      scratch.write("out/" + name, "before");
    fs::create_directories(scratch / "out");
    // The last callback writes the competing file while the copy is under way. In the second case
    // a.wav is there already, so the copy aims at a-2.wav, finds that taken and ends as a-3.wav,
    // not a-2-2.wav: numbering goes on from the planned name.
    const std::vector<std::string> written = whileACopyIsMade<std::vector<std::string>>(
        scratch / "a.wav", scratch / "out",
        [&] {
          return FileOps::apply({scratch / "a.wav"}, {scratch / "out/a.wav"},
                                FileOps::Action::copy, "copy");
        },
        [&] { scratch.write("out/" + c.taken, "theirs"); });
    EXPECT_EQ(written, std::vector<std::string>{scratch / ("out/" + c.written)});
    EXPECT_EQ(contents(scratch / ("out/" + c.written)), "data");
    EXPECT_EQ(contents(scratch / ("out/" + c.taken)), "theirs");
  }
}

TEST_F(FileStepsTest, CopiesKeepModeAndTimeAndSortIntoSubfolders) {
  const std::string a = folder.write("in/a.jpg", "A");
  const std::string b = folder.write("in/b.jpg", "B");
  ::chmod(a.c_str(), 0600);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(a, old);
  // One label for two files: a goes into Receipts, and b, which has no label at its position, goes
  // into the target folder itself.
  run("copy", {a, b}, {{"subfolder", Param("{{a}}")}}, true,
      Value::list({Value::text("Receipts")}));
  EXPECT_EQ(contents(folder / "out/Receipts/a.jpg"), "A");
  EXPECT_EQ(contents(folder / "out/b.jpg"), "B") << "a file without a label goes straight in";
  struct stat st {};
  ASSERT_EQ(::stat((folder / "out/Receipts/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::last_write_time(folder / "out/Receipts/a.jpg"), old);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b)) << "copies keep their sources";
}

TEST_F(FileStepsTest, AHardLinkedTargetGoesThroughAHiddenNameAndIsNeverReplaced) {
  const std::string a = folder.write("a.txt", "a");
  fs::create_hard_link(a, folder / "b.txt");
  try {
    // POSIX rename does nothing and reports success when both names are links to one file, so a
    // direct rename could look done while a.txt stayed. The step is expected to notice that b.txt
    // is occupied and to report it as an error.
    run("rename", {a}, {{"mode", Param("rename")}, {"pattern", Param("b")}}, true);
    FAIL() << "the other name of the file stands at the target";
  } catch (const StepError &error) {
    EXPECT_EQ(std::string(error.what()),
              "could not rename " + a + " to " + (folder / "b.txt") + ": File exists");
  }
  // The source is back under its name, the link untouched, no hidden file left.
  EXPECT_EQ(contents(a), "a");
  EXPECT_TRUE(FileOps::sameFile(a, folder / "b.txt"));
  // directory_iterator also lists names with a leading dot, so a hidden file left behind would
  // make the count three.
  int entries = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 2);
  EXPECT_TRUE(run_->written().empty());
}

TEST_F(FileStepsTest, AFailureStopsTheStepAndRecordsNothing) {
  std::vector<std::string> files;
  std::vector<Value::Item> labels;
  for (int i = 1; i <= 5; ++i) {
    files.push_back(folder.write("in/f" + std::to_string(i) + ".txt", std::to_string(i)));
    labels.push_back(Value::text("group" + std::to_string(i)));
  }
  folder.write("out/group3", "a file where the third folder would go");
  try {
    // The copies run in order. group3 is a file, so the folder for the third copy cannot be made;
    // the first two copies stay on disk and group4 is never made.
    run("copy", files, {{"subfolder", Param("{{a}}")}}, true, Value::list(labels));
    FAIL() << "the third copy cannot make its folder";
  } catch (const StepError &error) {
    EXPECT_NE(std::string(error.what()).find(folder / "out/group3"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(folder / "out/group1/f1.txt"));
  EXPECT_TRUE(fs::exists(folder / "out/group2/f2.txt"));
  EXPECT_FALSE(fs::exists(folder / "out/group4"));
  // Written paths are recorded once the whole step has succeeded, so the two finished copies are
  // not listed here.
  EXPECT_TRUE(run_->written().empty());
}

TEST_F(FileStepsTest, MovesRenameWithoutReplacing) {
  const std::string a = folder.write("a.txt", "a");
  folder.write("out/a.txt", "taken");
  run("copy", {a}, {{"mode", Param("move")}}, true);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(contents(folder / "out/a.txt"), "taken");
  EXPECT_EQ(contents(folder / "out/a-2.txt"), "a");
}

// A source named without a folder lies in the current one, and so does what it becomes; the
// written paths are absolute, as every written path is.
TEST_F(FileStepsTest, ASourceWithoutAFolderStaysInTheCurrentOne) {
  struct Case {
    const char *name;
    std::string source;
    std::map<std::string, Param> params;
    std::string made;
    bool sourceStays;
  };
  const Case cases[] = {
      {"a copy under the new name", "talk.txt", {{"pattern", Param("copied")}}, "copied.txt", true},
      {"renamed in place",
       "talk.txt",
       {{"pattern", Param("renamed")}, {"mode", Param("rename")}},
       "renamed.txt",
       false},
      {"through ./", "./talk.txt", {{"pattern", Param("dotted")}}, "dotted.txt", true},
      {"into a dated subfolder",
       "talk.txt",
       {{"pattern", Param("day/clip")}},
       "day/clip.txt",
       true},
  };
  // The current folder belongs to the whole process, so the destructor puts it back when the test
  // is left; otherwise later tests would run in this one's folder.
  struct InFolder {
    explicit InFolder(const fs::path &folder) : previous(fs::current_path()) {
      fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(previous); }
    fs::path previous;
  } here(folder.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the rename case takes talk.txt away.
    folder.write("talk.txt", "words");
    try {
      run("rename", {c.source}, c.params, true);
    } catch (const std::exception &error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    EXPECT_EQ(contents(folder / c.made), "words");
    EXPECT_EQ(fs::exists(folder / "talk.txt"), c.sourceStays);
    EXPECT_EQ(run_->written(), std::vector<std::string>{folder / c.made});
  }
}

TEST_F(FileStepsTest, BadModesAndEmptyInputs) {
  const std::string a = folder.write("a.txt", "a");
  EXPECT_THROW(
      {
        try {
          // The inner try checks the wording and throws again, so that EXPECT_THROW can check the
          // type. Modes are matched with their case, so Move is refused, even in a plan.
          run("copy", {a}, {{"mode", Param("Move")}}, false);
        } catch (const StepError &error) {
          EXPECT_STREQ(error.what(), "mode is copy or move, not Move.");
          throw;
        }
      },
      StepError);
  EXPECT_THROW(
      {
        try {
          run("rename", {a}, {{"mode", Param("Copy")}}, false);
        } catch (const StepError &error) {
          EXPECT_STREQ(error.what(), "mode is copy or rename, not Copy.");
          throw;
        }
      },
      StepError);
  // No files: no outputs, and the mode is never read.
  EXPECT_TRUE(run("copy", {}, {{"mode", Param("nonsense")}}, false).empty());
  // Texts among the files are ignored.
  run_ = makeRun("copy", false);
  context_ = std::make_unique<StepContext>(*run_, run_->flow().steps.back(), 2);
  Steps::find("copy")->run(StepRun{
      {{"files", Value::list({Value::text("not a file"), Value::file(a)})}}, {}, context_.get()});
  EXPECT_EQ(shown().size(), 1u);
}

TEST(FileOpsMoves, AcrossFileSystems) {
  TestFolder folder;
  const std::string mount = folder / "mnt";
  fs::create_directories(mount);
  // geteuid is tested first, so mount is not tried without root, and a failing mount skips the
  // test too.
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs tmpfs " + mount + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string source = folder.write("a.txt", "across");
  // The tmpfs is a file system of its own, and rename fails with EXDEV between two file systems,
  // so the move has to copy the file and then remove the source.
  const auto written = FileOps::apply({source}, {mount + "/a.txt"}, FileOps::Action::move, "move");
  EXPECT_EQ(written, std::vector<std::string>{mount + "/a.txt"});
  EXPECT_EQ(contents(mount + "/a.txt"), "across");
  EXPECT_FALSE(fs::exists(source));
  std::system(("umount " + mount).c_str());
}

} // namespace
