/*
 * Turns the plain fields of one TinyTonkel value into a model folder whose weights come from a
 * formula, so a test can work out the scores by hand. The band count runs through the classifier,
 * the metadata and the filter matrix alike, which keeps the generated parts in step.
 * writeTinyTonkel drives it all: it builds the classifier from the fields, then writes each of the
 * other three files from its replacement when one is set and from the generated default otherwise.
 */
#include "TonkelModels/TonkelModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {
namespace {

namespace mw = modelwriter;

// With the default 400-point FFT at 16 kHz, bins lie 40 Hz apart and a band spans three of them;
// 64 bands take 192 of the 201 bins, and the top nine stay unused.
constexpr std::int64_t binsPerBand = 3;

void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

void appendLittleEndian(std::vector<std::uint8_t> &bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void writeClassifier(const std::filesystem::path &folder, const TinyTonkel &model) {
  const auto outputs = static_cast<std::int64_t>(model.outputCount());
  mw::Program program;
  auto &main = program.function("main");
  const auto mel = main.input(model.inputName, mw::fp32({1, model.mels, model.frames}));
  // Averages over axis 2, the frames. Without kept dimensions the result is [1, mels], the shape
  // the linear layer multiplies.
  const auto bands =
      main.op("reduce_mean",
              {{"x", mel},
               {"axes", main.intConstant("mean_axes", mw::int32({1}), std::vector<int32_t>{2})},
               {"keep_dims", main.scalar("mean_keep", false)}},
              "bands", mw::fp32({1, model.mels}));
  const auto weight = main.constant("weight", mw::fp32({outputs, model.mels}),
                                    model.classifierWeights(), mw::Storage::blob);
  // With a zero bias, a row without weights scores 0 for any finite input.
  const auto bias = main.constant("bias", mw::fp32({outputs}),
                                  std::vector<float>(static_cast<std::size_t>(outputs), 0.0f));
  const auto scores = main.op("linear", {{"bias", bias}, {"weight", weight}, {"x", bands}},
                              "scores", mw::fp32({1, outputs}));
  // Drops the batch axis, so the model gives [outputs] and not [1, outputs].
  main.output(
      main.op("reshape",
              {{"x", scores},
               {"shape", main.intConstant("logits_shape", mw::int32({1}),
                                          std::vector<int32_t>{static_cast<int32_t>(outputs)})}},
              model.outputName, mw::fp32({outputs})));
  program.write(folder);
}

} // namespace

std::vector<float> TinyTonkel::filterWeights() const {
  std::vector<float> weights(static_cast<std::size_t>(mels * bins()), 0.0f);
  // Band 2 gets bins 6, 7 and 8. The bin limit matters once three times the bands exceed the bins:
  // 80 bands over 201 bins leave bands 67 to 79 empty instead of spilling into the next row.
  for (std::int64_t band = 0; band < mels; ++band)
    for (std::int64_t bin = band * binsPerBand; bin < (band + 1) * binsPerBand && bin < bins();
         ++bin)
      weights[static_cast<std::size_t>(band * bins() + bin)] = 1.0f;
  return weights;
}

std::string TinyTonkel::defaultMetaJSON() const {
  const nlohmann::json meta = {
      {"audio", {{"sample_rate", sampleRate}}},
      {"frontend",
       {{"n_fft", nFFT},
        {"hop_length", hop},
        {"n_mels", mels},
        {"frames", frames},
        {"clamp_min", clampMin},
        {"floor_below_peak_db", floorDecades},
        {"affine", {{"add", affineAdd}, {"divide", affineDivide}}}}},
      {"artifacts",
       {{"coreml", {{"input", inputName}, {"output", outputName}}},
        {"litert", {{"input", "serving_default_mel:0"}, {"output", "StatefulPartitionedCall:0"}}}}},
      {"version", "tiny"},
  };
  return meta.dump();
}

std::string TinyTonkel::defaultLanguagesJSON() const { return nlohmann::json(languages).dump(); }

std::vector<float> TinyTonkel::classifierWeights() const {
  std::vector<float> matrix(static_cast<std::size_t>(outputCount() * mels), 0.0f);
  // For 64 bands the quarter is 16: bands 0 to 15 get +steering, 32 to 47 −steering. A 300 Hz tone
  // falls in band 2 and a 5000 Hz tone in band 41, one in each range.
  const std::int64_t quarter = std::max<std::int64_t>(1, mels / 4);
  for (std::int64_t band = 0; band < mels; ++band) {
    float lift = 0;
    if (band < quarter)
      lift = steering;
    else if (band >= 2 * quarter && band < 3 * quarter)
      lift = -steering;
    // extraOutputs can cut the outputs below two, and then the matrix has no such row to write to.
    if (outputCount() > 0)
      matrix[static_cast<std::size_t>(band)] = lift;
    if (outputCount() > 1)
      matrix[static_cast<std::size_t>(mels + band)] = -lift;
  }
  return matrix;
}

// The header is taken as given and not compared with the number of weights. 64 rows of 201 columns
// make 8 + 4 × 12864 = 51464 bytes.
std::vector<std::uint8_t> melFilterFile(std::uint32_t rows, std::uint32_t columns,
                                        const std::vector<float> &weights) {
  std::vector<std::uint8_t> bytes;
  appendLittleEndian(bytes, rows);
  appendLittleEndian(bytes, columns);
  for (const float w : weights)
    appendLittleEndian(bytes, std::bit_cast<std::uint32_t>(w));
  return bytes;
}

void writeTinyTonkel(const std::filesystem::path &folder, const TinyTonkel &model) {
  std::filesystem::create_directories(folder);
  writeClassifier(folder / "tonkel.mlmodelc", model);
  // value_or takes a finished argument, so the default is computed even when a replacement wins.
  writeBytes(folder / "languages.json", model.languagesJSON.value_or(model.defaultLanguagesJSON()));
  writeBytes(folder / "tonkel_meta.json", model.metaJSON.value_or(model.defaultMetaJSON()));
  const std::vector<std::uint8_t> filters = model.melFilters.value_or(
      melFilterFile(static_cast<std::uint32_t>(model.mels),
                    static_cast<std::uint32_t>(model.bins()), model.filterWeights()));
  writeBytes(folder / "mel_filters.f32", std::string(filters.begin(), filters.end()));
}

} // namespace vkl::testsupport
