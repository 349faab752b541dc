#pragma once

// Writes a tiny diarization model for tests: the five graphs
// "fp16/{encoder_6000, queries_6000, encoder_30000, queries_30000, voice_3256}.mlmodelc",
// "fp16/dorvik_meta.json", both bank files and "fp16/dorvik_embed.f16". Its behaviour:
//
// - banks: band m sums the power of DFT bins 16m + 1 … 16m + 16 (500 Hz each at 16 kHz), so a
//   300 Hz tone lands in band 0 and a 2 kHz tone in bands 3 and 4;
// - encoder: per frame, channel 0 the low band's feature (band 0), channel 1 the high band's
//   (the mean of bands 3 and 4), the other channels 0; the low-rate output averages
//   `downsample` frames;
// - queries: the mask logit of query 0 is gain × (channel 0 − channel 1), that of query 1 its
//   negative; a query's presence logit is the largest of its low-rate mask logits minus
//   `presenceOffset`;
// - voice: each column averages `perColumn` frames and holds the low band, the high band and
//   zeros; the embedding file passes the column means through (identity, no bias).
//
// Features are log-mel energies minus the recording's mean, so in a recording that alternates
// a 300 Hz and a 2 kHz tone query 0 follows the low tone and query 1 the high one, and their
// voice vectors point in opposite directions. Silence (or one steady sound) activates nothing.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vkl::dorvikmodels {

struct TinyWindow {
  double seconds;
  std::int64_t frames;
  std::vector<std::int64_t> chunks;
  std::string encoder; // graph names
  std::string queries;
};

struct TinyDorvik {
  std::int64_t sampleRate = 16000;
  std::int64_t frame = 400;
  std::int64_t shift = 160;
  std::int64_t nFFT = 512;
  std::int64_t mels = 16;
  float preemphasis = 0.97f;
  float scale = 1.0f;
  float logFloor = 1e-10f;
  double step = 0.01;
  double firstCentre = 0.0125;
  std::int64_t downsample = 4;
  std::int64_t queries = 2;
  std::int64_t dim = 8;
  // The larger window is listed first, as the sidecar need not sort them.
  std::vector<TinyWindow> windows = {
      {1.28, 128, {64, 64}, "encoder_30000", "queries_30000"},
      {0.64, 64, {40, 24}, "encoder_6000", "queries_6000"},
  };
  float gain = 1.0f;
  float presenceOffset = 2.0f;

  bool withVoice = true;
  bool withJoin = true;
  std::int64_t voiceFrames = 96;
  std::int64_t voiceMargin = 16;
  std::int64_t perColumn = 8;
  std::int64_t columns = 4;
  float cosine = 0.5f;
  double minSolo = 0.1;
  std::optional<std::string> voiceless = "fold";

  float presenceThreshold = 0.5f;
  float maskThreshold = 0.5f;
  std::string rule = "product";
  std::int64_t pool = 1;

  // The "dorvik_meta.json" document for these values.
  nlohmann::json metaJSON() const;
  // DFT bins: nFFT / 2 + 1.
  std::int64_t bins() const { return nFFT / 2 + 1; }
};

// The bank file of the tiny model's bands.
std::vector<std::uint8_t> bankFile(const TinyDorvik &model);
// A bank file of `mels` × `bins` little-endian weights.
std::vector<std::uint8_t> bankFile(std::uint32_t mels, std::uint32_t bins,
                                   const std::vector<float> &weights);
// An embedding file: the header, then `halves` (weights, then biases) as little-endian bits.
std::vector<std::uint8_t> embeddingFile(std::uint32_t out, std::uint32_t inputs,
                                        const std::vector<std::uint16_t> &halves);
// The tiny model's identity projection of the column means.
std::vector<std::uint8_t> embeddingFile(const TinyDorvik &model);

// Writes the model's files below `folder` ("fp16/…", created as needed). Throws
// std::runtime_error when a file cannot be written.
void writeTinyDorvik(const std::filesystem::path &folder, const TinyDorvik &model = {});

// Writes one graph folder: an encoder, a queries graph or the voice graph for `window`.
void writeEncoder(const std::filesystem::path &modelFolder, const TinyDorvik &model,
                  const TinyWindow &window);
void writeQueries(const std::filesystem::path &modelFolder, const TinyDorvik &model,
                  const TinyWindow &window);
void writeVoice(const std::filesystem::path &modelFolder, const TinyDorvik &model);

// Writes `bytes` to `path` (parents created). Throws std::runtime_error on failure.
void writeBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

} // namespace vkl::dorvikmodels
