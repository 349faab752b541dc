/*
 * Checks the decoding steps that turn raw network maps into boxes: softmax, peak search, box and
 * face building, and overlap suppression. The maps are flat float vectors written by hand in
 * plane, row, column order, so the value for plane p at (y, x) sits at p × h × w + y × w + x. Each
 * step is called on its own with small inputs whose results can be worked out on paper. Tables of
 * named cases cover the limits, where a value equal to the limit is the interesting one, and
 * broken input must end in a LumekError.
 */
#include "Lumek/Decode.hpp"
#include "Lumek/LumekError.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::lumek {
namespace {

using Candidate = Decode::Candidate;
using Peak = Decode::Peak;

// The heat value whose sigmoid is p.
float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

// Leaves the landmarks empty, as suppression is tested on label, confidence and corners alone. The
// corners can be in any unit because only ratios of areas are compared.
Candidate box(std::int64_t label, double confidence, double x0, double y0, double x1, double y1) {
  return Candidate{label, confidence, x0, y0, x1, y1, {}};
}

// e^1000 does not fit a double, so exponentiating directly would give infinity over infinity. With
// the largest value taken off first the exponents are 0 and -1000, and e^-1000 underflows to 0,
// which makes the result exactly {1, 0}.
TEST(LumekDecodeTests, SoftmaxSubtractsTheLargestValueFirst) {
  EXPECT_EQ(Decode::softmax(std::vector<float>{1000, 0}), (std::vector<double>{1, 0}));
  const auto thirds = Decode::softmax(std::vector<float>{1, 1, 1});
  for (double v : thirds)
    EXPECT_DOUBLE_EQ(v, 1.0 / 3);
  // An empty input has no largest value to subtract and must give an empty result.
  EXPECT_TRUE(Decode::softmax(std::vector<float>{}).empty());
}

TEST(LumekDecodeTests, PeaksAreLocalMaximaKeptByRankAndThreshold) {
  struct Case {
    const char *name;
    std::vector<float> heat;
    std::int64_t classes, h, w, k;
    double threshold;
    std::vector<std::array<std::int64_t, 3>> expected; // c, y, x in order
  };
  std::vector<float> flat(2 * 5 * 5, 0.0f);
  // In a flat map each of the 50 cells ties with its neighbours and still counts as a peak, at
  // probability 0.5. Ties keep the visiting order of class, row, column, so the limit of 20 ends
  // at class 0, row 3, column 4.
  std::vector<std::array<std::int64_t, 3>> firstTwenty;
  for (std::int64_t i = 0; i < 20; ++i)
    firstTwenty.push_back({0, i / 5 + (i >= 25), i % 5});
  // In a 3 × 3 map each outer cell touches the centre, so raising the centre leaves it as the only
  // peak. The threshold of 0 in this case shows that the neighbours do the dropping.
  std::vector<float> centre(9, 0.5f);
  centre[4] = 1;
  // Two touching cells share the top value, and both stay: a peak must not be below a neighbour,
  // but may equal it.
  std::vector<float> corner = centre;
  corner[0] = 1;
  // Cells apart, so both are peaks; the threshold is the first one's probability exactly.
  const std::vector<float> edges{logit(0.05), -20, logit(0.049), -20, -20, -20};
  // Worked out from the stored float, not from 0.05, because rounding to float moves the
  // probability slightly. Only the same double can show that a peak equal to the threshold is
  // kept.
  const double exactly = 1 / (1 + std::exp(-static_cast<double>(edges[0])));
  // The four corners do not touch each other, so each is a peak. By probability they come as 0.9,
  // 0.7, 0.5, 0.2, and k = 3 cuts off the 0.2 at (0, 0).
  const std::vector<float> ranked{logit(0.2), -9,         logit(0.9), -9,        -9,
                                  -9,         logit(0.5), -9,         logit(0.7)};
  const Case cases[] = {
      {"all equal keeps the first twenty in visiting order", flat, 2, 5, 5, 20, 0.05, firstTwenty},
      {"one raised centre", centre, 1, 3, 3, 20, 0, {{0, 1, 1}}},
      {"a raised corner too", corner, 1, 3, 3, 20, 0, {{0, 0, 0}, {0, 1, 1}}},
      {"the threshold kept, below dropped", edges, 1, 1, 6, 20, exactly, {{0, 0, 0}}},
      {"most probable first, cut to k", ranked, 1, 3, 3, 3, 0, {{0, 0, 2}, {0, 2, 2}, {0, 2, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto peaks = Decode::peaks(c.heat, c.classes, c.h, c.w, c.k, c.threshold);
    std::vector<std::array<std::int64_t, 3>> found;
    for (const Peak &peak : peaks)
      found.push_back({peak.c, peak.y, peak.x});
    EXPECT_EQ(found, c.expected);
  }
  // The probability is the sigmoid of the heat value.
  const auto one = Decode::peaks(std::vector<float>{0.0f}, 1, 1, 1, 1, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].p, 0.5);
}

TEST(LumekDecodeTests, BoxesAreCentredOnTheirPeakInGridFractions) {
  // A 2 × 4 grid, two classes; class 1 peaks at (1, 2).
  const std::int64_t h = 2, w = 4;
  // A flat background passes the peak test, so it has to be dropped by probability: the sigmoid of
  // -9 is about 0.0001.
  std::vector<float> heat(2 * h * w, -9.0f);
  // Index 8 + 4 + 2 = 14. The size and offset maps have two planes whatever the number of classes,
  // so both classes read the same values at a cell.
  heat[h * w + 1 * w + 2] = 2;
  std::vector<float> size(2 * h * w, 0.0f);
  std::vector<float> offset(2 * h * w, 0.0f);
  // Sizes are stored as natural logarithms of cells, the width in the first plane and the height
  // in the second.
  size[1 * w + 2] = std::log(2.0f);         // 2 cells wide
  size[h * w + 1 * w + 2] = std::log(1.0f); // 1 cell high
  offset[1 * w + 2] = 0.5f;
  offset[h * w + 1 * w + 2] = 0.25f;
  const auto boxes = Decode::boxes(heat, size, offset, 2, h, w);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].label, 1);
  EXPECT_DOUBLE_EQ(boxes[0].confidence, 1 / (1 + std::exp(-2.0)));
  // The centre is the cell index plus the offset, over the grid side: (2 + 0.5) / 4 = 0.625 across
  // and (1 + 0.25) / 2 = 0.625 down. Width 2 / 4 and height 1 / 2 both give a half side of 0.25,
  // so the box runs from 0.375 to 0.875 each way.
  EXPECT_NEAR(boxes[0].x0, 2.5 / 4 - 0.25, 1e-7);
  EXPECT_NEAR(boxes[0].x1, 2.5 / 4 + 0.25, 1e-7);
  EXPECT_NEAR(boxes[0].y0, 1.25 / 2 - 0.25, 1e-7);
  EXPECT_NEAR(boxes[0].y1, 1.25 / 2 + 0.25, 1e-7);
  EXPECT_TRUE(boxes[0].landmarks.empty());

  // A large box at the edge reaches past the grid, unclamped.
  size[1 * w + 2] = std::log(40.0f);
  // 40 cells on a grid of 4 is a width of 10, so the box runs from 0.625 - 5 = -4.375 to 5.625.
  const auto wide = Decode::boxes(heat, size, offset, 2, h, w);
  EXPECT_LT(wide[0].x0, 0);
  EXPECT_GT(wide[0].x1, 1);
}

TEST(LumekDecodeTests, FacesCarryFiveLandmarksInInputPixels) {
  const std::int64_t h = 3, w = 3;
  std::vector<float> heat(h * w, -9.0f);
  heat[1 * w + 1] = 3;
  std::vector<float> size(2 * h * w, std::log(2.0f)); // 2 cells each way
  std::vector<float> offset(2 * h * w, 0.5f);
  std::vector<float> landmarks(10 * h * w, 0.0f);
  // Landmark k takes two planes, 2k for x and 2k + 1 for y. Cell 4 is row 1, column 1 of the 3 × 3
  // grid, where the peak is.
  for (std::int64_t k = 0; k < 5; ++k) {
    landmarks[2 * k * h * w + 4] = 0.1f * static_cast<float>(k);
    landmarks[(2 * k + 1) * h * w + 4] = -0.25f;
  }
  // The last argument is the number of input pixels per cell, so faces come out in pixels where
  // boxes gives fractions of the grid.
  const auto faces = Decode::faces(heat, size, offset, landmarks, h, w, 4);
  ASSERT_EQ(faces.size(), 1u);
  const Candidate &face = faces[0];
  EXPECT_EQ(face.label, 0);
  // Centre 4 × 1.5 = 6, side 4 × 2 = 8.
  EXPECT_NEAR(face.x0, 2, 1e-6);
  EXPECT_NEAR(face.y0, 2, 1e-6);
  EXPECT_NEAR(face.x1, 10, 1e-6);
  EXPECT_NEAR(face.y1, 10, 1e-6);
  ASSERT_EQ(face.landmarks.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    // A landmark is stored as a distance from the box centre in box sides: x is 6 + 8 × 0.1k, and
    // y is 6 - 8 × 0.25 = 4.
    EXPECT_NEAR(face.landmarks[k].first, 6 + 8 * 0.1 * static_cast<double>(k), 1e-6);
    EXPECT_NEAR(face.landmarks[k].second, 4, 1e-6);
  }
}

TEST(LumekDecodeTests, ShortMapsAndBoxesThatOverflowFail) {
  const std::int64_t h = 2, w = 2;
  const std::vector<float> heat{3, -9, -9, -9};
  const std::vector<float> two(2 * h * w, 0.0f);
  const std::vector<float> ten(10 * h * w, 0.0f);
  const std::vector<float> shortTwo(2 * h * w - 1, 0.0f);
  // The value goes in cell 0, where the heat map has its only strong peak, so the decoder does
  // read it.
  std::vector<float> huge = two;
  huge[0] = 1000; // e^1000 is infinite
  // 3e38 still fits a float, and a side of 4 × e^700, about 4e304, still fits a double, so the box
  // itself is finite. Only their product overflows, which shows that landmarks are checked apart
  // from the box.
  std::vector<float> hugeLandmark = ten;
  hugeLandmark[0] = 3e38f;
  struct Case {
    const char *name;
    std::function<void()> decode;
  };
  const Case cases[] = {
      {"boxes: heat map short of its classes", [&] { Decode::boxes(heat, two, two, 2, h, w); }},
      {"boxes: size short", [&] { Decode::boxes(heat, shortTwo, two, 1, h, w); }},
      {"boxes: offset short", [&] { Decode::boxes(heat, two, shortTwo, 1, h, w); }},
      {"boxes: infinite size", [&] { Decode::boxes(heat, huge, two, 1, h, w); }},
      {"faces: heat map short",
       [&] {
         Decode::faces({heat.data(), 3}, two, two, ten, h, w, 4);
       }},
      {"faces: size short", [&] { Decode::faces(heat, shortTwo, two, ten, h, w, 4); }},
      {"faces: offset short", [&] { Decode::faces(heat, two, shortTwo, ten, h, w, 4); }},
      {"faces: landmarks short",
       [&] {
         Decode::faces(heat, two, two, {ten.data(), ten.size() - 1}, h, w, 4);
       }},
      {"faces: infinite size", [&] { Decode::faces(heat, huge, two, ten, h, w, 4); }},
      {"faces: infinite landmark",
       [&] { Decode::faces(heat, std::vector<float>(8, 700.0f), two, hugeLandmark, h, w, 4); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A call that returns is recorded as a failure and the loop goes on to the next case. An
    // exception of another type is not caught here and fails the test.
    try {
      c.decode();
      ADD_FAILURE() << "decoded";
    } catch (const LumekError &error) {
      EXPECT_EQ(error.errorCase(), LumekError::Case::predictionFailed);
    }
  }
  // The same maps at full length decode.
  EXPECT_EQ(Decode::boxes(heat, two, two, 1, h, w).size(), 1u);
  EXPECT_EQ(Decode::faces(heat, two, two, ten, h, w, 4).size(), 1u);
}

TEST(LumekDecodeTests, SuppressionKeepsTheStrongerOfOverlappingBoxes) {
  // Two unit-high boxes sharing half their width: IoU 1/3.
  const Candidate strong = box(0, 0.9, 0, 0, 2, 1);
  const Candidate shifted = box(0, 0.8, 1, 0, 3, 1);
  // Its area is 0.5 against 2 for `strong`, an IoU of 0.25. That is under the limit of 0.5, so in
  // these cases only the containment rule can remove it.
  const Candidate inner = box(0, 0.4, 0.5, 0.25, 1.5, 0.75); // wholly inside `strong`
  const Candidate innerHalf = box(0, 0.45, 0.5, 0.25, 1.5, 0.75);
  const Candidate innerEven = box(0, 0.5, 0.5, 0.25, 1.5, 0.75);
  const Candidate point = box(0, 0.3, 1, 0.5, 1, 0.5);
  struct Case {
    const char *name;
    std::vector<Candidate> in;
    double iou;
    std::optional<double> contain;
    std::vector<double> kept; // confidences, in order
  };
  // The containment rule compares the overlap with the weaker box's own area, so a weak box around
  // a strong small one has a share of 0.5 / 2 = 0.25 and stays. It also needs the weaker
  // confidence to be below 0.5 × 0.9 = 0.45, so 0.4 goes and 0.45 stays. A limit that is exactly
  // met suppresses, which is why the point, with an IoU of 0, goes at a limit of 0.
  const Case cases[] = {
      {"IoU equal to the limit", {shifted, strong}, 1.0 / 3, std::nullopt, {0.9}},
      {"IoU below the limit", {shifted, strong}, 0.34, std::nullopt, {0.9, 0.8}},
      {"labels apart", {strong, box(1, 0.8, 0, 0, 2, 1)}, 0.5, std::nullopt, {0.9, 0.8}},
      {"contained 0.4 against 0.9", {strong, inner}, 0.5, 0.9, {0.9}},
      {"contained 0.45 against 0.9 is not below half", {strong, innerHalf}, 0.5, 0.9, {0.9, 0.45}},
      {"contained 0.5 against 0.9", {strong, innerEven}, 0.5, 0.9, {0.9, 0.5}},
      {"contained without a containment rule", {strong, inner}, 0.5, std::nullopt, {0.9, 0.4}},
      {"a weak large box around a strong small one",
       {box(0, 0.9, 0.5, 0.25, 1.5, 0.75), box(0, 0.4, 0, 0, 2, 1)},
       0.5,
       0.9,
       {0.9, 0.4}},
      {"zero area kept", {strong, point}, 0.5, std::nullopt, {0.9, 0.3}},
      {"zero area against a limit of 0", {strong, point}, 0, std::nullopt, {0.9}},
      {"zero area against containment 0", {strong, point}, 0.5, 0.0, {0.9}},
      {"equal confidences keep their order",
       {box(0, 0.5, 5, 5, 6, 6), box(0, 0.5, 0, 0, 1, 1)},
       0.5,
       std::nullopt,
       {0.5, 0.5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = Decode::nms(c.in, c.iou, c.contain, 0.5);
    std::vector<double> confidences;
    for (const Candidate &k : kept)
      confidences.push_back(k.confidence);
    EXPECT_EQ(confidences, c.kept);
  }
  // With equal confidences the list of confidences cannot show the order, so the first box is
  // recognised by its corner.
  const auto ordered =
      Decode::nms({box(0, 0.5, 5, 5, 6, 6), box(0, 0.5, 0, 0, 1, 1)}, 0.5, std::nullopt, 0.5);
  EXPECT_EQ(ordered[0].x0, 5);
}

} // namespace
} // namespace vkl::lumek
