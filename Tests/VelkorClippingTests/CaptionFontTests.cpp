/*
 * Builds small fonts in memory and checks how CaptionFont reads them, refuses them and chooses
 * among them. The parsing tests pass bytes straight to parse, while read adds the file system and
 * resolve chooses between a file, a shipped face and an installed family. Failures are compared by
 * their full message through runErrorOf, because that text is what the user gets. Some tests need
 * the DejaVu fonts to be installed; the others write what they need into a temporary tree.
 */
#include "VelkorClipping/CaptionFont.hpp"

#include "VelkorCLI/RunError.hpp"

#include "FontconfigSandbox.hpp"
#include "SfntBuilder.hpp"
#include "TemporaryTree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The message of the RunError `body` throws, or "" when it throws none.
template <class Body> std::string runErrorOf(Body body) {
  // Only RunError is caught, so another exception type still fails the test. A body that does not
  // throw gives "", which then differs from the expected message.
  try {
    body();
  } catch (const RunError &error) {
    return error.what();
  }
  return "";
}

// Sets an environment variable for one scope and restores it after.
class ScopedVariable {
public:
  ScopedVariable(const char *name, const std::string &value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char *old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Tells a variable that was unset from one that was empty: the first is removed again, the
  // second gets its empty value back.
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char *name_;
  std::optional<std::string> old_;
};

// Each case is a complete font with the values expected from it. Together they fix which table
// wins when several could supply the same value.
TEST(CaptionFontTests, ReadsFamilyWeightAndMetricsFromTheTables) {
  // Both tables are shared by cases that are about something else; 2048 is therefore the units per
  // em unless a case brings its own head table.
  const auto head = SfntTable{"head", headTable(2048)};
  const auto family = SfntTable{"name", nameTable({windowsFamily("Face")})};
  struct Case {
    const char *name;
    std::string bytes;
    int index;
    std::string family;
    int weight;
    // The descent is positive downwards, the opposite of the sign in hhea: a descender of -400 is
    // expected as 400.
    double unitsPerEm, ascent, descent;
  };
  // Name records are given as platform, name ID and bytes: platform 0 is Unicode, 1 Macintosh and
  // 3 Windows, and ID 1 is the family, 2 the style and 16 the typographic family. In the surrogate
  // case D83D DE00 combines to U+1F600, and the explicit length 6 keeps the zero bytes in the
  // string. A collection index is clamped, not wrapped: 7 among three faces gives the third, while
  // 7 modulo 3 would give the second.
  const Case cases[] = {
      {"Windows metrics from OS/2",
       sfnt({head, {"hhea", hheaTable(700, -100)}, {"OS/2", os2Table(500, 1900, 480)}, family}), 0,
       "Face", 500, 2048, 1900, 480},
      {"no OS/2 reads weight 400 and hhea", sfnt({head, {"hhea", hheaTable(1600, -400)}, family}),
       0, "Face", 400, 2048, 1600, 400},
      {"Windows ascent and descent 0 fall back to hhea",
       sfnt({head, {"OS/2", os2Table(700, 0, 0)}, {"hhea", hheaTable(1500, -500)}, family}), 0,
       "Face", 700, 2048, 1500, 500},
      {"a negative hhea descender still sizes",
       sfnt({head, {"hhea", hheaTable(-100, -900)}, family}), 0, "Face", 400, 2048, -100, 900},
      {"Mac-only family name in Mac OS Roman",
       sfnt({head, {"hhea", hheaTable(800, -200)}, {"name", nameTable({{1, 1, "Caf\x8E \xA5"}})}}),
       0, "Caf\u00E9 \u2022", 400, 2048, 800, 200},
      {"Windows name after a Mac one wins",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{1, 1, "Mac Name"}, windowsFamily("Windows Name")})}}),
       0, "Windows Name", 400, 2048, 800, 200},
      {"Mac name after a Windows one is ignored",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({windowsFamily("Windows Name"), {1, 1, "Mac Name"}})}}),
       0, "Windows Name", 400, 2048, 800, 200},
      {"a later Windows name replaces an earlier one",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({windowsFamily("First"), windowsFamily("Second")})}}),
       0, "Second", 400, 2048, 800, 200},
      {"Unicode platform decodes UTF-16 with a surrogate pair",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{0, 1, std::string("\xD8\x3D\xDE\x00\x00!", 6)}})}}),
       0, "\U0001F600!", 400, 2048, 800, 200},
      {"a lone surrogate is skipped for the Mac name",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{1, 1, "Mac"}, {3, 1, std::string("\xDC\x00", 2)}})}}),
       0, "Mac", 400, 2048, 800, 200},
      {"an empty Windows name is skipped",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{1, 1, "Mac"}, {3, 1, ""}})}}),
       0, "Mac", 400, 2048, 800, 200},
      {"typographic family when there is no family",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{3, 16, utf16be("Typographic")}, {3, 2, utf16be("Bold")}})}}),
       0, "Typographic", 400, 2048, 800, 200},
      {"family before typographic family",
       sfnt({head,
             {"hhea", hheaTable(800, -200)},
             {"name", nameTable({{3, 16, utf16be("Typographic")}, windowsFamily("Family")})}}),
       0, "Family", 400, 2048, 800, 200},
      {"a later table record replaces an earlier one",
       sfnt({head, {"hhea", hheaTable(800, -200)}, family, {"head", headTable(1000)}}), 0, "Face",
       400, 1000, 800, 200},
      {"a 3-face collection read with index 7 uses the third face",
       collection({simpleFace("One"), simpleFace("Two"), simpleFace("Three", 600)}), 7, "Three",
       600, 1000, 900, 300},
      {"a collection read with index 1", collection({simpleFace("One"), simpleFace("Two")}), 1,
       "Two", 400, 1000, 900, 300},
      {"a negative index reads the first face", collection({simpleFace("One"), simpleFace("Two")}),
       -3, "One", 400, 1000, 900, 300},
      {"a 1-face collection ignores the index", collection({simpleFace("Only")}), 4, "Only", 400,
       1000, 900, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The path serves as a label here: parse works on the bytes passed in, and the file need not
    // exist.
    const CaptionFont font = CaptionFont::parse(c.bytes, "/fonts/face.ttf", c.index);
    EXPECT_EQ(font.file, fs::path("/fonts/face.ttf"));
    // The index is kept as requested, even where another face is read: the case with index 7 still
    // expects 7.
    EXPECT_EQ(font.index, c.index);
    EXPECT_EQ(font.family, c.family);
    EXPECT_EQ(font.weight, c.weight);
    // The metrics are whole numbers that a double holds exactly, so comparing without a tolerance
    // is fine.
    EXPECT_EQ(font.unitsPerEm, c.unitsPerEm);
    EXPECT_EQ(font.ascent, c.ascent);
    EXPECT_EQ(font.descent, c.descent);
  }
}

// Spoils one thing at a time and expects the message for that stage: unreadable bytes, tables that
// make no font, unusable metrics, or no family name.
TEST(CaptionFontTests, RefusesBrokenAndTruncatedFiles) {
  const auto head = SfntTable{"head", headTable(1000)};
  const auto hhea = SfntTable{"hhea", hheaTable(800, -200)};
  const auto family = SfntTable{"name", nameTable({windowsFamily("Face")})};
  // The order of the tables matters: the cases below cut and patch this file at fixed offsets,
  // with head as the first record and name as the third.
  const std::string good = sfnt({head, hhea, family});
  // The name strings are the last bytes of the file (the table is padded to 4 bytes).
  const size_t nameStart = good.size() - ((6 + 12 + 8 + 3) / 4 * 4);
  struct Case {
    const char *name;
    std::string bytes;
    std::string message;
  };
  // The cuts are measured from these sizes. 12 + 16 + 10 keeps the file header, one whole
  // directory record and 10 of the next record's 16 bytes. nameStart + 6 + 12 + 3 keeps 3 of the 8
  // string bytes, and nameStart + 6 + 5 keeps 5 of the record's 12. An hhea of 300 and 300 means
  // ascent 300 and descent -300, which add up to 0.
  const Case cases[] = {
      {"8 bytes", std::string(8, 'x'), "could not read the font /f/x.ttf."},
      {"12 bytes", good.substr(0, 12), "could not read the font /f/x.ttf."},
      {"cmap and glyf only", sfnt({{"cmap", std::string(8, '\0')}, {"glyf", std::string(8, '\0')}}),
       "x.ttf is not a TrueType or OpenType font."},
      {"no name table", sfnt({head, hhea}), "x.ttf is not a TrueType or OpenType font."},
      {"directory cut inside the second record", good.substr(0, 12 + 16 + 10),
       "x.ttf is not a TrueType or OpenType font."},
      {"zero Windows metrics and no hhea", sfnt({head, {"OS/2", os2Table(400, 0, 0)}, family}),
       "x.ttf has no metrics to size text by."},
      {"no OS/2 and no hhea", sfnt({head, family}), "x.ttf has no metrics to size text by."},
      {"units per em 0", sfnt({{"head", headTable(0)}, hhea, family}),
       "x.ttf has no metrics to size text by."},
      {"ascent plus descent 0", sfnt({head, {"hhea", hheaTable(300, 300)}, family}),
       "x.ttf has no metrics to size text by."},
      {"no family name", sfnt({head, hhea, {"name", nameTable({{3, 2, utf16be("Bold")}})}}),
       "x.ttf has no family name."},
      {"name table shorter than its header", sfnt({head, hhea, {"name", std::string(2, '\0')}}),
       "x.ttf has no family name."},
      {"name strings cut", good.substr(0, nameStart + 6 + 12 + 3), "x.ttf has no family name."},
      {"name records cut", good.substr(0, nameStart + 6 + 5), "x.ttf has no family name."},
      {"name table offset past the end",
       [&] {
         std::string bytes = good;
         // Byte 52 is the offset field of the third record: 12 for the header, two records of 16,
         // then 8 for tag and checksum. Writing the upper half of that 32-bit field puts the table
         // far past the end.
         setU16(bytes, 12 + 2 * 16 + 8, 0xFFFF);
         return bytes;
       }(),
       "x.ttf has no family name."},
      {"head offset past the end reads units per em 0",
       [&] {
         std::string bytes = good;
         // The same field in the first record, at byte 20. The font is still recognised, but its
         // units per em read as 0, so the failure is about metrics.
         setU16(bytes, 12 + 8, 0xFFFF);
         return bytes;
       }(),
       "x.ttf has no metrics to size text by."},
      {"collection face offset past the end",
       [] {
         std::string bytes = collection({simpleFace("One"), simpleFace("Two")});
         // In a collection the face offsets start at byte 12, after the tag, the version and the
         // face count. This pushes the first face, the one index 0 selects, out of the file.
         setU16(bytes, 12, 0xFFFF);
         return bytes;
       }(),
       "x.ttf is not a TrueType or OpenType font."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A file that cannot be read is named by its full path; the other messages give just the file
    // name.
    EXPECT_EQ(runErrorOf([&] { CaptionFont::parse(c.bytes, "/f/x.ttf", 0); }), c.message);
  }
}

// Guards two things: a changed file at the same path is read anew, and anything but a regular file
// is refused before its contents are read.
TEST(CaptionFontTests, ReadsOnlyRegularFilesAndAgainEachTime) {
  TemporaryTree tree;
  const fs::path file = tree.write("one.ttf", sfnt(simpleFace("Before")));
  EXPECT_EQ(CaptionFont::read(file, 0).family, "Before");
  tree.write("one.ttf", sfnt(simpleFace("After")));
  EXPECT_EQ(CaptionFont::read(file, 0).family, "After");

  const fs::path folder = tree.root() / "folder.ttf";
  fs::create_directories(folder);
  const fs::path fifo = tree.root() / "pipe.ttf";
  // Opening a pipe for reading normally waits for a writer, and there is none here, so an
  // unguarded read would hang the test. /dev/zero never ends, which would be as bad.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path &path : {folder, fifo, fs::path("/dev/zero"), tree.root() / "missing.ttf"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(runErrorOf([&] { CaptionFont::read(path, 0); }),
              "could not read the font " + path.string() + ".");
  }
}

// Checks the parser against a real font, whose tables the test helpers did not build. Ascent and
// descent are only required to be positive.
TEST(CaptionFontTests, ReadsAnInstalledTrueTypeFile) {
  const CaptionFont regular = CaptionFont::read(dejaVuFolder() / "DejaVuSans.ttf", 0);
  EXPECT_EQ(regular.family, "DejaVu Sans");
  EXPECT_EQ(regular.weight, 400);
  EXPECT_EQ(regular.unitsPerEm, 2048);
  EXPECT_GT(regular.ascent, 0);
  EXPECT_GT(regular.descent, 0);
  EXPECT_EQ(CaptionFont::read(dejaVuFolder() / "DejaVuSans-Bold.ttf", 0).weight, 700);
}

// Walks through the ways a caption font can be given: no text, a path or file name, the shipped
// family, and any other family name.
TEST(CaptionFontTests, ResolvesFilesShippedFacesAndFamilies) {
  TemporaryTree tree;
  // Declared after the tree, so HOME is restored before the tree is deleted.
  const ScopedVariable home("HOME", (tree.root() / "home").string());
  tree.write("home/f/x.ttf", sfnt(simpleFace("Home Face")));
  tree.write("shipped/fonts/InclusiveSans-Regular.ttf", sfnt(simpleFace("Shipped Regular")));
  tree.write("shipped/fonts/InclusiveSans-Bold.ttf", sfnt(simpleFace("Shipped Bold", 700)));
  // Counts how often the fonts folder is asked for. Three cases without text and two naming
  // Inclusive Sans make 5; paths and other families must not ask at all.
  int folderLookups = 0;
  const auto folder = [&]() -> std::optional<fs::path> {
    ++folderLookups;
    return tree.root() / "shipped/fonts";
  };
  struct Case {
    const char *name;
    std::optional<std::string> text;
    int weight;
    // One field holds the expected family or, when `fails` is set, the expected message.
    std::string family; // or the message
    bool fails;
  };
  const std::string noFamily = " on this machine. Run fc-list to see the installed families, or "
                               "pass a .ttf or .otf file.";
  // Bold starts at weight 600: 600 gives the bold face and 599 the regular one. A slash, or a font
  // extension in any letter case, makes the text a file reference, so a mistyped path is reported
  // as a missing file and not as an unknown family.
  const Case cases[] = {
      {"no text, weight 700", std::nullopt, 700, "Shipped Bold", false},
      {"no text, weight 600", std::nullopt, 600, "Shipped Bold", false},
      {"no text, weight 599", std::nullopt, 599, "Shipped Regular", false},
      {"a tilde path is expanded", "~/f/x.ttf", 400, "Home Face", false},
      {"a missing file keeps the text as typed", "~/f/missing.ttf", 400,
       "no font file at ~/f/missing.ttf.", true},
      {"an upper-case collection extension names a file", "x.TTC", 400, "no font file at x.TTC.",
       true},
      {"an OTF extension names a file", "Nice.Otf", 400, "no font file at Nice.Otf.", true},
      {"a folder path is a file reference", "fonts/Some Family", 400,
       "no font file at fonts/Some Family.", true},
      {"the shipped family in any case", "inclusive SANS", 400, "Shipped Regular", false},
      {"the shipped family, bold", "Inclusive Sans", 800, "Shipped Bold", false},
      {"another text is an installed family", "Some Family", 400,
       "no font named Some Family" + noFamily, true},
      {"an installed family", "DejaVu Sans", 400, "DejaVu Sans", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails)
      EXPECT_EQ(runErrorOf([&] { CaptionFont::resolve(c.text, c.weight, folder); }), c.family);
    else
      EXPECT_EQ(CaptionFont::resolve(c.text, c.weight, folder).family, c.family);
  }
  // Only the shipped-face cases asked where the fonts folder is.
  EXPECT_EQ(folderLookups, 5);
  // The stored path is the expanded one, whereas the error for a missing file keeps the tilde as
  // typed.
  EXPECT_EQ(CaptionFont::resolve("~/f/x.ttf", 400, folder).file, tree.root() / "home/f/x.ttf");
}

// Both ways to the shipped face, asking for it directly and giving no font at all, must end in the
// same message.
TEST(CaptionFontTests, WithoutTheFontsFolderTheShippedFaceFails) {
  const std::string message = "could not find the fonts folder beside velkor. Reinstall velkor, "
                              "or pass --caption-font with a font file.";
  EXPECT_EQ(runErrorOf([] { CaptionFont::bundled(400, std::nullopt); }), message);
  EXPECT_EQ(runErrorOf([] {
              CaptionFont::resolve(std::nullopt, 400, [] { return std::optional<fs::path>(); });
            }),
            message);
}

TEST(CaptionFontTests, FindsTheFontsFolderBesideTheRealProgramOrUpToFiveAbove) {
  TemporaryTree tree;
  // The same bytes are written under the bold and the regular file names, so the file name is what
  // decides in this test.
  const std::string bold = sfnt(simpleFace("Bold", 700));
  // fonts beside the real program, reached through a link from elsewhere
  const fs::path real = tree.write("real/bin/velkor", "program");
  tree.write("real/bin/fonts/InclusiveSans-Bold.ttf", bold);
  fs::create_directories(tree.root() / "links");
  // The links folder has no fonts beside it, so the search succeeds only from the link's target.
  fs::create_symlink(real, tree.root() / "links/velkor");
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(CaptionFont::fontsFolder(tree.root() / "links/velkor"),
            fs::canonical(tree.root() / "real/bin/fonts"));

  // A program five folders below the fonts folder's parent finds it; six below does not.
  tree.write("up/fonts/InclusiveSans-Bold.ttf", bold);
  // From folder 5, the five steps up are 4, 3, 2, 1 and up. Starting in folder 6 they end at 1,
  // one short of the fonts folder.
  const fs::path five = tree.write("up/1/2/3/4/5/velkor", "program");
  const fs::path six = tree.write("up/1/2/3/4/5/6/velkor", "program");
  EXPECT_EQ(CaptionFont::fontsFolder(five), fs::canonical(tree.root() / "up/fonts"));
  EXPECT_EQ(CaptionFont::fontsFolder(six), std::nullopt);

  // A folder without the bold file does not count; the nearest one that has it does.
  tree.write("near/fonts/InclusiveSans-Regular.ttf", bold);
  tree.write("near/a/fonts/InclusiveSans-Bold.ttf", bold);
  tree.write("near/a/b/fonts/InclusiveSans-Regular.ttf", bold);
  // The search passes b, whose fonts folder has just the regular face, and stops at a, which has
  // the bold one.
  EXPECT_EQ(CaptionFont::fontsFolder(tree.write("near/a/b/velkor", "program")),
            fs::canonical(tree.root() / "near/a/fonts"));

  // A program path that does not exist gives no folder instead of an exception.
  EXPECT_EQ(CaptionFont::fontsFolder(tree.root() / "no/such/velkor"), std::nullopt);
}

// Looks families up by name and weight and expects the exact file that fontconfig should pick.
TEST(CaptionFontTests, FindsInstalledFamiliesThroughFontconfig) {
  struct Case {
    const char *name;
    std::string family;
    int weight;
    std::string file; // empty: no font by that name
  };
  const Case cases[] = {
      {"regular", "DejaVu Sans", 400, "DejaVuSans.ttf"},
      {"the family ignoring case", "dejavu sans", 400, "DejaVuSans.ttf"},
      {"a weight that picks the bold face", "DejaVu Sans", 700, "DejaVuSans-Bold.ttf"},
      {"another family", "DejaVu Serif", 700, "DejaVuSerif-Bold.ttf"},
      {"an unknown family", "No Such Family", 400, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Fontconfig normally offers a substitute for a family it does not know, so an unknown name
    // has to be turned into an error explicitly.
    if (c.file.empty()) {
      EXPECT_EQ(runErrorOf([&] { CaptionFont::system(c.family, c.weight); }),
                "no font named " + c.family +
                    " on this machine. Run fc-list to see the installed families, or pass a .ttf "
                    "or .otf file.");
      continue;
    }
    const CaptionFont font = CaptionFont::system(c.family, c.weight);
    EXPECT_EQ(font.file, dejaVuFolder() / c.file);
    EXPECT_EQ(font.index, 0);
    // The weight comes back as requested because these families have a face for it.
    EXPECT_EQ(font.weight, c.weight);
  }
}

} // namespace
} // namespace vkl
