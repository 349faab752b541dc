#include "ImageFormats/Colour.hpp"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

namespace vkl::image::internal {
namespace {

struct ProfileCloser {
  void operator()(void *profile) const { cmsCloseProfile(profile); }
};
struct TransformCloser {
  void operator()(void *transform) const { cmsDeleteTransform(transform); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformCloser>;

struct LayoutRow {
  Layout layout;
  int channels;
  cmsUInt32Number lcmsFormat;
  cmsColorSpaceSignature space;
  bool hasAlpha;
};

const LayoutRow kLayouts[] = {
    {Layout::gray, 1, TYPE_GRAY_8, cmsSigGrayData, false},
    {Layout::grayAlpha, 2, TYPE_GRAYA_8, cmsSigGrayData, true},
    {Layout::rgb, 3, TYPE_RGB_8, cmsSigRgbData, false},
    {Layout::rgbx, 4, TYPE_RGBA_8, cmsSigRgbData, false},
    {Layout::rgba, 4, TYPE_RGBA_8, cmsSigRgbData, true},
    {Layout::rgbaPremultiplied, 4, TYPE_RGBA_8, cmsSigRgbData, true},
    {Layout::cmyk, 4, TYPE_CMYK_8, cmsSigCmykData, false},
    {Layout::cmykInverted, 4, TYPE_CMYK_8_REV, cmsSigCmykData, false},
};
static_assert(std::size(kLayouts) == static_cast<std::size_t>(Layout::cmykInverted) + 1);

const LayoutRow &rowOf(Layout layout) { return kLayouts[static_cast<std::size_t>(layout)]; }

std::uint8_t timesOver255(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// lcms2 over rows; its one-pixel cache is off so that threads can share the transform.
class LcmsTransform final : public ProfileTransform {
public:
  LcmsTransform(Transform transform, Layout layout)
      : transform_(std::move(transform)), layout_(layout) {}
  void apply(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const override {
    const LayoutRow &row = rowOf(layout_);
    std::vector<std::uint8_t> copy;
    if (in == out) {
      copy.assign(in, in + pixels * row.channels);
      in = copy.data();
    }
    cmsDoTransform(transform_.get(), in, out, static_cast<cmsUInt32Number>(pixels));
    if (!row.hasAlpha)
      for (std::size_t i = 0; i < pixels; ++i)
        out[i * 4 + 3] = 255;
  }

private:
  Transform transform_;
  Layout layout_;
};

// Grey profiles: all 256 values looked up once through lcms2.
class GreyTable final : public ProfileTransform {
public:
  GreyTable(const void *transform, Layout layout) : layout_(layout) {
    std::array<std::uint8_t, 256> grey{};
    for (int v = 0; v < 256; ++v)
      grey[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    cmsDoTransform(const_cast<void *>(transform), grey.data(), rgba_.data(), 256);
    for (std::size_t v = 0; v < 256; ++v)
      rgba_[v * 4 + 3] = 255;
  }
  void apply(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const override {
    const std::size_t step = layout_ == Layout::grayAlpha ? 2 : 1;
    // From the last pixel back, so that a buffer wider out than in can be shared.
    for (std::size_t i = pixels; i-- > 0;) {
      const std::uint8_t alpha = step == 2 ? in[i * 2 + 1] : 255;
      std::memcpy(out + i * 4, &rgba_[std::size_t{in[i * step]} * 4], 4);
      out[i * 4 + 3] = alpha;
    }
  }

private:
  Layout layout_;
  std::array<std::uint8_t, 256 * 4> rgba_{};
};

// An RGB profile of three curves and a matrix (as most camera and display profiles are) to
// sRGB, which is the same: per channel a curve to linear light, the 3 × 3 matrix between the two
// sets of primaries, and sRGB's curve back. lcms2 takes several times the decode of a JPEG for it
// (a call per pixel and format); here it is three table reads, two additions and three more
// reads. The three products of a pixel's channel with the matrix column are kept as 16-bit lanes
// of one 64-bit word, offset so that no lane goes negative: three words are summed at once.
class MatrixShaper final : public ProfileTransform {
public:
  static std::unique_ptr<MatrixShaper> make(void *input, void *sRGB, Layout layout);
  void apply(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const override;

private:
  explicit MatrixShaper(Layout layout) : layout_(layout) {}
  Layout layout_;
  std::array<std::array<std::uint64_t, 256>, 3> columns_{};
  std::vector<std::uint8_t> encode_; // lane value → sRGB byte, clamped
};

const cmsCIEXYZ *colorant(void *profile, cmsTagSignature tag) {
  return static_cast<const cmsCIEXYZ *>(cmsReadTag(profile, tag));
}

// The columns of a profile's colorants (linear RGB to XYZ), or false.
bool colorants(void *profile, double (&m)[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  for (int k = 0; k < 3; ++k) {
    const cmsCIEXYZ *xyz = colorant(profile, tags[k]);
    if (!xyz)
      return false;
    m[0][k] = xyz->X;
    m[1][k] = xyz->Y;
    m[2][k] = xyz->Z;
  }
  return true;
}

bool inverse(const double (&m)[3][3], double (&out)[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12)
    return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  return true;
}

// Whether lcms2 would read the profile as curves and a matrix: it prefers any table it has.
bool onlyMatrixShaper(void *profile) {
  const cmsTagSignature tables[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                                    cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag};
  for (cmsTagSignature tag : tables)
    if (cmsIsTag(profile, tag))
      return false;
  return cmsIsMatrixShaper(profile);
}

std::unique_ptr<MatrixShaper> MatrixShaper::make(void *input, void *sRGB, Layout layout) {
  if (!onlyMatrixShaper(input))
    return nullptr;
  double in[3][3], out[3][3], outInverse[3][3];
  if (!colorants(input, in) || !colorants(sRGB, out) || !inverse(out, outInverse))
    return nullptr;
  double m[3][3] = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k)
        m[r][c] += outInverse[r][k] * in[k][c];
  const cmsTagSignature curveTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  const cmsToneCurve *curves[3];
  for (int k = 0; k < 3; ++k)
    if (!(curves[k] = static_cast<const cmsToneCurve *>(cmsReadTag(input, curveTags[k]))))
      return nullptr;
  const auto *srgbCurve = static_cast<const cmsToneCurve *>(cmsReadTag(sRGB, cmsSigRedTRCTag));
  if (!srgbCurve)
    return nullptr;
  std::unique_ptr<cmsToneCurve, void (*)(cmsToneCurve *)> encode(cmsReverseToneCurve(srgbCurve),
                                                                 cmsFreeToneCurve);
  if (!encode)
    return nullptr;

  // Linear light scaled so that the widest lane spans at most 32768 steps: the table back to
  // sRGB stays small enough for the cache, and a step is well under half an output level.
  double widest = 0;
  for (const auto &row : m)
    widest = std::max(widest, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
  if (widest < 1e-6 || widest > 64)
    return nullptr;
  const double scale = std::floor(32767 / widest);
  double offset[3][3]; // lifts lane r of column k to 0 at its least
  double lift[3] = {}; // what each lane is lifted by in all
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      offset[r][k] = -std::min(0.0, m[r][k]) * scale;
      lift[r] += offset[r][k];
    }
  const double common = std::ceil(std::max({lift[0], lift[1], lift[2]}));
  std::unique_ptr<MatrixShaper> shaper(new MatrixShaper(layout));
  for (int k = 0; k < 3; ++k)
    for (int v = 0; v < 256; ++v) {
      const double linear =
          std::clamp(static_cast<double>(cmsEvalToneCurveFloat(curves[k], v / 255.0f)), 0.0, 1.0);
      std::uint64_t word = 0;
      for (int r = 0; r < 3; ++r) {
        double lane = m[r][k] * linear * scale + offset[r][k];
        if (k == 0)
          lane += common - lift[r]; // every lane lifted alike
        word |= static_cast<std::uint64_t>(std::lround(lane)) << (16 * r);
      }
      shaper->columns_[static_cast<std::size_t>(k)][static_cast<std::size_t>(v)] = word;
    }
  const std::size_t size = static_cast<std::size_t>(common + scale * widest) + 2;
  if (size > 65536)
    return nullptr;
  shaper->encode_.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double linear = std::clamp((static_cast<double>(i) - common) / scale, 0.0, 1.0);
    const double value = cmsEvalToneCurveFloat(encode.get(), static_cast<float>(linear));
    shaper->encode_[i] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
  }
  return shaper;
}

void MatrixShaper::apply(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const {
  const std::uint8_t *encode = encode_.data();
  const auto &c0 = columns_[0];
  const auto &c1 = columns_[1];
  const auto &c2 = columns_[2];
  // From the last pixel back when the input is narrower, so that a shared buffer is safe.
  // The layout fixed per loop, so that the loop tests nothing but its end.
  const auto one = [&]<std::size_t Step, bool Alpha>(std::size_t i) {
    const std::uint8_t *s = in + i * Step;
    const std::uint32_t a = Alpha ? s[3] : 255;
    const std::uint64_t sum = c0[s[0]] + c1[s[1]] + c2[s[2]];
    // The whole pixel in one store rather than four.
    std::uint32_t pixel = std::uint32_t{encode[sum & 0xFFFF]} |
                          std::uint32_t{encode[(sum >> 16) & 0xFFFF]} << 8 |
                          std::uint32_t{encode[(sum >> 32) & 0xFFFF]} << 16 | a << 24;
    if constexpr (std::endian::native == std::endian::big)
      pixel = __builtin_bswap32(pixel);
    std::memcpy(out + i * 4, &pixel, 4);
  };
  if (channelsOf(layout_) < 4)
    for (std::size_t i = pixels; i-- > 0;)
      one.template operator()<3, false>(i);
  else if (rowOf(layout_).hasAlpha)
    for (std::size_t i = 0; i < pixels; ++i)
      one.template operator()<4, true>(i);
  else
    for (std::size_t i = 0; i < pixels; ++i)
      one.template operator()<4, false>(i);
}

std::shared_ptr<const ProfileTransform> makeTransform(std::span<const std::uint8_t> icc,
                                                      Layout layout) {
  const LayoutRow &row = rowOf(layout);
  Profile input(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!input || cmsGetColorSpace(input.get()) != row.space)
    return nullptr;
  Profile sRGB(cmsCreate_sRGBProfile());
  if (!sRGB)
    return nullptr;
  if (row.space == cmsSigRgbData)
    if (std::unique_ptr<MatrixShaper> shaper = MatrixShaper::make(input.get(), sRGB.get(), layout))
      return shaper;
  // Grey samples go through the table of their 256 values; alpha is copied beside it.
  const cmsUInt32Number format = row.space == cmsSigGrayData ? TYPE_GRAY_8 : row.lcmsFormat;
  Transform transform(cmsCreateTransform(
      input.get(), format, sRGB.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL,
      cmsFLAGS_NOCACHE | (row.hasAlpha && row.space != cmsSigGrayData ? cmsFLAGS_COPY_ALPHA : 0)));
  if (!transform)
    return nullptr;
  if (row.space == cmsSigGrayData)
    return std::make_shared<GreyTable>(transform.get(), layout);
  return std::make_shared<LcmsTransform>(std::move(transform), layout);
}

// The last few profiles seen: photos of one camera or one phone share theirs.
constexpr std::size_t kKeptProfiles = 8;

struct Kept {
  Layout layout;
  std::vector<std::uint8_t> icc;
  std::shared_ptr<const ProfileTransform> transform; // null: does not suit
};

std::mutex keptMutex; // guards kept
std::list<Kept> kept; // most recent first

} // namespace

int channelsOf(Layout layout) { return rowOf(layout).channels; }

std::shared_ptr<const ProfileTransform> profileTransform(std::span<const std::uint8_t> icc,
                                                         Layout layout) {
  if (icc.empty())
    return nullptr;
  {
    const std::lock_guard lock(keptMutex);
    for (auto at = kept.begin(); at != kept.end(); ++at)
      if (at->layout == layout && at->icc.size() == icc.size() &&
          std::equal(icc.begin(), icc.end(), at->icc.begin())) {
        kept.splice(kept.begin(), kept, at);
        return kept.front().transform;
      }
  }
  // Made outside the lock: a profile takes milliseconds, and two threads making the same one
  // only waste a little.
  std::shared_ptr<const ProfileTransform> made = makeTransform(icc, layout);
  const std::lock_guard lock(keptMutex);
  kept.push_front({layout, std::vector<std::uint8_t>(icc.begin(), icc.end()), made});
  if (kept.size() > kKeptProfiles)
    kept.pop_back();
  return made;
}

RowConverter::RowConverter(Layout layout, std::shared_ptr<const ProfileTransform> profile,
                           bool greyOut)
    : layout_(layout), profile_(std::move(profile)), greyOut_(greyOut && !profile_) {}

bool RowConverter::identity() const {
  if (profile_)
    return false;
  return greyOut_ ? layout_ == Layout::gray : layout_ == Layout::rgbx;
}

void RowConverter::convert(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const {
  if (greyOut_) {
    if (layout_ == Layout::grayAlpha)
      for (std::size_t i = 0; i < pixels; ++i)
        out[i] = timesOver255(in[i * 2], in[i * 2 + 1]);
    else if (in != out)
      std::memcpy(out, in, pixels);
    return;
  }
  if (profile_) {
    profile_->apply(in, out, pixels);
  } else {
    // Narrower input is read from the last pixel back, so a shared buffer is safe.
    switch (layout_) {
    case Layout::gray:
      for (std::size_t i = pixels; i-- > 0;) {
        const std::uint8_t v = in[i];
        std::uint8_t *d = out + i * 4;
        d[0] = d[1] = d[2] = v;
        d[3] = 255;
      }
      return;
    case Layout::grayAlpha:
      for (std::size_t i = pixels; i-- > 0;) {
        const std::uint8_t v = timesOver255(in[i * 2], in[i * 2 + 1]);
        std::uint8_t *d = out + i * 4;
        d[0] = d[1] = d[2] = v;
        d[3] = 255;
      }
      return;
    case Layout::rgb:
      for (std::size_t i = pixels; i-- > 0;) {
        const std::uint8_t *s = in + i * 3;
        std::uint8_t *d = out + i * 4;
        const std::uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = 255;
      }
      return;
    case Layout::cmyk:
    case Layout::cmykInverted: {
      // The share of light each ink lets through, times the black's.
      const unsigned flip = layout_ == Layout::cmyk ? 255 : 0;
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t *s = in + i * 4;
        std::uint8_t *d = out + i * 4;
        const unsigned k = s[3] ^ flip;
        const unsigned c = s[0] ^ flip, m = s[1] ^ flip, y = s[2] ^ flip;
        d[0] = timesOver255(c, k);
        d[1] = timesOver255(m, k);
        d[2] = timesOver255(y, k);
        d[3] = 255;
      }
      return;
    }
    default:
      if (in != out)
        std::memcpy(out, in, pixels * 4);
      break;
    }
  }
  // Drawn into a context without alpha over black: colour × α / 255.
  switch (layout_) {
  case Layout::rgba:
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint8_t *d = out + i * 4;
      const unsigned a = d[3];
      d[0] = timesOver255(d[0], a);
      d[1] = timesOver255(d[1], a);
      d[2] = timesOver255(d[2], a);
      d[3] = 255;
    }
    break;
  case Layout::grayAlpha:
    if (profile_)
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t *d = out + i * 4;
        const unsigned a = d[3];
        d[0] = timesOver255(d[0], a);
        d[1] = timesOver255(d[1], a);
        d[2] = timesOver255(d[2], a);
        d[3] = 255;
      }
    break;
  case Layout::rgbx:
  case Layout::rgbaPremultiplied:
    for (std::size_t i = 0; i < pixels; ++i)
      out[i * 4 + 3] = 255;
    break;
  default:
    break;
  }
}

} // namespace vkl::image::internal
