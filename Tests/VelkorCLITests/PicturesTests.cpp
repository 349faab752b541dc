/*
 * Checks the picture helpers in Pictures at two levels: pure functions fed from tables of cases,
 * and reading and writing real files in a temporary folder that each such test gets for itself.
 * Images come from grid, whose pixels carry their own coordinates, or from the ImageFixtures
 * encoders when a file needs EXIF data. Written files are checked by their raw bytes or decoded
 * again, so a wrong format, crop or quality shows up in the file itself. The date tests also
 * replace the process's time zone for their own scope, because a date without an offset is read as
 * local time.
 */
#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/Pictures.hpp"

#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using lumek::Box;
using lumek::ImagePixels;

// Each pixel's red is its column and green its row, so a crop shows where it was cut.
ImagePixels grid(int width, int height, int channels) {
  // The pixels run row by row, which the crop checks count on when they read the first and the
  // last one.
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The casts keep coordinates exact only up to 255; beyond that they would wrap and name the
      // wrong source pixel. The widest grid used here is 100. Blue is a constant 7, so a mix-up of
      // channels is visible too.
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7});
      if (channels == 4)
        bytes.push_back(static_cast<std::uint8_t>((x + y) % 2 ? 0 : 255));
    }
  // With four channels, alpha is 0 where x + y is odd and 255 where it is even, so half the pixels
  // are fully transparent yet still hold a colour.
  return channels == 4 ? ImagePixels::rgba(width, height, bytes)
                       : ImagePixels::rgb(width, height, bytes);
}

// The samples must hold width × height × 3 bytes. Leaving exif empty gives a picture without a
// capture date, as the "plain.png" case needs.
testsupport::PNGImage rgbPNG(int width, int height, testsupport::Bytes samples,
                             testsupport::Bytes exif = {}) {
  testsupport::PNGImage png;
  png.width = width;
  png.height = height;
  png.samples = std::move(samples);
  png.exif = std::move(exif);
  return png;
}

// istreambuf_iterator takes every byte as it is, where istream_iterator would skip whitespace. A
// file that cannot be opened gives an empty vector, so callers check the size before they index.
std::vector<std::uint8_t> fileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PicturesFolder : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name together keep test programs running at the same time out of
    // each other's folders.
    folder_ = fs::temp_directory_path() /
              ("velkor-pictures-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST(PicturesTests, AspectReadsOneOrTwoPositiveNumbers) {
  struct Case {
    const char *name;
    const char *text;
    std::optional<double> ratio;
  };
  // Empty pieces between colons are dropped, so "16:" is the single number 16 and "16::9" equals
  // "16:9". A piece of one space is not empty and is no number either, so it fails, while spaces
  // around a number are accepted. Zero, negative and infinite values are refused, as a ratio made
  // from them would be useless.
  const Case cases[] = {
      {"16:9", "16:9", 16.0 / 9.0},
      {"4:5", "4:5", 0.8},
      {"one number", "1.5", 1.5},
      {"empty second", "16:", 16.0},
      {"empty first", ":9", 9.0},
      {"double colon", "16::9", 16.0 / 9.0},
      {"zero width", "0:1", std::nullopt},
      {"zero height", "1:0", std::nullopt},
      {"negative", "-1:1", std::nullopt},
      {"three pieces", "1:2:3", std::nullopt},
      {"letters", "a:b", std::nullopt},
      {"empty", "", std::nullopt},
      {"a space piece", "16: ", std::nullopt},
      {"spaces around", " 16 : 9 ", 16.0 / 9.0},
      {"infinite", "inf:1", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Pictures::aspect(c.text);
    // Has to stop the test on a mismatch: otherwise a result where none is expected would go on to
    // dereference an empty c.ratio.
    ASSERT_EQ(got.has_value(), c.ratio.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.ratio);
    }
  }
}

TEST(PicturesTests, CropTakesWholePixelsAndNeverLeavesTheImage) {
  struct Case {
    const char *name;
    int width, height;
    Box box;
    int left, top, right, bottom;
  };
  // Box edges are fractions of the image; left and top round down, right and bottom round up. On
  // 10 rows, 0.31 to 0.42 is 3.1 to 4.2 and gives rows 3 up to 5. Edges are held inside the image
  // and at least one pixel remains: 1.2 of 100 columns becomes 99, and swapped edges at 5 and 2
  // give 5 to 6. Huge values must be limited before they become integers, since converting an
  // out-of-range double to int is undefined in C++.
  const Case cases[] = {
      {"whole box", 10, 6, {0, 0, 1, 1}, 0, 0, 10, 6},
      {"last column", 100, 4, {0.999, 0, 1, 1}, 99, 0, 100, 4},
      {"wholly outside", 100, 4, {1.2, 0, 1.5, 1}, 99, 0, 100, 4},
      {"partial pixels", 10, 4, {0.25, 0, 0.5, 1}, 2, 0, 5, 4},
      {"rows too", 10, 10, {0, 0.31, 1, 0.42}, 0, 3, 10, 5},
      {"swapped edges", 10, 10, {0.5, 0.5, 0.2, 0.2}, 5, 5, 6, 6},
      {"huge and not-a-number edges",
       10,
       10,
       {-1e300, std::nan(""), 1e300, std::nan("")},
       0,
       0,
       10,
       1},
  };
  for (const Case &c : cases) {
    // Both layouts are tried because a crop that steps by the wrong number of bytes per pixel
    // could still be right for one of them.
    for (int channels : {3, 4}) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(channels) + " channels");
      const ImagePixels cut = Pictures::crop(grid(c.width, c.height, channels), c.box);
      // The sizes must hold before the bytes are indexed below, so these checks end the test when
      // they fail.
      ASSERT_EQ(cut.width(), c.right - c.left);
      ASSERT_EQ(cut.height(), c.bottom - c.top);
      ASSERT_EQ(cut.channels(), channels);
      // The first and the last pixel name their source column and row.
      EXPECT_EQ(cut.bytes()[0], c.left);
      EXPECT_EQ(cut.bytes()[1], c.top);
      // Index of the last pixel's red. The right and bottom edges are exclusive, so that pixel
      // comes from column right - 1 and row bottom - 1.
      const std::size_t last = cut.bytes().size() - static_cast<std::size_t>(channels);
      EXPECT_EQ(cut.bytes()[last], c.right - 1);
      EXPECT_EQ(cut.bytes()[last + 1], c.bottom - 1);
    }
  }
}

TEST(PicturesTests, TypeFollowsTheExtensionInAnyCase) {
  struct Case {
    const char *extension;
    image::EncodeFormat format;
  };
  // The extension comes without its dot. Whatever is not PNG, HEIC or TIFF becomes JPEG, including
  // formats such as gif and webp and the empty extension.
  const Case cases[] = {
      {"png", image::EncodeFormat::png},   {"PNG", image::EncodeFormat::png},
      {"heic", image::EncodeFormat::heic}, {"HEIF", image::EncodeFormat::heic},
      {"tif", image::EncodeFormat::tiff},  {"Tiff", image::EncodeFormat::tiff},
      {"jpg", image::EncodeFormat::jpeg},  {"JPG", image::EncodeFormat::jpeg},
      {"Jpeg", image::EncodeFormat::jpeg}, {"gif", image::EncodeFormat::jpeg},
      {"webp", image::EncodeFormat::jpeg}, {"", image::EncodeFormat::jpeg},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(Pictures::type(c.extension), c.format);
  }
}

TEST_F(PicturesFolder, WriteChoosesTheFormatByExtension) {
  struct Case {
    const char *name;
    const char *magic;
    std::size_t at;
    std::size_t size;
  };
  // A HEIF file starts with a four-byte box size, so its "ftyp" mark is looked for at offset 4.
  // The TIFF mark contains a zero byte, which is why each case gives its size and memcmp is used,
  // not a string comparison.
  const Case cases[] = {
      {"a.PNG", "\x89PNG", 0, 4},      {"b.png", "\x89PNG", 0, 4},
      {"c.heif", "ftypheic", 4, 8},    {"d.HEIC", "ftypheic", 4, 8},
      {"e.tif", "II*\0", 0, 4},        {"f.TIFF", "II*\0", 0, 4},
      {"g.gif", "\xFF\xD8\xFF", 0, 3}, {"noextension", "\xFF\xD8\xFF", 0, 3},
      {"h.JPG", "\xFF\xD8\xFF", 0, 3},
  };
  const ImagePixels pixels = grid(8, 6, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.name;
    Pictures::write(pixels, std::nullopt, path.string());
    const auto bytes = fileBytes(path);
    ASSERT_GE(bytes.size(), c.at + c.size);
    EXPECT_EQ(0, std::memcmp(bytes.data() + c.at, c.magic, c.size));
    const ImagePixels back = Pictures::pixels(path.string());
    EXPECT_EQ(back.width(), 8);
    EXPECT_EQ(back.height(), 6);
  }
}

TEST_F(PicturesFolder, JPEGIsWrittenAtQuality92) {
  const fs::path path = folder_ / "q.jpeg";
  Pictures::write(grid(16, 16, 3), std::nullopt, path.string());
  const auto bytes = fileBytes(path);
  // The first quantisation table: the standard luminance DC 16 scaled to 92 % is 3, its last
  // entry 99 is 16.
  std::optional<std::size_t> table;
  // The search starts behind the two-byte start marker and stops at the first FF DB. Behind that
  // marker come two length bytes and one byte for precision and table number, so the 64 entries
  // begin at i + 5; the bound keeps the last of them, i + 68, inside the file.
  for (std::size_t i = 2; i + 69 < bytes.size() && !table; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB)
      table = i + 5;
  ASSERT_TRUE(table.has_value());
  // libjpeg's scale for a quality of 50 or more is 200 - 2 × quality, here 16 %. So 16 becomes (16
  // × 16 + 50) / 100 = 3, and 99 becomes (99 × 16 + 50) / 100 = 16.
  EXPECT_EQ(bytes[*table], 3);
  EXPECT_EQ(bytes[*table + 63], 16);
}

TEST_F(PicturesFolder, WriteCropsIgnoresAlphaAndReplacesAFile) {
  const fs::path path = folder_ / "crop.png";
  { std::ofstream(path) << "an older file that is much longer than nothing at all"; }
  // On a width of 10 the box runs from 2.5 to 5, which takes columns 2, 3 and 4 in all four rows:
  // 12 pixels.
  Pictures::write(grid(10, 4, 4), Box{0.25, 0, 0.5, 1}, path.string());
  const image::DecodedImage back = image::decodeFile(path.string());
  ASSERT_EQ(back.width, 3);
  ASSERT_EQ(back.height, 4);
  for (int pixel = 0; pixel < 12; ++pixel) {
    SCOPED_TRACE(pixel);
    // Alpha 0 would have gone black over black: the colour is kept whole.
    EXPECT_EQ(back.rgba[pixel * 4], 2 + pixel % 3);
    EXPECT_EQ(back.rgba[pixel * 4 + 1], pixel / 3);
    EXPECT_EQ(back.rgba[pixel * 4 + 2], 7);
  }
}

TEST_F(PicturesFolder, AFailedWriteSaysSoAndLeavesNoFile) {
  // The parent folder is never created, so the write has nowhere to go; write reports this as a
  // RunError and does not make the folder itself.
  const fs::path path = folder_ / "missing-folder" / "out.jpg";
  try {
    Pictures::write(grid(4, 4, 3), std::nullopt, path.string());
    FAIL() << "no error";
  } catch (const RunError &error) {
    EXPECT_EQ(std::string(error.what()), "could not write " + path.string() + ".");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PicturesFolder, PixelsOfSomethingThatIsNoImage) {
  const fs::path text = folder_ / "notes.jpg";
  { std::ofstream(text) << "these are words, not pixels"; }
  // A file with a picture's extension but other contents and a file that does not exist give the
  // same message, so callers need to handle only one kind of failure.
  for (const fs::path &path : {text, folder_ / "absent.png"}) {
    SCOPED_TRACE(path.string());
    try {
      Pictures::pixels(path.string());
      FAIL() << "no error";
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), "could not read " + path.string() + " as an image.");
    }
  }
}

TEST_F(PicturesFolder, PixelsAreTurnedUpright) {
  // Stored 2 wide and 1 high with orientation 6 (turn right): upright it is 1 wide, 2 high.
  const testsupport::PNGImage png =
      rgbPNG(2, 1, {10, 0, 0, 200, 0, 0}, testsupport::exifWithOrientation(6));
  const fs::path path = folder_ / "turned.png";
  testsupport::writeFile(path.string(), testsupport::png(png));
  // The two sides differ on purpose: with a square picture the sizes would be the same whether or
  // not the orientation was applied.
  const ImagePixels upright = Pictures::pixels(path.string());
  EXPECT_EQ(upright.width(), 1);
  EXPECT_EQ(upright.height(), 2);
}

// Sets TZ for one scope and puts the old value back.
class ZoneScope {
public:
  explicit ZoneScope(const char *zone) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv. tzset then makes the C library's local time functions take up the new zone.
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A zone that was not set before is removed again, not set to an empty string, since an empty TZ
  // means UTC and not the system's zone.
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

TEST(PicturesTests, ExifDateReadsLocalTimeOrTheGivenOffset) {
  const ZoneScope zone("America/New_York"); // UTC−4 in July
  const double utc0930 = 1689327000;        // 2023-07-14 09:30:00 UTC
  struct Case {
    const char *name;
    const char *date;
    std::optional<std::string> offset;
    std::optional<double> seconds;
  };
  // 09:30 at +02:00 is 07:30 UTC, so two hours are taken off; without an offset New York's summer
  // time puts it at 13:30 UTC, four hours later. A given offset wins over the zone, and an
  // unreadable one gives no date instead of falling back to local time. The whole text must match
  // the layout, so trailing words are refused.
  const Case cases[] = {
      {"offset +02:00", "2023:07:14 09:30:00", "+02:00", utc0930 - 2 * 3600},
      {"offset Z", "2023:07:14 09:30:00", "Z", utc0930},
      {"local time", "2023:07:14 09:30:00", std::nullopt, utc0930 + 4 * 3600},
      {"other layout", "2023-07-14 09:30:00", std::nullopt, std::nullopt},
      {"other layout with offset", "2023-07-14 09:30:00", "Z", std::nullopt},
      {"trailing text", "2023:07:14 09:30:00 extra", std::nullopt, std::nullopt},
      {"bad offset", "2023:07:14 09:30:00", "later", std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Pictures::exifDate(c.date, c.offset);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

TEST_F(PicturesFolder, CaptureDateOfEachContainer) {
  // With UTC as the local zone, a lost offset shows: the files with +02:00 must give 07:30 UTC,
  // and only "local.tiff", which has none, gives 09:30.
  const ZoneScope zone("UTC");
  const double utc0930 = 1689327000;
  const testsupport::Bytes withOffset =
      testsupport::exifWithCaptureDate("2023:07:14 09:30:00", "+02:00");
  // The parentheses matter: this is 24 bytes of value 90, where braces would make a list of two
  // bytes.
  const testsupport::Bytes rgb(4 * 2 * 3, 90);
  const testsupport::PNGImage png = rgbPNG(4, 2, rgb, withOffset);
  testsupport::JPEGImage jpeg;
  jpeg.width = 4;
  jpeg.height = 2;
  jpeg.samples = rgb;
  jpeg.exif = withOffset;
  testsupport::Bytes rgba;
  for (int i = 0; i < 8; ++i)
    rgba.insert(rgba.end(), {90, 90, 90, 255});
  struct Case {
    const char *name;
    testsupport::Bytes file;
    std::optional<double> seconds;
  };
  const auto heic = testsupport::heif(4, 2, rgb, withOffset);
  // Must come before the table, which dereferences heic.
  ASSERT_TRUE(heic.has_value()) << "no HEIF encoder";
  const Case cases[] = {
      {"photo.heic", *heic, utc0930 - 7200},
      {"photo.png", testsupport::png(png), utc0930 - 7200},
      {"photo.jpg", testsupport::jpeg(jpeg), utc0930 - 7200},
      {"photo.webp", testsupport::webp(4, 2, rgba, withOffset), utc0930 - 7200},
      {"photo.tif", testsupport::tiffWithCaptureDate(4, 2, rgb, "2023:07:14 09:30:00", "+02:00"),
       utc0930 - 7200},
      {"local.tiff", testsupport::tiffWithCaptureDate(4, 2, rgb, "2023:07:14 09:30:00"), utc0930},
      {"plain.png", testsupport::png(rgbPNG(4, 2, rgb)), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.name;
    testsupport::writeFile(path.string(), c.file);
    const auto got = Pictures::captureDate(path.string());
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
  // A missing file simply has no date here, whereas Pictures::pixels throws for one.
  EXPECT_FALSE(Pictures::captureDate((folder_ / "absent.jpg").string()).has_value());
}

} // namespace
} // namespace vkl
