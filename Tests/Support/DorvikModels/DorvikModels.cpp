/*
 * Writes a tiny diarization model whose answers can be worked out by hand: graphs with fixed
 * weights, a JSON sidecar, two filter bank files and an embedding matrix. The encoder reduces mel
 * features to a low-band and a high-band channel at two rates, the queries graph turns the
 * difference of those channels into presence and masks, and the voice graph makes the same
 * reduction per column. The sidecar and the graph writers are built separately from one
 * TinyDorvik, so a tensor or file name changed in one must be changed in the other.
 */
#include "DorvikModels/DorvikModels.hpp"

#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vkl::dorvikmodels {
namespace mw = vkl::modelwriter;

namespace {

// With the default 512-point DFT at 16 kHz a bin is 31.25 Hz wide, so 16 bins span 500 Hz.
constexpr std::int64_t kBinsPerBand = 16;
constexpr std::int64_t kLowBand = 0;
// A 2 kHz tone falls on bin 64, the last of band 3 (49 to 64), and bin 65 opens band 4, so its
// energy may land on both sides of that border.
constexpr std::int64_t kHighBands[] = {3, 4};

// Low byte first whatever the host's byte order: 257 becomes 01 01 00 00.
void appendU32(std::vector<std::uint8_t> &bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Rows of a [rows, mels] projection onto the low band (row 0) and the high band (row 1).
std::vector<float> bandRows(std::int64_t rows, std::int64_t mels) {
  // Row-major, so row 1 starts at index `mels`: with 16 mels its weights sit at 19 and 20. The
  // caller must ask for at least two rows and five mels, or the writes below fall outside their
  // rows.
  std::vector<float> weights(static_cast<std::size_t>(rows * mels), 0.0f);
  weights[static_cast<std::size_t>(kLowBand)] = 1.0f;
  // Two halves make row 1 the mean of its bands: values 2 and 4 give 3.
  for (std::int64_t band : kHighBands)
    weights[static_cast<std::size_t>(mels + band)] = 0.5f;
  return weights;
}

// Adds a one-dimensional int32 constant, used for shapes and permutations as well as axes. Callers
// in one graph give each constant its own name.
std::string axes(mw::Function &f, const std::string &name, std::vector<int32_t> values) {
  return f.intConstant(name, mw::int32({static_cast<std::int64_t>(values.size())}), values);
}

} // namespace

// Describes the model as data only and writes nothing. Values are taken over unchecked, so a test
// can put an unusual rule or threshold in the sidecar.
nlohmann::json TinyDorvik::metaJSON() const {
  // Shared by the main and the voice sections, so both describe the same feature settings.
  const auto frontendJSON = [this] {
    return nlohmann::json{{"frame_samples", frame}, {"shift_samples", shift},     {"n_fft", nFFT},
                          {"n_mels", mels},         {"preemphasis", preemphasis}, {"scale", scale},
                          {"log_floor", logFloor}};
  };
  nlohmann::json windowList = nlohmann::json::array();
  for (const TinyWindow &w : windows) {
    // The lists grow by one name per chunk, in the order in which writeQueries declares its inputs
    // and outputs.
    nlohmann::json queryInputs = {"low"};
    nlohmann::json queryOutputs = {"presence", "embeddings"};
    for (std::size_t k = 0; k < w.chunks.size(); ++k) {
      queryInputs.push_back("chunk_" + std::to_string(k));
      queryOutputs.push_back("masks_" + std::to_string(k));
    }
    // By default "low" is 128 / 4 = 32 for the larger window and 64 / 4 = 16 for the smaller, and
    // the chunk lengths add up to the window's frames: 64 + 64 and 40 + 24.
    windowList.push_back({{"seconds", w.seconds},
                          {"frames", w.frames},
                          {"low", w.frames / downsample},
                          {"chunks", w.chunks},
                          {"encoder",
                           {{"compiled", "fp16/" + w.encoder + ".mlmodelc"},
                            {"inputs", {"features"}},
                            {"outputs", {"low", "frames"}}}},
                          {"queries",
                           {{"compiled", "fp16/" + w.queries + ".mlmodelc"},
                            {"inputs", queryInputs},
                            {"outputs", queryOutputs}}}});
  }
  nlohmann::json meta = {
      {"schema", 2},
      {"model",
       {{"id", "dorvik"}, {"architecture", "eend_m2f"}, {"dim", dim}, {"queries", queries}}},
      {"audio", {{"sample_rate", sampleRate}}},
      {"frontend", frontendJSON()},
      {"frames", {{"step_s", step}, {"first_centre_s", firstCentre}, {"downsample", downsample}}},
      {"windows", windowList},
      {"decision",
       {{"presence_threshold", presenceThreshold},
        {"mask_threshold", maskThreshold},
        {"rule", rule},
        {"pool", pool}}},
  };
  // Leaves out only the sidecar's section when false; writeTinyDorvik still writes the voice
  // graph, its banks and the embedding file.
  if (withVoice)
    meta["voice"] = {{"compiled", "fp16/voice_3256.mlmodelc"},
                     {"inputs", {"mels"}},
                     {"outputs", {"columns"}},
                     {"mel_frames", voiceFrames},
                     {"margin_mel_frames", voiceMargin},
                     {"mel_frames_per_column", perColumn},
                     {"columns_dim", columns},
                     {"frontend", frontendJSON()},
                     {"embedding", {{"weights", "dorvik_embed.f16"}, {"dim", columns}}}};
  if (withJoin) {
    // The voiceless key depends on the join section: unset, it is absent and not null, and without
    // a join its value is ignored.
    meta["join"] = {{"cosine", cosine}, {"min_solo_s", minSolo}};
    if (voiceless)
      meta["join"]["voiceless"] = *voiceless;
  }
  return meta;
}

// Two 32-bit counts, then the weights band by band. The default 16 × 257 weights make 8 + 4 * 4112
// = 16456 bytes. The number of weights is not compared with the counts, so the caller must keep
// them in agreement.
std::vector<std::uint8_t> bankFile(std::uint32_t mels, std::uint32_t bins,
                                   const std::vector<float> &weights) {
  std::vector<std::uint8_t> bytes;
  appendU32(bytes, mels);
  appendU32(bytes, bins);
  for (float weight : weights) {
    std::uint32_t bits;
    // Copies the float's bits unchanged, so that they can go out in a fixed byte order.
    std::memcpy(&bits, &weight, 4);
    appendU32(bytes, bits);
  }
  return bytes;
}

std::vector<std::uint8_t> bankFile(const TinyDorvik &model) {
  const std::int64_t bins = model.bins();
  std::vector<float> weights(static_cast<std::size_t>(model.mels * bins), 0.0f);
  // Bands start one bin up, which leaves bin 0 (DC) out of them all. With 257 bins band 15 covers
  // 241 to 256, exactly the last bin; the second condition cuts bands off when a smaller DFT has
  // fewer bins.
  for (std::int64_t m = 0; m < model.mels; ++m)
    for (std::int64_t b = kBinsPerBand * m + 1; b <= kBinsPerBand * (m + 1) && b < bins; ++b)
      weights[static_cast<std::size_t>(m * bins + b)] = 1.0f;
  return bankFile(static_cast<std::uint32_t>(model.mels), static_cast<std::uint32_t>(bins),
                  weights);
}

// Keeps the order given: rows of `inputs` weights for each output, then the biases, two bytes per
// value, low byte first.
std::vector<std::uint8_t> embeddingFile(std::uint32_t out, std::uint32_t inputs,
                                        const std::vector<std::uint16_t> &halves) {
  std::vector<std::uint8_t> bytes;
  appendU32(bytes, out);
  appendU32(bytes, inputs);
  for (std::uint16_t half : halves) {
    bytes.push_back(static_cast<std::uint8_t>(half));
    bytes.push_back(static_cast<std::uint8_t>(half >> 8));
  }
  return bytes;
}

std::vector<std::uint8_t> embeddingFile(const TinyDorvik &model) {
  const auto out = static_cast<std::size_t>(model.columns);
  // Twice as many inputs as outputs: the first half passes through the identity, and the second
  // half has zero weights and so no effect.
  const std::size_t inputs = 2 * out;
  // The extra `out` entries at the end are the biases, left at zero. With 4 outputs that is 4 * 8
  // + 4 = 36 values, and the ones sit at 0, 9, 18 and 27.
  std::vector<std::uint16_t> halves(out * inputs + out, 0);
  for (std::size_t o = 0; o < out; ++o)
    halves[o * inputs + o] = mlrt::floatToHalf(1.0f);
  return embeddingFile(static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(inputs), halves);
}

// Replaces an existing file. A failed open leaves the stream in a failed state, so the check after
// the write reports that too.
void writeBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file)
    throw std::runtime_error("cannot write " + path.string());
}

// Projects the frames to `dim` channels first and then averages groups of them, because both rates
// are outputs.
void writeEncoder(const std::filesystem::path &modelFolder, const TinyDorvik &model,
                  const TinyWindow &window) {
  mw::Program program;
  auto &f = program.function("main");
  const std::int64_t frames = window.frames;
  // `frames` must be a multiple of `downsample`: the reshape below keeps the element count, so 128
  // frames must split exactly into 32 groups of 4.
  const std::int64_t low = frames / model.downsample;
  const auto x = f.input("features", mw::fp32({1, frames, model.mels}));
  const auto weight = f.constant("encoder_weight", mw::fp32({model.dim, model.mels}),
                                 bandRows(model.dim, model.mels));
  const auto perFrame =
      f.op("linear", {{"x", x}, {"weight", weight}}, "frames", mw::fp32({1, frames, model.dim}));
  const auto grouped =
      f.op("reshape",
           {{"x", perFrame},
            {"shape", axes(f, "group_shape",
                           {1, static_cast<int32_t>(low), static_cast<int32_t>(model.downsample),
                            static_cast<int32_t>(model.dim)})}},
           "grouped", mw::fp32({1, low, model.downsample, model.dim}));
  // Averages over axis 2, the frames inside a group, and drops that axis, which leaves [1, low,
  // dim].
  const auto lowRate = f.op("reduce_mean",
                            {{"x", grouped},
                             {"axes", axes(f, "group_axes", {2})},
                             {"keep_dims", f.scalar("group_keep", false)}},
                            "low", mw::fp32({1, low, model.dim}));
  // The operations' names "low" and "frames" are the output names that the sidecar lists, in this
  // order.
  f.output(lowRate);
  f.output(perFrame);
  program.write(modelFolder);
}

// Applies one weight matrix to both the low-rate input and the chunks, so presence and masks rest
// on the same channel difference.
void writeQueries(const std::filesystem::path &modelFolder, const TinyDorvik &model,
                  const TinyWindow &window) {
  mw::Program program;
  auto &f = program.function("main");
  const std::int64_t low = window.frames / model.downsample;
  const std::int64_t q = model.queries;
  const auto lowInput = f.input("low", mw::fp32({1, low, model.dim}));
  std::vector<std::string> chunkInputs;
  for (std::size_t k = 0; k < window.chunks.size(); ++k)
    chunkInputs.push_back(
        f.input("chunk_" + std::to_string(k), mw::fp32({1, window.chunks[k], model.dim})));
  // Query 0 follows channel 0 − channel 1, query 1 its negative; further queries stay at 0.
  std::vector<float> rows(static_cast<std::size_t>(q * model.dim), 0.0f);
  // Channels 0 and 1 are the encoder's low and high band, so `dim` must be at least 2.
  rows[0] = model.gain;
  rows[1] = -model.gain;
  // With a single query there is no second row to fill, and these writes would run past the end.
  if (q > 1) {
    rows[static_cast<std::size_t>(model.dim)] = -model.gain;
    rows[static_cast<std::size_t>(model.dim) + 1] = model.gain;
  }
  const auto weight = f.constant("query_weight", mw::fp32({q, model.dim}), rows);
  const auto lowLogits =
      f.op("linear", {{"x", lowInput}, {"weight", weight}}, "low_logits", mw::fp32({1, low, q}));
  // The maximum over time, so one active low-rate step is enough to make a query present.
  const auto peak = f.op("reduce_max",
                         {{"x", lowLogits},
                          {"axes", axes(f, "peak_axes", {1})},
                          {"keep_dims", f.scalar("peak_keep", false)}},
                         "peak", mw::fp32({1, q}));
  // With the default offset of 2, a peak of 5 gives 3, while silence peaks at 0 and gives -2, as a
  // logit a probability of about 0.12 and under the 0.5 threshold.
  const auto presence =
      f.op("sub", {{"x", peak}, {"y", f.scalar("presence_offset", model.presenceOffset)}},
           "presence", mw::fp32({1, q}));
  const auto centre = f.op("reduce_mean",
                           {{"x", lowInput},
                            {"axes", axes(f, "centre_axes", {1})},
                            {"keep_dims", f.scalar("centre_keep", true)}},
                           "centre", mw::fp32({1, 1, model.dim}));
  // Each query gets the same embedding, the mean of the low-rate input over time, so embeddings
  // cannot tell queries apart. The kept axis of length 1 is the one the copies are joined along.
  std::vector<std::string> copies(static_cast<std::size_t>(q), centre);
  const auto embeddings = f.op("concat",
                               {{"values", mw::Arg::tuple(copies)},
                                {"axis", f.scalar("embeddings_axis", int32_t{1})},
                                {"interleave", f.scalar("embeddings_interleave", false)}},
                               "embeddings", mw::fp32({1, q, model.dim}));
  f.output(presence);
  f.output(embeddings);
  for (std::size_t k = 0; k < chunkInputs.size(); ++k) {
    const std::string index = std::to_string(k);
    const std::int64_t c = window.chunks[k];
    const auto logits = f.op("linear", {{"x", chunkInputs[k]}, {"weight", weight}},
                             "chunk_logits_" + index, mw::fp32({1, c, q}));
    // The linear layer yields time before queries; the permutation swaps them, so a chunk of 40
    // frames goes from [1, 40, 2] to [1, 2, 40].
    const auto masks =
        f.op("transpose", {{"x", logits}, {"perm", axes(f, "perm_" + index, {0, 2, 1})}},
             "masks_" + index, mw::fp32({1, q, c}));
    f.output(masks);
  }
  program.write(modelFolder);
}

// Averages before projecting, the reverse of the encoder, as only the column rate is needed; both
// steps are linear, so the order does not change the result beyond rounding.
void writeVoice(const std::filesystem::path &modelFolder, const TinyDorvik &model) {
  mw::Program program;
  auto &f = program.function("main");
  const std::int64_t d = model.voiceFrames;
  // The default 96 frames at 8 per column make 12 columns; `voiceFrames` must divide evenly for
  // the reshape. This local counts columns in time, while `model.columns` is the size of each.
  const std::int64_t columns = d / model.perColumn;
  const auto x = f.input("mels", mw::fp32({1, d, model.mels}));
  const auto grouped =
      f.op("reshape",
           {{"x", x},
            {"shape", axes(f, "column_shape",
                           {1, static_cast<int32_t>(columns), static_cast<int32_t>(model.perColumn),
                            static_cast<int32_t>(model.mels)})}},
           "grouped", mw::fp32({1, columns, model.perColumn, model.mels}));
  const auto pooled = f.op("reduce_mean",
                           {{"x", grouped},
                            {"axes", axes(f, "column_axes", {2})},
                            {"keep_dims", f.scalar("column_keep", false)}},
                           "pooled", mw::fp32({1, columns, model.mels}));
  const auto weight = f.constant("voice_weight", mw::fp32({model.columns, model.mels}),
                                 bandRows(model.columns, model.mels));
  const auto out = f.op("linear", {{"x", pooled}, {"weight", weight}}, "columns",
                        mw::fp32({1, columns, model.columns}));
  f.output(out);
  program.write(modelFolder);
}

// Puts the files under the names that metaJSON gives, including the fixed voice graph name, so the
// folder can be found from the sidecar alone.
void writeTinyDorvik(const std::filesystem::path &folder, const TinyDorvik &model) {
  const std::filesystem::path variant = folder / "fp16";
  for (const TinyWindow &window : model.windows) {
    // Windows that share a graph name would write to the same folder, so names must differ between
    // windows of different shapes.
    writeEncoder(variant / (window.encoder + ".mlmodelc"), model, window);
    writeQueries(variant / (window.queries + ".mlmodelc"), model, window);
  }
  writeVoice(variant / "voice_3256.mlmodelc", model);
  const std::string meta = model.metaJSON().dump(2);
  writeBytes(variant / "dorvik_meta.json", std::vector<std::uint8_t>(meta.begin(), meta.end()));
  writeBytes(variant / "dorvik_mel_banks.f32", bankFile(model));
  // Same contents as the main banks, matching the front end settings that both sections share.
  writeBytes(variant / "dorvik_voice_banks.f32", bankFile(model));
  writeBytes(variant / "dorvik_embed.f16", embeddingFile(model));
}

} // namespace vkl::dorvikmodels
