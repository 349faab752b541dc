#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "VelkorBurn/BurnedCaptions.hpp"

struct AVFrame;

namespace vkl::burn {

// How a frame's 8-bit Y'CbCr samples encode colour: the matrix's red and blue weights and
// whether the samples use the full 0-255 range or the video range (16-235, 16-240).
struct ColourEncoding {
  double kr = 0.2126;
  double kb = 0.0722;
  bool fullRange = false;

  static ColourEncoding bt601(bool fullRange = false) { return {0.299, 0.114, fullRange}; }
  static ColourEncoding bt709(bool fullRange = false) { return {0.2126, 0.0722, fullRange}; }
};

// The drawn cues of one clip, each converted once into the samples of a 4:2:0 frame of a given
// size and colour encoding, ready to be blended premultiplied-over into the frames they are
// active on. Immutable once made: several threads may draw with one layer.
class CueLayer {
public:
  CueLayer(const std::vector<DrawnCue> &cues, int frameWidth, int frameHeight,
           ColourEncoding encoding);

  // Whether any cue is active at `seconds` (start ≤ seconds < end). Never throws.
  bool active(double seconds) const;
  // Blends the cues active at `seconds`, later cues over earlier ones, into `frame` (8-bit
  // 4:2:0 planar, of the layer's size, writable). Never throws.
  void draw(AVFrame &frame, double seconds) const;

private:
  // One plane's share of a cue: premultiplied samples scaled by 255 and their coverage, over a
  // rectangle of the plane's own samples.
  struct Patch {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> value;
    std::vector<std::uint8_t> alpha;
    // Per row, the columns from the first to past the last covered sample: the transparent
    // margins around the text are never visited.
    std::vector<std::pair<int, int>> covered;

    void findCovered();
  };
  struct Cue {
    double start = 0;
    double end = 0;
    Patch luma;
    Patch blue;
    Patch red;
  };
  static void blend(const Patch &patch, std::uint8_t *plane, int stride, int planeWidth,
                    int planeHeight);

  std::vector<Cue> cues_;
  int width_ = 0;
  int height_ = 0;
};

} // namespace vkl::burn
