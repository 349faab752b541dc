/*
 * Moves photos between files and pixel buffers and reads two small text formats, dates and ratios.
 * Writing runs in one direction: the pixels are cut to the box if there is one, encoded in the
 * format of the path's extension, and only then put on disk. Codec and file errors on that path
 * become RunError with a short message. The date and ratio readers report unusable text as an
 * empty optional instead.
 */
#include "VelkorRunners/Pictures.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/RunnerFiles.hpp"
#include "VelkorRunners/RunnerFormat.hpp"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl {
namespace {

// The whole text as a C-locale decimal number; none for anything else.
std::optional<double> decimal(const std::string &text) {
  // An explicit plus sign is a number too ("+1.5"); from_chars takes only the minus.
  const char *begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char *end = text.data() + text.size();
  // The first test covers both an empty text and a lone "+", and must come before *begin is read.
  // A sign at this point gives none, so "+-2" and "++2" are refused, and so is "-2".
  if (begin == end || *begin == '-' || *begin == '+')
    return std::nullopt;
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Demanding that parsing stopped at the very end refuses trailing text such as "1.5x".
  if (error != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return bytes;
}

} // namespace

lumek::ImagePixels Pictures::pixels(const std::string &path) {
  try {
    return lumek::ImagePixels::contentsOf(path);
  } catch (const std::exception &) {
    throw RunError("could not read " + path + " as an image.");
  }
}

// Box coordinates are fractions of the image sides. The near edges round down and the far edges
// up: at a width of 100, x from 0.255 to 0.301 covers columns 25 to 30. The image must be at least
// one pixel on each side, as std::clamp needs a lower bound not above the upper one.
lumek::ImagePixels Pictures::crop(const lumek::ImagePixels &pixels, const lumek::Box &box) {
  const std::int64_t width = pixels.width();
  const std::int64_t height = pixels.height();
  // Held inside a range the cast can take: a huge or NaN coordinate must not overflow it.
  const auto index = [](double v, std::int64_t side) {
    if (std::isnan(v))
      return std::int64_t{0};
    // One step beyond each side is enough room: the caller clamps to the image anyway, and the
    // cast stays defined.
    return static_cast<std::int64_t>(std::clamp(v, -1.0, static_cast<double>(side) + 1));
  };
  const auto floorOf = [&](double v, std::int64_t side) { return index(std::floor(v), side); };
  const auto ceilOf = [&](double v, std::int64_t side) { return index(std::ceil(v), side); };
  const std::int64_t left = std::clamp<std::int64_t>(floorOf(box.x0 * width, width), 0, width - 1);
  const std::int64_t top =
      std::clamp<std::int64_t>(floorOf(box.y0 * height, height), 0, height - 1);
  // At least one column is kept even for a box outside the image: x0 of 1.2 at a width of 100
  // gives left 99 and right 100. The rows below work the same way.
  const std::int64_t right = std::max(std::min(ceilOf(box.x1 * width, width), width), left + 1);
  const std::int64_t bottom = std::max(std::min(ceilOf(box.y1 * height, height), height), top + 1);
  const std::size_t channels = static_cast<std::size_t>(pixels.channels());
  const std::size_t rowBytes = static_cast<std::size_t>(right - left) * channels;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(rowBytes * static_cast<std::size_t>(bottom - top));
  const std::vector<std::uint8_t> &source = pixels.bytes();
  for (std::int64_t row = top; row < bottom; ++row) {
    // Rows lie one after another without padding, so a pixel starts at (row * width + left) *
    // channels.
    const std::size_t from = (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(left)) *
                             channels;
    bytes.insert(bytes.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                 source.begin() + static_cast<std::ptrdiff_t>(from + rowBytes));
  }
  return channels == 4 ? lumek::ImagePixels::rgba(right - left, bottom - top, std::move(bytes))
                       : lumek::ImagePixels::rgb(right - left, bottom - top, std::move(bytes));
}

image::EncodeFormat Pictures::type(const std::string &extension) {
  const std::string name = runners::asciiLowercased(extension);
  if (name == "png")
    return image::EncodeFormat::png;
  if (name == "heic" || name == "heif")
    return image::EncodeFormat::heic;
  if (name == "tif" || name == "tiff")
    return image::EncodeFormat::tiff;
  return image::EncodeFormat::jpeg;
}

std::vector<std::uint8_t> Pictures::encoded(const lumek::ImagePixels &pixels,
                                            const std::optional<lumek::Box> &box,
                                            const std::string &path) {
  // Without a box the pixels are encoded where they are: a copy of a large photo costs more
  // than its encoding.
  std::optional<lumek::ImagePixels> cropped;
  // The crop lives in the optional declared outside, because picture refers to it until the
  // encoding is done.
  if (box)
    cropped = crop(pixels, *box);
  const lumek::ImagePixels &picture = cropped ? *cropped : pixels;
  if (picture.channels() != 3 && picture.channels() != 4)
    throw RunError("could not build an image to write " + path + ".");
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  try {
    // Rounded rather than cut off, so that a product just below a whole number does not lose a
    // point of quality.
    return image::encode(type(extension), picture.width(), picture.height(), picture.channels(),
                         picture.bytes(), static_cast<int>(std::lround(kQuality * 100)));
  } catch (const image::ImageCodecError &) {
    throw RunError("could not write " + path + ".");
  }
}

void Pictures::write(const lumek::ImagePixels &pixels, const std::optional<lumek::Box> &box,
                     const std::string &path) {
  // Encoding finishes before the target is touched, so a failure there leaves an existing file as
  // it was.
  const std::vector<std::uint8_t> bytes = encoded(pixels, box, path);
  // Written beside the target and renamed over it, so an old file is never left half replaced.
  try {
    runners::writeOutput(path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()}, true);
  } catch (const std::system_error &) {
    throw RunError("could not write " + path + ".");
  }
}

std::optional<double> Pictures::captureDate(const std::string &path) {
  const auto bytes = readFile(path);
  if (!bytes)
    return std::nullopt;
  std::vector<std::uint8_t> block;
  // Matches the little-endian and big-endian TIFF signatures. The size test comes first, so four
  // bytes can be read; std::equal compares all four and does not stop at the zero byte in the
  // literals.
  const bool tiff =
      bytes->size() >= 4 && ((std::equal(bytes->begin(), bytes->begin() + 4, "II*\0") ||
                              std::equal(bytes->begin(), bytes->begin() + 4, "MM\0*")));
  if (tiff) {
    // A TIFF file's first directory is its EXIF block.
    block = *bytes;
  } else {
    try {
      block = image::decode(*bytes).exif;
    } catch (const image::ImageCodecError &) {
      return std::nullopt;
    }
  }
  const image::CaptureTexts texts = image::captureTexts(block);
  if (texts.dateTime.empty())
    return std::nullopt;
  // An empty offset becomes none, which makes exifDate read the time in the machine's zone.
  return exifDate(texts.dateTime,
                  texts.offset.empty() ? std::nullopt : std::optional<std::string>(texts.offset));
}

std::optional<double> Pictures::exifDate(const std::string &date,
                                         const std::optional<std::string> &offset) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString pattern(offset ? "yyyy:MM:dd HH:mm:ssXXXXX" : "yyyy:MM:dd HH:mm:ss", -1,
                                   US_INV);
  // The fixed locale keeps the user's language settings out of the parsing.
  icu::SimpleDateFormat format(pattern, icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status))
    return std::nullopt;
  // Read afresh each time, so a changed TZ counts.
  format.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  // Strict parsing refuses impossible dates, such as month 13, instead of rolling them over into
  // the next year.
  format.setLenient(false);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(date + offset.value_or(""));
  icu::ParsePosition position(0);
  const UDate moment = format.parse(text, position);
  // The position tells failure from success, since a moment of 0 is also a valid date. The whole
  // text must be used up, so trailing characters give none.
  if (position.getErrorIndex() >= 0 || position.getIndex() != text.length())
    return std::nullopt;
  // ICU counts in milliseconds. "1970:01:01 02:00:00" with "+02:00" gives 0.
  return moment / 1000.0;
}

std::optional<double> Pictures::aspect(const std::string &text) {
  std::vector<std::optional<double>> values;
  for (const std::string &piece : runners::pieces(text, ':'))
    values.push_back(decimal(runners::trimmed(piece)));
  // The finite test matters because from_chars also accepts "inf" and "nan".
  const auto positive = [](const std::optional<double> &v) {
    return v && std::isfinite(*v) && *v > 0;
  };
  if (values.size() == 1 && positive(values[0]))
    return values[0];
  // "16:9" gives about 1.78. Both sides are above 0, so the division is never by zero; three or
  // more values fall through to none.
  if (values.size() == 2 && positive(values[0]) && positive(values[1]))
    return *values[0] / *values[1];
  return std::nullopt;
}

} // namespace vkl
