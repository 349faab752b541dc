#pragma once

// Writes a tiny photo model for tests: "lumek.mlmodelc" with the eight functions of the photo
// model, each with the one input "image" [1, C, H, W] in 0 … 1, and the sidecar
// "lumek_meta.json" (every label list, four crop candidates, both box decodings and a tag-rule
// document that uses every rule kind). The outputs follow the picture, so a test knows what
// comes out:
//   photo_peak (3 × 384²): "embedding" 512 values, a fixed projection of the picture's colour
//     pooled over 48 × 48 blocks, normalised to length 1 (a copy is a near-duplicate); "type"
//     [photo 0.5, screenshot 2B − R − G, document 2/3 (R + G + B) − 1] of the mean colour (so
//     a white picture is a document, a blue one a screenshot, grey or red a photo); the other
//     heads fixed mixes of the mean colour; "rotation" says upright.
//   spatial (3 × 384²): "person_heatmap" the redness R − (G + B)/2 pooled at stride 8 and
//     blurred by a Gaussian of 11 cells, as the logit 30 × redness − 12 (a red square of 40
//     pixels or more is a sure person, a skin tone is not); "pet_heatmap" likewise greenness (cat)
//     and blueness (dog); boxes 8 cells wide and high; "subject" redness at stride 6.
//   faces_detect (3 × 768²): "heatmap" [1, 1, 192, 192], the logit 20 × (R − B) − 5 of the
//     colour pooled at stride 4 and blurred by a Gaussian of 9 cells; boxes 12 cells (48 px)
//     wide and high; five fixed landmarks.
//   faces_analyze (3 × 128²): "is_face" the logit 30 × (G − B) − 2 of the mean colour (a skin
//     tone is a face, pure red is not); the other heads fixed mixes of the mean colour.
//   sharp_4x3, sharp_3x4, sharp_16x9, sharp_9x16 (1 × the shape): "sharpness" [1], the sigmoid
//     of 200 × the mean squared horizontal gradient − 2; "blur_map" [1, 1, H/24, W/24], the
//     sigmoid of 2 − 200 × that energy per 24 × 24 block.
//
//   vkl::testsupport::writeTinyLumek(folder);   // lumek.mlmodelc and lumek_meta.json
//   writeTinyLumek(folder, {.documentLabel = "receipt", .blueIsAccidental = true});

#include <filesystem>
#include <string>

namespace vkl::testsupport {

// Readings the default model never gives, for tests of what is done with them.
struct TinyLumekOptions {
  // The third "type" label, the type of a white picture.
  std::string documentLabel = "document";
  // The "reject" head's "accidental" value is 4 × (B − R) of the mean colour, so a blue picture
  // is taken by accident and a grey, white or red one is not; else it is a fixed −3 (never).
  bool blueIsAccidental = false;
};

// The sidecar's JSON text.
std::string tinyLumekMeta(const TinyLumekOptions &options = {});

// Writes "lumek.mlmodelc" and "lumek_meta.json" into `folder` (created when needed). Throws
// std::runtime_error when a file cannot be written.
void writeTinyLumek(const std::filesystem::path &folder, const TinyLumekOptions &options = {});

// Writes only the compiled model at `modelFolder`.
void writeTinyLumekModel(const std::filesystem::path &modelFolder,
                         const TinyLumekOptions &options = {});

} // namespace vkl::testsupport
