/*
 * Builds a small speech recogniser that answers each rise in loudness with the first two
 * vocabulary pieces, and the tone signals to drive it. Audio energy becomes one mel value per
 * frame, the encoder turns that into a level and an onset channel, and the decoder scores tokens
 * and durations from the onset and the last token's embedding. The weights are written by hand for
 * one class layout, so the public model writers check the geometry before they build anything. The
 * channel order of the encoder and the rows of the embedding table are shared assumptions of the
 * stages.
 */
#include "SpeechModels/SpeechModels.hpp"

#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace vkl::speechmodels {
namespace mw = vkl::modelwriter;

namespace {

// Mel frames per encoder frame.
constexpr std::int64_t kFramesPerEncoderFrame = 8;
// Classes of the default layout: "▁to", "ne", "▁tick", "s", blank, then durations 0, 1, 2, 4.
enum Class : int { to, ne, tick, s, blank, d0, d1, d2, d4, classCount };

// The weight tables and tensor shapes below have these sizes built in, so another layout is
// refused instead of giving a model with misplaced scores.
void requireDefaultLayout(const SpeechGeometry &g) {
  if (g.nMels != 1 || g.jointHidden != 2 || g.predHidden != 2 || g.predLayers != 1 ||
      g.vocabSize != 4 || g.blankIdx != 4 || g.durations != std::vector<std::int64_t>{0, 1, 2, 4})
    throw std::invalid_argument("the tiny speech models follow the default class layout");
  // Otherwise the encoder's right padding, padded - validFrames, would be negative.
  if (g.encFrames * kFramesPerEncoderFrame < g.validFrames)
    throw std::invalid_argument("encoder frames must cover the mel frames");
}

// Convolution arguments of a 1×1 kernel, no padding.
std::vector<std::pair<std::string, mw::Arg>> pointwise(mw::Function &f, const std::string &prefix,
                                                       const std::string &x,
                                                       const std::string &weight) {
  // The prefix keeps the constants of two convolutions in one function apart. Bias is left out, so
  // a caller that needs one appends it.
  return {
      {"x", x},
      {"weight", weight},
      {"strides", f.intConstant(prefix + "_strides", mw::int32({2}), std::vector<int32_t>{1, 1})},
      {"pad_type", f.scalar(prefix + "_pad_type", "valid")},
      {"pad", f.intConstant(prefix + "_pad", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
      {"dilations",
       f.intConstant(prefix + "_dilations", mw::int32({2}), std::vector<int32_t>{1, 1})},
      {"groups", f.scalar(prefix + "_groups", int32_t{1})}};
}

void writeMel(const std::filesystem::path &folder, const SpeechGeometry &g) {
  mw::Program program;
  auto &f = program.function("main");
  const auto rows = f.input("audio_rows", mw::fp16({1, g.hopLength, 1, g.nRows}));
  const auto mask = f.input("mel_mask", mw::fp16({1, 1, 1, g.validFrames}));
  const auto squared =
      f.op("square", {{"x", rows}}, "squared", mw::fp16({1, g.hopLength, 1, g.nRows}));
  // Axis 1 holds the samples of one hop, so the mean of their squares is the energy of that row.
  const auto mean =
      f.op("reduce_mean",
           {{"x", squared},
            {"axes", f.intConstant("mean_axes", mw::int32({1}), std::vector<int32_t>{1})},
            {"keep_dims", f.scalar("mean_keep", true)}},
           "mean", mw::fp16({1, 1, 1, g.nRows}));
  // Rows from validFrames on are cut off, which gives the frames the same length as the mask.
  const auto frames = f.op(
      "slice_by_index",
      {{"x", mean},
       {"begin", f.intConstant("frames_begin", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
       {"end", f.intConstant("frames_end", mw::int32({4}),
                             std::vector<int32_t>{1, 1, 1, static_cast<int32_t>(g.validFrames)})}},
      "frames", mw::fp16({1, 1, 1, g.validFrames}));
  // Lifts the energy to the range the decoder's weights expect: a mean square of 0.125 becomes 1.
  const auto scaled =
      f.op("mul", {{"x", frames}, {"y", f.scalar("level_scale", 8.0f, mw::DType::fp16)}}, "scaled",
           mw::fp16({1, 1, 1, g.validFrames}));
  const auto mel =
      f.op("mul", {{"x", scaled}, {"y", mask}}, "mel", mw::fp16({1, 1, 1, g.validFrames}));
  f.output(mel);
  program.write(folder);
}

void writeEncoder(const std::filesystem::path &folder, const SpeechGeometry &g) {
  const std::int64_t E = g.encFrames;
  const std::int64_t padded = E * kFramesPerEncoderFrame;
  mw::Program program;
  auto &f = program.function("main");
  const auto mel = f.input("mel", mw::fp16({1, 1, 1, g.validFrames}));
  const auto keyBias = f.input("key_bias", mw::fp16({1, E, 1, 1}));
  const auto padMask = f.input("pad_mask", mw::fp16({1, 1, 1, E}));
  // Two pad values apply to the last dimension alone, here zeros on the right, so that the length
  // is a whole multiple of eight frames.
  const auto melPadded =
      f.op("pad",
           {{"x", mel},
            {"pad",
             f.intConstant("mel_pad", mw::int32({2}),
                           std::vector<int32_t>{0, static_cast<int32_t>(padded - g.validFrames)})},
            {"mode", f.scalar("mel_pad_mode", "constant")},
            {"constant_val", f.scalar("mel_pad_value", 0.0f, mw::DType::fp16)}},
           "mel_padded", mw::fp16({1, 1, 1, padded}));
  // Kernel and stride are both 8, so the windows do not overlap. The zeros added above count in
  // the average: a last window with four frames of 1 gives 0.5.
  const auto level =
      f.op("avg_pool",
           {{"x", melPadded},
            {"kernel_sizes", f.intConstant("pool_kernel", mw::int32({2}),
                                           std::vector<int32_t>{1, kFramesPerEncoderFrame})},
            {"strides", f.intConstant("pool_strides", mw::int32({2}),
                                      std::vector<int32_t>{1, kFramesPerEncoderFrame})},
            {"pad_type", f.scalar("pool_pad_type", "valid")},
            {"pad", f.intConstant("pool_pad", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
            {"ceil_mode", f.scalar("pool_ceil", false)},
            {"exclude_padding_from_average", f.scalar("pool_exclude", false)}},
           "level", mw::fp16({1, 1, 1, E}));
  // Delays the level by one frame: [a, b, c] becomes [0, a, b, c], and the slice below drops the
  // last value. The leading 0 makes sound in the very first frame count as a rise.
  const auto shifted =
      f.op("pad",
           {{"x", level},
            {"pad", f.intConstant("shift_pad", mw::int32({2}), std::vector<int32_t>{1, 0})},
            {"mode", f.scalar("shift_mode", "constant")},
            {"constant_val", f.scalar("shift_value", 0.0f, mw::DType::fp16)}},
           "shifted", mw::fp16({1, 1, 1, E + 1}));
  const auto previous = f.op(
      "slice_by_index",
      {{"x", shifted},
       {"begin", f.intConstant("previous_begin", mw::int32({4}), std::vector<int32_t>{0, 0, 0, 0})},
       {"end", f.intConstant("previous_end", mw::int32({4}),
                             std::vector<int32_t>{1, 1, 1, static_cast<int32_t>(E)})}},
      "previous", mw::fp16({1, 1, 1, E}));
  const auto rise = f.op("sub", {{"x", level}, {"y", previous}}, "rise", mw::fp16({1, 1, 1, E}));
  // Falls become 0 and large rises are capped at 1. Levels 0, 1, 1, 0 give onsets 0, 1, 0, 0, so a
  // steady tone triggers once.
  const auto onset = f.op("clip",
                          {{"x", rise},
                           {"alpha", f.scalar("onset_low", 0.0f, mw::DType::fp16)},
                           {"beta", f.scalar("onset_high", 1.0f, mw::DType::fp16)}},
                          "onset", mw::fp16({1, 1, 1, E}));
  // Moves the frame axis from second to last place, so that the bias adds frame by frame instead
  // of broadcasting.
  const auto bias =
      f.op("reshape",
           {{"x", keyBias},
            {"shape", f.intConstant("bias_shape", mw::int32({4}),
                                    std::vector<int32_t>{1, 1, 1, static_cast<int32_t>(E)})}},
           "bias", mw::fp16({1, 1, 1, E}));
  std::vector<std::string> channels;
  // The order fixes the channels of "enc_proj": level is 0 and onset is 1, the columns that
  // fromFrame uses in the decoder.
  for (const auto &[name, value] : {std::pair{std::string("level"), level}, {"onset", onset}}) {
    const auto biased =
        f.op("add", {{"x", value}, {"y", bias}}, name + "_biased", mw::fp16({1, 1, 1, E}));
    // A bias of 0 changes nothing, since both values are at least 0. A bias below minus the value
    // closes the frame.
    const auto open = f.op("relu", {{"x", biased}}, name + "_open", mw::fp16({1, 1, 1, E}));
    channels.push_back(
        f.op("mul", {{"x", open}, {"y", padMask}}, name + "_masked", mw::fp16({1, 1, 1, E})));
  }
  const auto projection = f.op("concat",
                               {{"values", mw::Arg::tuple(channels)},
                                {"axis", f.scalar("concat_axis", int32_t{1})},
                                {"interleave", f.scalar("concat_interleave", false)}},
                               "enc_proj", mw::fp16({1, 2, 1, E}));
  f.output(projection);
  program.write(folder);
}

// Adds one decoder step for a fixed number of lanes. Its scores depend on the encoder frames and
// the embedding alone; the state inputs do not affect them.
void addDecodeFunction(mw::Program &program, const std::string &name, std::int64_t lanes,
                       const SpeechGeometry &g) {
  const std::int64_t K = classCount;
  const std::int64_t W = g.decodeWidth;
  auto &f = program.function(name);
  const auto embed = f.input("embed", mw::fp16({lanes, 2, 1, 1}));
  f.input("h_in", mw::fp16({lanes, 2, 1, 1}));
  const auto cIn = f.input("c_in", mw::fp16({lanes, 2, 1, 1}));
  const auto encStep = f.input("enc_step", mw::fp16({lanes, 2, 1, W}));

  // Scores from the encoder frame: [class][level, onset].
  std::vector<float> fromFrame(K * 2, 0.0f);
  // With no onset and a blank before, blank leads with 2 and duration 1 with 1. An onset of 1
  // lifts "to" and duration 0 to 10, so the token comes out and the frame stays. An onset must
  // exceed 0.2 for "to" to beat blank.
  fromFrame[to * 2 + 1] = 10;
  fromFrame[d0 * 2 + 1] = 10;
  // Scores from the last token's embedding: [class][is "▁to", is blank].
  std::vector<float> fromToken(K * 2, 0.0f);
  // After "to", the -10 cancels the onset that is still in the frame, which prevents a repeat.
  // Then "ne" wins with 5 over blank's 2, and duration 4 with 5 over duration 1's 1.
  fromToken[to * 2] = -10;
  fromToken[d0 * 2] = -10;
  fromToken[ne * 2] = 5;
  fromToken[d4 * 2] = 5;
  std::vector<float> bias(K, 0.0f);
  // These classes get no positive weight anywhere, so -10 keeps them from winning.
  bias[tick] = -10;
  bias[s] = -10;
  bias[blank] = 2;
  bias[d1] = 1;
  bias[d2] = -10;

  auto frameArgs =
      pointwise(f, "frame", encStep, f.constant("frame_weight", mw::fp16({K, 2, 1, 1}), fromFrame));
  // The bias belongs to the frame scores only; on both convolutions it would count twice in the
  // sum.
  frameArgs.push_back({"bias", f.constant("frame_bias", mw::fp16({K}), bias)});
  const auto frameScores = f.op("conv", frameArgs, "frame_scores", mw::fp16({lanes, K, 1, W}));
  const auto tokenScores = f.op(
      "conv",
      pointwise(f, "token", embed, f.constant("token_weight", mw::fp16({K, 2, 1, 1}), fromToken)),
      "token_scores", mw::fp16({lanes, K, 1, 1}));
  // The token scores have width 1 and broadcast over the W frames, so one call scores a whole
  // window for the same last token.
  const auto logits =
      f.op("add", {{"x", frameScores}, {"y", tokenScores}}, "logits", mw::fp16({lanes, K, 1, W}));
  // The states are easy to check: h_out repeats the embedding, and c_out grows by 1 per call, so
  // from 0 it reads 3 after three chained steps.
  const auto hOut = f.op("identity", {{"x", embed}}, "h_out", mw::fp16({lanes, 2, 1, 1}));
  const auto cOut = f.op("add", {{"x", cIn}, {"y", f.scalar("one", 1.0f, mw::DType::fp16)}},
                         "c_out", mw::fp16({lanes, 2, 1, 1}));
  f.output(logits);
  f.output(hOut);
  f.output(cOut);
}

} // namespace

nlohmann::json SpeechGeometry::metaJSON() const {
  return {{"sample_rate", sampleRate},
          {"hop_length", hopLength},
          {"n_samples", nSamples},
          {"n_rows", nRows},
          {"n_mels", nMels},
          {"n_fft", nFFT},
          {"preemph", preemph},
          {"n_padded_samples", nPaddedSamples},
          {"valid_frames", validFrames},
          {"enc_frames", encFrames},
          {"joint_hidden", jointHidden},
          {"pred_hidden", predHidden},
          {"pred_layers", predLayers},
          {"vocab_size", vocabSize},
          {"blank_idx", blankIdx},
          {"durations", durations},
          {"decode_width", decodeWidth}};
}

void writeDecodeStep(const std::filesystem::path &modelFolder, const SpeechModelOptions &options) {
  // Checked here as well because this function can be called without writeSpeechModel.
  requireDefaultLayout(options.geometry);
  mw::Program program;
  addDecodeFunction(program, "main", options.lanes, options.geometry);
  // Each narrow width becomes a further function of the same model, such as "decoder_2" for two
  // lanes, with the same weights as "main".
  for (std::int64_t lanes : options.narrowLanes)
    addDecodeFunction(program, "decoder_" + std::to_string(lanes), lanes, options.geometry);
  program.write(modelFolder / "decoder.mlmodelc");
}

void writeEmbedding(const std::filesystem::path &file, const std::vector<float> &values) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (float value : values) {
    const std::uint16_t bits = mlrt::floatToHalf(value);
    // The low byte goes first whatever the host's byte order: 1.0 is 0x3c00 and is written as 00
    // 3c.
    const char bytes[2] = {static_cast<char>(bits & 0xff), static_cast<char>(bits >> 8)};
    out.write(bytes, 2);
  }
  // A failed open or write leaves the stream in a failed state, so one check after the loop covers
  // them.
  if (!out)
    throw std::runtime_error("cannot write " + file.string());
}

void writeSpeechModel(const std::filesystem::path &folder, const SpeechModelOptions &options) {
  const SpeechGeometry &g = options.geometry;
  requireDefaultLayout(g);
  std::filesystem::create_directories(folder);
  writeMel(folder / "mel.mlmodelc", g);
  writeEncoder(folder / "encoder.mlmodelc", g);
  // Takes the parent folder, unlike the two calls above, and adds "decoder.mlmodelc" itself.
  writeDecodeStep(folder, options);

  const auto writeText = [&](const char *name, const std::string &text) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
      throw std::runtime_error("cannot write " + (folder / name).string());
  };
  writeText("meta.json", g.metaJSON().dump());
  // The pieces only give text to the classes. With "▁ho" and "t." in the first two places, the
  // same class sequence reads "hot.".
  writeText("vocab.json", nlohmann::json(options.vocabulary).dump());
  // Row per token class: "▁to" reads [1, 0], blank [0, 1], every other piece [0, 0].
  std::vector<float> embedding(static_cast<std::size_t>((g.vocabSize + 1) * g.predHidden), 0.0f);
  // The factor 2 is predHidden. The table has five rows of two values, so these are elements 0 and
  // 9; the zero rows let the decoder fall back to its frame scores.
  embedding[to * 2] = 1;
  embedding[blank * 2 + 1] = 1;
  writeEmbedding(folder / "embedding.f16", embedding);
}

// Returns silence with a sine burst at each start. Starts must not be negative, as they are
// converted to unsigned sample positions.
std::vector<float> toneBursts(const std::vector<double> &startSeconds, double burstSeconds,
                              double totalSeconds, double sampleRate, double frequency,
                              float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(totalSeconds * sampleRate), 0.0f);
  for (double start : startSeconds) {
    const auto first = static_cast<std::size_t>(start * sampleRate);
    const auto count = static_cast<std::size_t>(burstSeconds * sampleRate);
    // A burst that runs past the end is cut off, and one that starts there adds nothing. Where
    // bursts overlap, the later entry overwrites the earlier. The phase counts from the burst's
    // own start, so bursts at different times have the same waveform.
    for (std::size_t i = 0; i < count && first + i < samples.size(); ++i)
      samples[first + i] =
          amplitude *
          static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / sampleRate));
  }
  return samples;
}

} // namespace vkl::speechmodels
