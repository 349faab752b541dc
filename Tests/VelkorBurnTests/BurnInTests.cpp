/*
 * Burns captions into short generated videos, then decodes the clips and checks their pixels,
 * frames, sound, encoder settings and the files left on disk. Most tests take the same path: the
 * fixture writes a source into a scratch folder, burn() cuts the given ranges with the cues drawn
 * on, and readPictures() hands back the frames. Where a caption should be comes from calling
 * drawCues() directly, so the clip is measured against the bitmap and not against stored images.
 * Encoding is lossy, so luma is compared with thresholds and margins, while frame counts and
 * indices must match exactly.
 */
#include "VelkorBurn/BurnedCaptions.hpp"
#include "VelkorBurn/CaptionWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/FlashAndBeep.hpp"
#include "AudioFixtures/Media.hpp"
#include "ClipReader.hpp"
#include "SfntBuilder.hpp"
#include "TemporaryTree.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl {
namespace {

using burntests::Picture;
using fixtures::TemporaryFolder;
using fixtures::VideoFixture;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr double kFrameSeconds = 1.0 / 30;
// Black in video range, where luma runs from 16 to 235; a plain black frame decodes to this and
// not to 0.
constexpr int kBlack = 16;

// A file that cannot be opened reads as empty text, so comparing with the expected content also
// fails when the file is gone.
std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Catches RunError alone; another exception type escapes and fails the test. The text for "no
// error" matches none of the expected messages, so an operation that wrongly succeeds shows up in
// the comparison.
std::string runErrorOf(const std::function<void()> &operation) {
  try {
    operation();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

// A rectangle of picture pixels, rows from the top, right and bottom exclusive.
struct Box {
  // The default box holds no pixel, so largestChangeOutside() with Box{} looks at the whole
  // picture.
  int left = 0, top = 0, right = 0, bottom = 0;

  bool holds(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  // The result may reach past the picture's edges, which holds() does not mind: it is asked only
  // about pixels that exist.
  Box grown(int by) const { return {left - by, top - by, right + by, bottom + by}; }
};

// The cue's rectangle measures y upwards from the bottom edge, while the box counts rows down from
// the top. In a picture 180 high, a rectangle at y 20 with height 40 has its top at row 180 - 20 -
// 40 = 120. Width and height are those of the bitmap, so box and image can be indexed together.
Box boxOf(const DrawnCue &cue, int pictureHeight) {
  const int left = static_cast<int>(cue.rect.x);
  const int top = static_cast<int>(pictureHeight - cue.rect.y - cue.rect.height);
  return {left, top, left + cue.image.width, top + cue.image.height};
}

// The box is clamped to the picture, so a caption may hang over an edge. If the two do not
// overlap, the result is 0.
int brightestInside(const Picture &picture, const Box &box) {
  int most = 0;
  for (int y = std::max(0, box.top); y < std::min(picture.height, box.bottom); ++y) {
    for (int x = std::max(0, box.left); x < std::min(picture.width, box.right); ++x) {
      most = std::max(most, picture.y(x, y));
    }
  }
  return most;
}

// The largest distance of a luma sample outside `box` from `plain`.
int largestChangeOutside(const Picture &picture, const Box &box, int plain) {
  int most = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!box.holds(x, y)) {
        most = std::max(most, std::abs(picture.y(x, y) - plain));
      }
    }
  }
  return most;
}

// Rounding to the nearest frame absorbs small errors in a timestamp: 0.4999 s gives 14.997 and so
// frame 15. It holds for clips at 30 frames per second.
int frameIndex(const Picture &picture) {
  return static_cast<int>(std::lround(picture.seconds / kFrameSeconds));
}

// Looks the frame up by its time, not by its position in the list. The reference points into the
// caller's vector, so a caller that passes a temporary must copy the picture, as the tests below
// do; a reference kept past that statement would dangle.
const Picture &pictureAt(const std::vector<Picture> &pictures, int index) {
  for (const Picture &picture : pictures) {
    if (frameIndex(picture) == index) {
      return picture;
    }
  }
  throw std::runtime_error("no frame " + std::to_string(index));
}

// The end is left out: range(15, 30) gives the 15 values 15 to 29, the same half-open counting the
// time ranges use.
std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i) {
    values.push_back(i);
  }
  return values;
}

// GoogleTest builds a new fixture for each test, so tests share neither files nor font, and names
// such as clip.mp4 can be used again in each.
class BurnInTests : public testing::Test {
protected:
  void SetUp() override {
    // The font must stay on disk for the whole test, because burning loads it again from its path;
    // the test with a broken font file relies on that.
    font = CaptionFont::read(tree.write("square.ttf", testsupport::squareFont()), 0);
  }

  // A plain 320 × 180 picture at 30 frames per second with a mono tone under it.
  static VideoFixture plain(int luma = kBlack) {
    VideoFixture fixture;
    fixture.width = kWidth;
    fixture.height = kHeight;
    // Two seconds are 60 frames, 0 to 59; ranges used with this source have to lie within them
    // unless the test wants an error.
    fixture.seconds = 2;
    // Setting a luma replaces the painted picture. Fixtures that leave it unset carry their frame
    // index as eight columns, which the tests on turning and on ranges read back.
    fixture.plainLuma = luma;
    return fixture;
  }
  std::string video(const std::string &name, const VideoFixture &fixture) {
    const std::string path = folder.file(name);
    fixtures::writeTestVideo(path, fixture);
    return path;
  }
  // Large white square letters, so the caption is plain to see at this size.
  static CaptionStyle style(CaptionStyle::Quality quality = CaptionStyle::Quality::high,
                            CaptionStyle::Look look = CaptionStyle::Look::shadow) {
    CaptionStyle style;
    style.size = 0.15;
    style.quality = quality;
    style.look = look;
    return style;
  }
  BurnedCaptions captions(std::vector<Caption> cues, const CaptionStyle &look = style()) const {
    return {std::move(cues), look, font};
  }
  // Where the renderer puts the cue with `text` on a picture of the given size.
  Box placed(const BurnedCaptions &burning, const std::string &text, int width = kWidth,
             int height = kHeight) const {
    // Works on a copy with a single cue, so the box found does not depend on the other cues or on
    // their times. Width and height must be those of the upright picture.
    BurnedCaptions one = burning;
    one.cues = {{0, 1, text}};
    const auto drawn = drawCues(one, CaptionFrame(width, height, burning.style));
    // drawCues() leaves out a cue whose bitmap cannot be made; without this check the index below
    // would read past an empty list.
    if (drawn.empty()) {
      throw std::runtime_error("no bitmap");
    }
    return boxOf(drawn[0], height);
  }
  // By default an existing output is kept and the burn fails with "File exists", so a test that
  // writes the same name twice removes the file first or asks for replace.
  void burn(const std::string &source, const std::vector<TimeRange> &ranges,
            const BurnedCaptions &burning, const std::string &output,
            ExistingOutput existing = ExistingOutput::keep) const {
    // The frame handed in is not the picture's: the cut must work out its own.
    cut(source, ranges, burning, CaptionFrame(1080, 1920, burning.style), output, existing);
  }

  // Videos and clips live here, font files in `tree`, so the search for leftover files sees only
  // what burning wrote.
  TemporaryFolder folder;
  testsupport::TemporaryTree tree;
  CaptionFont font;
};

TEST_F(BurnInTests, ShowsACueOnTheFramesOfItsSpanAndNowhereElse) {
  const std::string source = video("black.mp4", plain());
  struct Case {
    const char *name;
    double start, end;
    CaptionStyle::Quality quality;
    int firstFrame, endFrame; // the frames that show it
  };
  // A frame shows the cue when its time is at or after the start and before the end. At 30 frames
  // per second, 0.2 until 0.6 means frames 6 to 17. A start at 0.95 falls at 28.5, so frame 28 is
  // too early and 29 is the first; the end at 5 is cut off by the clip's 30 frames.
  const Case cases[] = {
      {"from 0.2 until 0.6, constant quality", 0.2, 0.6, CaptionStyle::Quality::high, 6, 18},
      {"from 0.2 until 0.6, low", 0.2, 0.6, CaptionStyle::Quality::low, 6, 18},
      {"from 0.2 until 0.6, medium", 0.2, 0.6, CaptionStyle::Quality::medium, 6, 18},
      {"from 0 on the first frame", 0, 0.1, CaptionStyle::Quality::high, 0, 3},
      {"past the clip's end until its last frame", 0.95, 5, CaptionStyle::Quality::high, 29, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BurnedCaptions burning = captions({{c.start, c.end, "AA"}}, style(c.quality));
    const std::string clip = folder.file("clip.mp4");
    // The cases share one file name, and burn() refuses to write over a clip unless told to.
    std::filesystem::remove(clip);
    burn(source, {{0, 1}}, burning, clip);
    const std::vector<Picture> pictures = burntests::readPictures(clip);
    ASSERT_EQ(pictures.size(), 30u);
    const Box box = placed(burning, "AA");
    for (const Picture &picture : pictures) {
      const int index = frameIndex(picture);
      SCOPED_TRACE(index);
      ASSERT_EQ(picture.width, kWidth);
      ASSERT_EQ(picture.height, kHeight);
      if (index >= c.firstFrame && index < c.endFrame) {
        // White letters come out near 235, so 200 leaves room for loss in encoding and still lies
        // far from the black background.
        EXPECT_GT(brightestInside(picture, box), 200);
      } else {
        EXPECT_LT(brightestInside(picture, box), kBlack + 10);
      }
      // A few pixels of the encoder's smoothing aside, nothing outside the cue's bitmap moves.
      EXPECT_LE(largestChangeOutside(picture, box.grown(4), kBlack), 3);
    }
  }
}

// The luma a premultiplied pixel gives over a plain `background` in BT.601 video range.
double composited(const std::uint8_t *px, int background) {
  const double luma = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
  // The colour is already multiplied by its alpha, so only the background is scaled by what is
  // left. Opaque white gives 16 + 219 = 235, a fully transparent pixel gives the background
  // itself, and black with alpha 128 over 128 gives about 8 + 64 = 72.
  return 16 * px[3] / 255.0 + 219 * luma / 255.0 + background * (1 - px[3] / 255.0);
}

TEST_F(BurnInTests, LeavesEachLooksMarkWhereTheRendererPlacesIt) {
  // Grey lies between the dark marks and the white letters, so both can be told from the
  // background; on black a shadow would not show.
  constexpr int kGrey = 128;
  const std::string source = video("grey.mp4", plain(kGrey));
  struct Case {
    const char *name;
    CaptionStyle::Look look;
  };
  for (const Case &c : {Case{"shadow", CaptionStyle::Look::shadow},
                        {"outline", CaptionStyle::Look::outline},
                        {"box", CaptionStyle::Look::box}}) {
    SCOPED_TRACE(c.name);
    const BurnedCaptions burning =
        captions({{0, 1, "AA"}}, style(CaptionStyle::Quality::high, c.look));
    const std::string clip = folder.file(std::string(c.name) + ".mp4");
    burn(source, {{0, 1}}, burning, clip);
    // Frame 15 is in the middle of the cue's one second, well away from its start and end.
    const Picture picture = pictureAt(burntests::readPictures(clip), 15);
    const DrawnCue drawn = drawCues(burning, CaptionFrame(kWidth, kHeight, burning.style)).at(0);
    const Box box = boxOf(drawn, kHeight);
    // Pixel by pixel the picture is the bitmap laid over grey: its dark mark (shadow, ring or
    // box) and its white fill where the renderer put them.
    double difference = 0;
    int dark = 0, darkSeen = 0, light = 0, lightSeen = 0;
    for (int y = 0; y < drawn.image.height; ++y) {
      for (int x = 0; x < drawn.image.width; ++x) {
        const int px = box.left + x, py = box.top + y;
        // The bitmap may reach past the picture, and those pixels have no sample to compare.
        if (px < 0 || py < 0 || px >= kWidth || py >= kHeight) {
          continue;
        }
        const double expected = composited(drawn.image.at(x, y), kGrey);
        const int seen = picture.y(px, py);
        difference += std::abs(seen - expected);
        // The limits for the picture are looser than those for the bitmap: a pixel expected below
        // 108 counts as seen below 118, and one expected above 220 counts as seen above 200.
        // Values in between, such as soft edges, are left to the average alone.
        if (expected < kGrey - 20) {
          ++dark;
          darkSeen += seen < kGrey - 10;
        } else if (expected > 220) {
          ++light;
          lightSeen += seen > 200;
        }
      }
    }
    EXPECT_LT(difference / (drawn.image.width * drawn.image.height), 4);
    // Without enough pixels of each kind, the share tests below would say little about the look.
    ASSERT_GT(dark, 20) << "the look has a dark mark";
    ASSERT_GT(light, 100);
    // Nine in ten must match; the rest allows for edges blurred by the encoder.
    EXPECT_GT(darkSeen, dark * 9 / 10);
    EXPECT_GT(lightSeen, light * 9 / 10);
    EXPECT_LE(largestChangeOutside(picture, box.grown(4), kGrey), 3);
  }
}

TEST_F(BurnInTests, BlendsCuesShownTogetherInListOrder) {
  constexpr int kGrey = 128;
  const std::string source = video("grey.mp4", plain(kGrey));
  // Both boxed and centred on one line: the short cue's box covers part of the long cue's
  // letters, so which one lies on top shows.
  const CaptionStyle boxed = style(CaptionStyle::Quality::high, CaptionStyle::Look::box);
  // The later cue in the list belongs on top, so the box of "A A" should hide the middle letters
  // of "AAAAA".
  const BurnedCaptions burning = captions({{0, 1, "AAAAA"}, {0, 1, "A A"}}, boxed);
  const std::string clip = folder.file("clip.mp4");
  burn(source, {{0, 1}}, burning, clip);
  const Picture picture = pictureAt(burntests::readPictures(clip), 15);

  const auto drawn = drawCues(burning, CaptionFrame(kWidth, kHeight, boxed));
  ASSERT_EQ(drawn.size(), 2u);
  const Box under = boxOf(drawn[0], kHeight), over = boxOf(drawn[1], kHeight);
  // Over each other, each layer is itself laid over what lies beneath it.
  const auto layered = [&](const DrawnCue &bottom, const Box &bottomBox, const DrawnCue &top,
                           const Box &topBox, int x, int y) {
    // The lower layer is first laid over grey, and its result then serves as the background of the
    // upper one. Swapping the arguments gives the luma of the opposite order.
    const double below = composited(bottom.image.at(x - bottomBox.left, y - bottomBox.top), kGrey);
    const std::uint8_t *px = top.image.at(x - topBox.left, y - topBox.top);
    const double luma = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
    return 16 * px[3] / 255.0 + 219 * luma / 255.0 + below * (1 - px[3] / 255.0);
  };
  int telling = 0, inOrder = 0;
  // Looping over the overlap of both boxes keeps each lookup inside its own bitmap.
  for (int y = std::max(under.top, over.top); y < std::min(under.bottom, over.bottom); ++y) {
    for (int x = std::max(under.left, over.left); x < std::min(under.right, over.right); ++x) {
      const double listed = layered(drawn[0], under, drawn[1], over, x, y);
      const double reversed = layered(drawn[1], over, drawn[0], under, x, y);
      // Only pixels where the two orders differ by more than 60 can tell them apart; where both
      // give nearly the same luma, encoding noise would decide.
      if (std::abs(listed - reversed) > 60) {
        ++telling;
        // The sample votes for the order whose predicted luma is closer, so no exact match is
        // needed.
        inOrder += std::abs(picture.y(x, y) - listed) < std::abs(picture.y(x, y) - reversed);
      }
    }
  }
  ASSERT_GT(telling, 50) << "the cues overlap where their order shows";
  EXPECT_GT(inOrder, telling * 9 / 10);
}

TEST_F(BurnInTests, TurnsARotatedSourceUprightWithTheCaptionAtItsBottom) {
  VideoFixture fixture = plain();
  // The frames are stored 320 × 180 and carry a quarter turn, so they are shown as 180 × 320. That
  // is why width and height change places in the checks below.
  fixture.rotationDegrees = 90;
  const std::string source = video("portrait.mp4", fixture);
  const BurnedCaptions burning = captions({{0, 1, "AA"}});
  const std::string clip = folder.file("clip.mp4");
  burn(source, {{0, 1}}, burning, clip);

  const Picture picture = pictureAt(burntests::readPictures(clip), 15);
  ASSERT_EQ(picture.width, kHeight);
  ASSERT_EQ(picture.height, kWidth);
  const Box box = placed(burning, "AA", kHeight, kWidth);
  // Half of kWidth is the middle of the upright picture, which is 320 high: the caption has to
  // start below row 160.
  EXPECT_GT(box.top, kWidth / 2) << "the caption frame is the upright one";
  EXPECT_GT(brightestInside(picture, box), 200);
  EXPECT_LE(largestChangeOutside(picture, box.grown(4), kBlack), 3);
  // The picture is turned, not tagged: nothing asks a player to turn it again.
  if (auto side = burntests::ffprobe(clip, "stream_side_data=rotation", "v:0")) {
    // When ffprobe gives no value this check is left out; the size checks above still show that
    // the pixels themselves were turned.
    EXPECT_EQ(*side, "");
  }
}

TEST_F(BurnInTests, TurnsThePictureTheWayItsDisplayMatrixShowsIt) {
  // The painted index columns (bit 7 leftmost) of a source turned a quarter clockwise read as
  // rows from the top.
  VideoFixture fixture;
  fixture.rotationDegrees = 90;
  const std::string source = video("painted.mp4", fixture);
  const std::string clip = folder.file("clip.mp4");
  // Half a second from 0.5 holds frames 15 to 29, and without cues nothing covers the painted
  // columns.
  burn(source, {{0.5, 1.0}}, captions({}), clip);
  const std::vector<Picture> pictures = burntests::readPictures(clip);
  ASSERT_EQ(pictures.size(), 15u);
  std::vector<int> indices;
  for (const Picture &picture : pictures) {
    ASSERT_EQ(picture.width, fixture.height);
    ASSERT_EQ(picture.height, fixture.width);
    int index = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Samples the middle of each of eight equal bands, away from their borders: in a picture 320
      // high, the rows 20, 60, 100 and so on to 300.
      const int row = (2 * bit + 1) * picture.height / 16;
      // Bits are read from the highest down, bright meaning 1. Frame 15 is 00001111, four dark
      // bands above four bright ones; turned the other way it would read 11110000, which is 240,
      // so a wrong direction cannot pass.
      index = index * 2 + (picture.y(picture.width / 2, row) > 128 ? 1 : 0);
    }
    indices.push_back(index);
  }
  EXPECT_EQ(indices, range(15, 30));
}

TEST_F(BurnInTests, KeepsTheFramesOfEachRangeFromTheOneCoveringItsStart) {
  const std::string source = video("painted.mp4", VideoFixture{});
  const std::string clip = folder.file("clip.mp4");
  // 0.51 falls inside frame 15, which is shown first; the second range starts on frame 45.
  burn(source, {{0.51, 1.0}, {1.5, 2.0}}, captions({}), clip);
  // 0.51 × 30 = 15.3, so the range opens with frame 15, and its end at 1.0 is the start of frame
  // 30, which is left out.
  std::vector<int> expected = range(15, 30);
  const std::vector<int> second = range(45, 60);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(fixtures::paintedFrameIndices(clip), expected);
}

TEST_F(BurnInTests, WritesTheContainerTheExtensionNames) {
  const std::string source = video("black.mp4", plain());
  struct Case {
    const char *name;
    MediaFileType type;
    // A brand is four characters long, hence the two spaces after "qt".
    const char *brand;
  };
  // The extension is matched without regard to case, and a name that is not .mov, here .mkv, gets
  // an MPEG-4 file.
  const Case cases[] = {
      {"clip.MOV", MediaFileType::quickTime, "qt  "},
      {"clip.mov", MediaFileType::quickTime, "qt  "},
      {"clip.m4v", MediaFileType::mpeg4, "isom"},
      {"clip.mp4", MediaFileType::mpeg4, "isom"},
      {"clip.mkv", MediaFileType::mpeg4, "isom"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captionedFileType(c.name), c.type);
    const std::string clip = folder.file(c.name);
    burn(source, {{0, 0.3}}, captions({{0, 0.3, "A"}}), clip);
    EXPECT_EQ(burntests::majorBrand(clip), c.brand);
  }
}

TEST(CaptionWriterTests, AsksForTheAverageBitRateOfTheFrameRate) {
  struct Case {
    const char *name;
    double frameSeconds, bitsPerPixel;
    int width, height;
    std::int64_t bitRate;
  };
  // The rate is width × height × bits per pixel × frames per second: 1080 × 1920 × 0.025 × 30 =
  // 1555200. A frame duration of zero or less cannot be inverted and counts as 30 frames per
  // second. At 30000/1001 the product is 3107292.7, and the fraction is dropped.
  const Case cases[] = {
      {"low at 30 fps, 1080 × 1920", 1.0 / 30, 0.025, 1080, 1920, 1555200},
      {"medium at 30 fps, 1080 × 1920", 1.0 / 30, 0.05, 1080, 1920, 3110400},
      {"low with a zero frame duration", 0, 0.025, 1080, 1920, 1555200},
      {"medium with a negative frame duration", -1, 0.05, 1080, 1920, 3110400},
      {"low at 25 fps, 320 × 180", 1.0 / 25, 0.025, 320, 180, 36000},
      {"medium at 29.97 fps, rounded down", 1001.0 / 30000, 0.05, 1920, 1080, 3107292},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptionWriter::averageBitRate(c.frameSeconds, c.bitsPerPixel, c.width, c.height),
              c.bitRate);
  }
  // Ties the numbers in the table to the qualities; high is absent because it is encoded at
  // constant quality, not at an average rate.
  EXPECT_EQ(bitsPerPixel(CaptionStyle::Quality::low), 0.025);
  EXPECT_EQ(bitsPerPixel(CaptionStyle::Quality::medium), 0.05);
}

TEST_F(BurnInTests, EncodesEachQualityWithItsRateControl) {
  VideoFixture slow = plain();
  slow.framesPerSecond = 25;
  const std::string at30 = video("thirty.mp4", plain());
  const std::string at25 = video("twentyfive.mp4", slow);
  struct Case {
    const char *name;
    // Refers to one of the two paths above, which outlive the table.
    const std::string &source;
    CaptionStyle::Quality quality;
    std::vector<std::string> settings; // in the encoder's own words, kbit/s
  };
  // For 320 × 180 at 30 frames per second, low gives 57600 × 0.025 × 30 = 43200 bit/s, reported as
  // 43. The spaces around a value keep 43 from also matching 430 or 143.
  const Case cases[] = {
      {"low at 30 fps: 43200 bit/s", at30, CaptionStyle::Quality::low, {"rc=abr", " bitrate=43 "}},
      {"medium at 30 fps: 86400 bit/s",
       at30,
       CaptionStyle::Quality::medium,
       {"rc=abr", " bitrate=86 "}},
      {"low at 25 fps: 36000 bit/s", at25, CaptionStyle::Quality::low, {"rc=abr", " bitrate=36 "}},
      {"high: constant quality", at30, CaptionStyle::Quality::high, {"rc=crf", " crf=18.0 "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = folder.file("clip.mp4");
    std::filesystem::remove(clip);
    burn(c.source, {{0, 0.5}}, captions({{0, 0.5, "A"}}, style(c.quality)), clip);
    const std::string settings = burntests::encoderSettings(clip);
    ASSERT_FALSE(settings.empty());
    for (const std::string &setting : c.settings) {
      EXPECT_NE(settings.find(setting), std::string::npos) << setting << " in " << settings;
    }
  }
}

TEST_F(BurnInTests, GivesASilentSourceASilentClip) {
  VideoFixture silent = plain();
  silent.sound = false;
  const std::string source = video("silent.mp4", silent);
  const BurnedCaptions burning = captions({{0, 1, "AA"}}, style(CaptionStyle::Quality::low));
  const std::string clip = folder.file("clip.mp4");
  burn(source, {{0.5, 1.5}}, burning, clip);
  // A silent source yields a clip with no sound track at all, not a track of silence.
  EXPECT_FALSE(burntests::hasAudio(clip));
  const std::vector<Picture> pictures = burntests::readPictures(clip);
  ASSERT_EQ(pictures.size(), 30u);
  EXPECT_GT(brightestInside(pictures[10], placed(burning, "AA")), 200);
}

TEST_F(BurnInTests, ResamplesTheSoundOfEachRangeToStereoAt48kHz) {
  VideoFixture fixture = plain();
  fixture.seconds = 3;
  // Differs from the 48000 expected in the clip, so sound copied through without resampling would
  // fail.
  fixture.sampleRate = 44100;
  const std::string source = video("talk.mp4", fixture);
  const std::string clip = folder.file("clip.mp4");
  // The ranges last 0.5 s and 0.7 s, so the clip lasts 1.2 s, or 36 frames, and the cut between
  // them lies at 0.5 s.
  burn(source, {{0.5, 1.0}, {1.3, 2.0}}, captions({{0, 0.3, "A"}}), clip);

  const fixtures::AudioProbe probe = fixtures::probeAudio(clip);
  EXPECT_EQ(probe.codec, "aac");
  EXPECT_EQ(probe.sampleRate, 48000);
  EXPECT_EQ(probe.channels, 2);
  // The first range's sound comes from second 0, the second's from second 1.
  const fixtures::DecodedSound sound = fixtures::decodeSound(clip);
  const std::vector<double> tones = {fixtures::fixtureToneHz(0), fixtures::fixtureToneHz(1),
                                     fixtures::fixtureToneHz(2)};
  // Each window stays 0.05 s away from the cut and from the clip's ends, so sound from the other
  // range cannot sway the result.
  EXPECT_EQ(fixtures::strongestTone(sound, 0.05, 0.45, tones), fixtures::fixtureToneHz(0));
  EXPECT_EQ(fixtures::strongestTone(sound, 0.55, 1.15, tones), fixtures::fixtureToneHz(1));
  EXPECT_NEAR(static_cast<double>(sound.samples.size()) / sound.sampleRate, 1.2, 0.05);

  const auto duration = burntests::ffprobe(clip, "format=duration");
  if (!duration) {
    // The checks above have already run by now; only the second opinion from ffprobe is skipped.
    GTEST_SKIP() << "ffprobe is not installed; the independent check did not run";
  }
  EXPECT_NEAR(std::stod(*duration), 1.2, kFrameSeconds);
  EXPECT_EQ(burntests::ffprobe(clip, "stream=codec_name", "v:0").value_or(""), "h264");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=profile", "v:0").value_or(""), "High");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=pix_fmt", "v:0").value_or(""), "yuv420p");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=nb_frames", "v:0").value_or(""), "36");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=codec_name", "a:0").value_or(""), "aac");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=sample_rate", "a:0").value_or(""), "48000");
  EXPECT_EQ(burntests::ffprobe(clip, "stream=channels", "a:0").value_or(""), "2");
}

TEST_F(BurnInTests, KeepsTheSoundWithItsPictureWhenItStartsLate) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  // The sound starts 0.7 s after the picture; the first range begins before it.
  const std::string source = folder.file("late.mp4");
  // With B-frames, frames are stored in another order than they are shown, so timing taken from
  // the stored order would put the flashes in the wrong place.
  const testsupport::ToolRun written = testsupport::writeFlashAndBeep(
      source, 0.7, {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string clip = folder.file("clip.mp4");
  burn(source, {{0.2, 2.3}, {3.7, 4.3}}, captions({}), clip);
  const double frame = 1.0 / testsupport::kFlashFramesPerSecond;
  // The flashes are at seconds 2 and 4 of the source. The first lands at 2.0 - 0.2 = 1.8; the
  // second follows the 2.1 s of the first range by 4.0 - 3.7, at 2.4.
  const std::vector<double> expected = {2.0 - 0.2, 2.1 + 4.0 - 3.7};
  const std::vector<double> flashes = testsupport::flashTimes(clip);
  const std::vector<double> beeps = testsupport::beepTimes(clip);
  ASSERT_EQ(flashes.size(), expected.size());
  ASSERT_EQ(beeps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(flashes[i], expected[i], frame) << "flash " << i;
    // The beep is held against the measured flash and not the expected time, because what counts
    // is that sound and picture stay together.
    EXPECT_NEAR(beeps[i], flashes[i], frame) << "beep " << i;
  }
  const fixtures::DecodedSound sound = fixtures::decodeSound(clip);
  // The ranges last 2.1 + 0.6 = 2.7 s. The half second before the sound begins, from 0.2 to 0.7,
  // must still take up time, or the track would be shorter.
  EXPECT_NEAR(static_cast<double>(sound.samples.size()) / sound.sampleRate, 2.7, frame);
}

TEST_F(BurnInTests, LeavesOutACueWhoseBitmapCannotBeMade) {
  const std::vector<Caption> cues = {
      {0, 0.3, "A"}, {0.3, 0.6, std::string(2000, 'A')}, {0.6, 1, "AA"}};
  const BurnedCaptions burning = captions(cues);
  const std::vector<DrawnCue> drawn =
      drawCues(burning, CaptionFrame(kWidth, kHeight, burning.style));
  // The list is shorter than the cues when one is left out, so positions shift: drawn[1] belongs
  // to the third cue. Each DrawnCue carries its own cue for that reason.
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].cue, cues[0]);
  EXPECT_EQ(drawn[1].cue, cues[2]);

  const std::string source = video("black.mp4", plain());
  const std::string clip = folder.file("clip.mp4");
  burn(source, {{0, 1}}, burning, clip);
  const std::vector<Picture> pictures = burntests::readPictures(clip);
  ASSERT_EQ(pictures.size(), 30u);
  // One frame from each cue's span: 5 is at 0.17 s, 12 at 0.4 s and 20 at 0.67 s. The cue without
  // a bitmap neither stops the burn nor affects its neighbours.
  EXPECT_GT(brightestInside(pictures[5], placed(burning, "A")), 200);
  EXPECT_LE(largestChangeOutside(pictures[12], Box{}, kBlack), 3) << "nothing drawn for it";
  EXPECT_GT(brightestInside(pictures[20], placed(burning, "AA")), 200);
}

TEST_F(BurnInTests, KeepsTheEarlierClipUnlessTheNewOneIsWhole) {
  const std::string source = video("black.mp4", plain());
  const std::string clip = folder.file("clip-1.mp4");
  // Plain text is enough as the earlier clip, since the test only compares its bytes after each
  // failed burn.
  std::ofstream(clip, std::ios::binary) << "the earlier clip";
  const BurnedCaptions burning = captions({{0, 1, "AA"}}, style(CaptionStyle::Quality::low));
  // Looks in the folder anew on each call, for files whose names start with a dot and the clip's
  // name.
  const auto leftovers = [&] { return fixtures::filesWithPrefix(folder.path(), ".clip-1"); };

  // Failures before the encoding pass through as they are.
  EXPECT_EQ(runErrorOf([&] {
              burn(source, {{5, 6}}, burning, clip, ExistingOutput::replace);
            }),
            "the clip's time range lies outside the source");
  // Only the copy gets the broken font file, so `burning` stays usable for the steps that follow.
  BurnedCaptions broken = burning;
  broken.font.file = tree.write("broken.ttf", std::string(200, 'x'));
  EXPECT_EQ(runErrorOf([&] {
              burn(source, {{0, 1}}, broken, clip, ExistingOutput::replace);
            }),
            "could not load the font " + broken.font.file.string() + ".");
  EXPECT_EQ(readText(clip), "the earlier clip");

  // Without leave to replace it, the clip there stays.
  EXPECT_EQ(runErrorOf([&] {
              burn(source, {{0, 1}}, burning, clip);
            }),
            "could not write clip-1.mp4: File exists");
  EXPECT_EQ(readText(clip), "the earlier clip");

  // A source without a picture has nothing to burn into.
  const std::string sound = folder.file("sound.m4a");
  fixtures::writeTestAudio(sound, 2);
  EXPECT_EQ(runErrorOf([&] {
              // rfind() with position 0 tests whether the message starts with this text; the
              // reason after it is left open.
              burn(sound, {{0, 1}}, burning, clip, ExistingOutput::replace);
            }).rfind("could not write clip-1.mp4: ", 0),
            0u);
  EXPECT_EQ(readText(clip), "the earlier clip");

  // An encoding that fails midway (the file size limit) keeps the earlier clip and leaves no
  // partial file.
  {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // fails with "File too large" instead, which is the error the burn has to report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit is lowered, so the process may raise it again afterwards without special
    // rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is kept and checked after the limit is restored, because the limit holds for the
    // whole process and later tests need to write larger files.
    const std::string message = runErrorOf([&] {
      burn(source, {{0, 2}}, burning, clip, ExistingOutput::replace);
    });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // The handler comes back after the limit; the other way round, a write in between could still
    // end the process.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message, "could not write clip-1.mp4: File too large");
  }
  EXPECT_EQ(readText(clip), "the earlier clip");
  EXPECT_TRUE(leftovers().empty());

  // With leave to replace, the whole new clip takes its place.
  burn(source, {{0, 1}}, burning, clip, ExistingOutput::replace);
  // The file held plain text until now, so 30 readable frames show that the new clip has taken its
  // place.
  EXPECT_EQ(burntests::readPictures(clip).size(), 30u);
  EXPECT_TRUE(leftovers().empty());
}

} // namespace
} // namespace vkl
