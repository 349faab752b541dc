/*
 * Turns caption bitmaps into premultiplied Y'CbCr patches once, then lays those patches over the
 * planes of as many frames as needed. The constructor does the floating-point work: it converts
 * colours, places each bitmap on the frame's grid and averages chroma over 2 × 2 blocks. Each
 * finished patch then gets its covered column range per row. draw() picks the cues by time and
 * hands their three patches to blend(), which clips them to the plane and uses integer arithmetic
 * alone.
 */
#include "VelkorBurn/Internal/CueLayer.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>

namespace vkl::burn {

namespace {

// The three samples of one premultiplied colour, in 0-255 units times its coverage.
struct Samples {
  double y = 0;
  double cb = 0;
  double cr = 0;
};

// Expects r, g and b already multiplied by a, all in 0-1. The offsets 16 and 128 are multiplied by
// a as well, so a transparent pixel adds nothing. In video range opaque white gives y = 16 + 219 =
// 235, and white at half coverage gives 8 + 109.5 = 117.5.
Samples encode(double r, double g, double b, double a, const ColourEncoding &e) {
  const double kg = 1 - e.kr - e.kb;
  const double luma = e.kr * r + kg * g + e.kb * b;
  // The divisor brings the difference into -0.5 to 0.5: for pure opaque blue luma is kb, so (1 -
  // kb) / (2 (1 - kb)) = 0.5.
  const double blue = (b - luma) / (2 * (1 - e.kb));
  const double red = (r - luma) / (2 * (1 - e.kr));
  if (e.fullRange) {
    return {255 * luma, 128 * a + 255 * blue, 128 * a + 255 * red};
  }
  return {16 * a + 219 * luma, 128 * a + 224 * blue, 128 * a + 224 * red};
}

// x / 255 rounded to the nearest, for 0 ≤ x ≤ 255 × 255.
inline std::uint32_t divide255(std::uint32_t x) {
  // Avoids a division per sample: 65025 becomes 65153, and (65153 + 254) >> 8 is 255.
  x += 128;
  return (x + (x >> 8)) >> 8;
}

} // namespace

CueLayer::CueLayer(const std::vector<DrawnCue> &cues, int frameWidth, int frameHeight,
                   ColourEncoding encoding)
    : width_(frameWidth), height_(frameHeight) {
  for (const DrawnCue &drawn : cues) {
    const CaptionBitmap &bitmap = drawn.image;
    // Pixels take four bytes each. The cast comes first so that the product is computed in size_t
    // and cannot overflow int.
    if (bitmap.width <= 0 || bitmap.height <= 0 ||
        bitmap.pixels.size() < static_cast<std::size_t>(bitmap.width) * bitmap.height * 4) {
      continue;
    }
    // The rectangle counts rows from the bottom; the frame's rows run from the top.
    const int left = static_cast<int>(std::lround(drawn.rect.x));
    // With a frame height of 1080, a rectangle at y = 100 of height 60 starts at row 920. The
    // result may be negative or past the frame, since blend() does the clipping.
    const int top = static_cast<int>(std::lround(frameHeight - drawn.rect.y - drawn.rect.height));
    Cue cue;
    cue.start = drawn.cue.start;
    cue.end = drawn.cue.end;
    const auto samplesAt = [&](int x, int y) {
      const std::uint8_t *px = bitmap.at(x, y);
      Samples s = encode(px[0] / 255.0, px[1] / 255.0, px[2] / 255.0, px[3] / 255.0, encoding);
      return std::pair{s, px[3] / 255.0};
    };

    Patch &luma = cue.luma;
    luma.x = left;
    luma.y = top;
    luma.width = bitmap.width;
    luma.height = bitmap.height;
    luma.value.resize(static_cast<std::size_t>(luma.width) * luma.height);
    luma.alpha.resize(luma.value.size());
    for (int y = 0; y < bitmap.height; ++y) {
      for (int x = 0; x < bitmap.width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * luma.width + x;
        // Kept at 255 times the sample so that blend() rounds only once; opaque white in full
        // range gives 65025, which still fits 16 bits.
        luma.value[i] = static_cast<std::uint16_t>(std::lround(255 * samplesAt(x, y).first.y));
        luma.alpha[i] = bitmap.at(x, y)[3];
      }
    }

    // Each chroma sample covers 2 × 2 luma samples of the frame's grid: the premultiplied
    // average of the bitmap pixels that fall on them (none counts as transparent).
    const int chromaLeft = static_cast<int>(std::floor(left / 2.0));
    // Integer division would round a negative position towards zero: top = -3 must give row -2,
    // not -1.
    const int chromaTop = static_cast<int>(std::floor(top / 2.0));
    // Derived from the last luma column, not from half the width: left = 5 and width = 4 cover
    // columns 5 to 8, so chroma columns 2 to 4, three of them.
    const int chromaRight = static_cast<int>(std::floor((left + bitmap.width - 1) / 2.0));
    const int chromaBottom = static_cast<int>(std::floor((top + bitmap.height - 1) / 2.0));
    for (Patch *patch : {&cue.blue, &cue.red}) {
      patch->x = chromaLeft;
      patch->y = chromaTop;
      patch->width = chromaRight - chromaLeft + 1;
      patch->height = chromaBottom - chromaTop + 1;
      patch->value.assign(static_cast<std::size_t>(patch->width) * patch->height, 0);
      patch->alpha.assign(patch->value.size(), 0);
    }
    for (int cy = 0; cy < cue.blue.height; ++cy) {
      for (int cx = 0; cx < cue.blue.width; ++cx) {
        Samples sum;
        double coverage = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Back from the frame's grid to the bitmap: with left = 5 and chromaLeft = 2 the first
            // block starts at column -1, outside the bitmap.
            const int x = 2 * (chromaLeft + cx) + dx - left;
            const int y = 2 * (chromaTop + cy) + dy - top;
            if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height) {
              continue;
            }
            const auto [s, a] = samplesAt(x, y);
            sum.cb += s.cb;
            sum.cr += s.cr;
            coverage += a;
          }
        }
        const std::size_t i = static_cast<std::size_t>(cy) * cue.blue.width + cx;
        // The divisor stays 4 at the edges too, so a single opaque pixel in a block gives alpha
        // 64.
        const auto alpha = static_cast<std::uint8_t>(std::lround(255 * coverage / 4));
        cue.blue.alpha[i] = alpha;
        cue.red.alpha[i] = alpha;
        cue.blue.value[i] = static_cast<std::uint16_t>(std::lround(255 * sum.cb / 4));
        cue.red.value[i] = static_cast<std::uint16_t>(std::lround(255 * sum.cr / 4));
      }
    }
    for (Patch *patch : {&cue.luma, &cue.blue, &cue.red}) {
      patch->findCovered();
    }
    cues_.push_back(std::move(cue));
  }
}

// Needs alpha filled in. Ranges are half-open: the row 0 0 9 0 7 0 gives {2, 5}, and a fully
// transparent row gives an empty range.
void CueLayer::Patch::findCovered() {
  covered.assign(static_cast<std::size_t>(height), {0, 0});
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *row = alpha.data() + static_cast<std::size_t>(y) * width;
    int first = 0;
    while (first < width && row[first] == 0) {
      ++first;
    }
    int last = width;
    while (last > first && row[last - 1] == 0) {
      --last;
    }
    covered[static_cast<std::size_t>(y)] = {first, last};
  }
}

bool CueLayer::active(double seconds) const {
  return std::any_of(cues_.begin(), cues_.end(),
                     [&](const Cue &c) { return c.start <= seconds && seconds < c.end; });
}

void CueLayer::draw(AVFrame &frame, double seconds) const {
  // Rounded up, so an odd last luma column or row still has its chroma sample: 1079 rows give 540.
  const int chromaWidth = (width_ + 1) / 2;
  const int chromaHeight = (height_ + 1) / 2;
  for (const Cue &cue : cues_) {
    // The same half-open test as in active(); change both together. Of two cues meeting at 2.0
    // seconds, only the later one is drawn at 2.0.
    if (!(cue.start <= seconds && seconds < cue.end)) {
      continue;
    }
    blend(cue.luma, frame.data[0], frame.linesize[0], width_, height_);
    blend(cue.blue, frame.data[1], frame.linesize[1], chromaWidth, chromaHeight);
    blend(cue.red, frame.data[2], frame.linesize[2], chromaWidth, chromaHeight);
  }
}

void CueLayer::blend(const Patch &patch, std::uint8_t *plane, int stride, int planeWidth,
                     int planeHeight) {
  // Bounds in patch coordinates: patch.x = -3 starts at column 3, and a patch wholly outside the
  // plane leaves an empty range.
  const int fromX = std::max(0, -patch.x);
  const int toX = std::min(patch.width, planeWidth - patch.x);
  const int fromY = std::max(0, -patch.y);
  const int toY = std::min(patch.height, planeHeight - patch.y);
  for (int y = fromY; y < toY; ++y) {
    std::uint8_t *row = plane + static_cast<std::ptrdiff_t>(patch.y + y) * stride + patch.x;
    const std::size_t base = static_cast<std::size_t>(y) * patch.width;
    const auto [first, last] = patch.covered[static_cast<std::size_t>(y)];
    for (int x = std::max(fromX, first); x < std::min(toX, last); ++x) {
      const std::uint32_t a = patch.alpha[base + x];
      if (a == 0) {
        continue;
      }
      // Premultiplied over: 100 under white of alpha 128 in video range is (100 × 127 + 30080) /
      // 255, rounded to 168. The cap matters for full-range pure blue, whose 255.5 can round to
      // 256 and would wrap to 0.
      row[x] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, divide255(row[x] * (255 - a) + patch.value[base + x])));
    }
  }
}

} // namespace vkl::burn
