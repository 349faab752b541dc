/*
 * Loads the compiled models of one folder, checks that their declared features fit the pipeline's
 * buffers, and binds those buffers once so that predictions can reuse the same dictionaries.
 * encode() runs the mel model and then the encoder on one slot, the first model's output array
 * being the second's input. For a decode step the caller tries runNarrow(), which copies the
 * active lanes through a smaller function's own buffers, and falls back to runFullStep() when it
 * returns false. The step buffers and narrow variants are shared and unlocked, so decode steps
 * must not overlap.
 */
#include "Sayla/CoreMLEngine.hpp"

#include "Inference/CoreMLSession.hpp"
#include "Inference/NeuralEngineCompile.hpp"
#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "PlatformSupport/SystemInformation.hpp"
#include "Sayla/SaylaError.hpp"
#include "Sayla/SaylaModel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vkl::sayla {
namespace {

using Binding = std::pair<const char *, const Buffer *>;

std::string shapeText(const std::vector<std::int64_t> &shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Each load in this file takes its configuration from here, so NeuralEngineCompile::apply() gets
// to see all of them.
mlrt::ModelConfiguration configured(ComputeUnits units,
                                    std::optional<std::string> functionName = std::nullopt) {
  mlrt::ModelConfiguration configuration{CoreMLSession::runtimeUnits(units),
                                         std::move(functionName)};
  NeuralEngineCompile::apply(configuration);
  return configuration;
}

// Looks for the file first so that a missing model is reported by name and directory instead of by
// a loader error. With the error_code overload, a failed lookup does not throw; it counts as
// missing.
std::shared_ptr<const CompiledModel> loadChecked(const ModelLoader &loader,
                                                 const std::filesystem::path &directory,
                                                 const char *file,
                                                 const mlrt::ModelConfiguration &configuration) {
  const auto path = directory / file;
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw SaylaError::invalidModel(std::string("missing ") + file + " in " + directory.string());
  return loader.load(path, configuration);
}

// The lane count of a decode step's "embed" input, or nothing with the reason.
std::int64_t embedLanes(const CompiledModel &model, const char *belowOneMessage) {
  const auto *embed = model.description().input("embed");
  if (!embed || embed->multiArrayConstraint.shape.empty())
    throw SaylaError::invalidModel("decode step is missing its embed input");
  // The first dimension is the lane count: [16, 640] gives 16. A flexible first dimension, written
  // -1, falls below 1 and is refused, since buffers need a definite size.
  const std::int64_t lanes = embed->multiArrayConstraint.shape.front();
  if (lanes < 1)
    throw SaylaError::invalidModel(belowOneMessage);
  return lanes;
}

// Refuses a model whose declared features do not fit the buffers the geometry gave.
void requireFeatures(const CompiledModel &model, const std::string &label,
                     std::initializer_list<Binding> inputs,
                     std::initializer_list<Binding> outputs) {
  const auto &description = model.description();
  for (const auto &[name, buffer] : inputs) {
    const auto *input = description.input(name);
    if (!input)
      throw SaylaError::invalidModel(label + " has no input \"" + name + "\"");
    if (!input->multiArrayConstraint.allows(buffer->shape))
      throw SaylaError::invalidModel(label + " input \"" + name + "\": shape " +
                                     shapeText(input->multiArrayConstraint.shape) + ", expected " +
                                     shapeText(buffer->shape));
  }
  for (const auto &[name, buffer] : outputs) {
    const auto *output = description.output(name);
    if (!output)
      throw SaylaError::invalidModel(label + " has no output \"" + name + "\"");
    const auto &constraint = output->multiArrayConstraint;
    // Outputs must be Float16 because their backings are read directly as Half values; inputs
    // above are judged by shape alone.
    bool fits = constraint.dataType == mlrt::MultiArrayDataType::float16 &&
                constraint.shape.size() == buffer->shape.size();
    // `fits` in the loop condition also guards the indexing: with unequal ranks the loop never
    // starts, so constraint.shape is not read past its end.
    for (std::size_t i = 0; fits && i < buffer->shape.size(); ++i)
      fits = constraint.shape[i] == -1 || constraint.shape[i] == buffer->shape[i];
    if (!fits)
      throw SaylaError::invalidModel(
          label + " output \"" + name + "\": " + std::string(textValue(constraint.dataType)) + " " +
          shapeText(constraint.shape) + ", expected Float16 " + shapeText(buffer->shape));
  }
}

mlrt::FeatureDictionary provide(std::initializer_list<Binding> bindings) {
  mlrt::FeatureDictionary features;
  // The engine counts on a Buffer's `array` and `ptr` naming the same storage: inputs are written
  // through `ptr` long after this binding is made.
  for (const auto &[name, buffer] : bindings)
    features.emplace(name, buffer->array);
  return features;
}

mlrt::PredictionOptions backings(std::initializer_list<Binding> bindings) {
  return mlrt::PredictionOptions{provide(bindings)};
}

// Needs a shape with at least one dimension. [16, 640] with 2 lanes becomes [2, 640]; the shape is
// taken by value, so the full buffer's own stays as it was.
std::vector<std::int64_t> withLanes(std::vector<std::int64_t> shape, std::int64_t lanes) {
  shape.front() = lanes;
  return shape;
}

// Lengths count Half values, not bytes: with rowLength 640, row 3 starts at value 1920. Rows must
// lie one after another along the first dimension, and memcpy needs the two rows not to overlap.
void copyRow(const Buffer &from, std::int64_t fromRow, const Buffer &to, std::int64_t toRow,
             std::int64_t rowLength) {
  std::memcpy(to.ptr + toRow * rowLength, from.ptr + fromRow * rowLength,
              static_cast<std::size_t>(rowLength) * sizeof(Half));
}

} // namespace

std::int64_t CoreMLEngine::declaredLanes(const std::filesystem::path &directory,
                                         const ModelLoader &loader) {
  // The model is loaded only for its description. There is no existence check here, so a missing
  // folder surfaces as whatever the loader throws.
  const auto model =
      loader.load(directory / SaylaModel::decodeStep, configured(ComputeUnits::cpuOnly));
  return embedLanes(*model, "decode step is missing its embed input");
}

CoreMLEngine::CoreMLEngine(const std::filesystem::path &directory, ComputeUnits computeUnits,
                           const PipelineBuffers &buffers,
                           std::shared_ptr<const ModelLoader> loader) {
  const auto frontEnd = configured(computeUnits);
  mel = loadChecked(*loader, directory, SaylaModel::mel, frontEnd);
  encoder = loadChecked(*loader, directory, SaylaModel::encoder, frontEnd);
  // The decode step stays on the CPU whatever `computeUnits` says; only the mel model and the
  // encoder follow it.
  decodeStep =
      loadChecked(*loader, directory, SaylaModel::decodeStep, configured(ComputeUnits::cpuOnly));
  decodeLanes = embedLanes(*decodeStep, "decode step declares no lanes");

  const auto &b = buffers;
  // Only the first slot is checked against the models, which covers the rest as long as all slots
  // have the same shapes. There must be at least one slot.
  const auto &first = b.slots.front();
  requireFeatures(*mel, SaylaModel::mel,
                  {{"audio_rows", &first.rows}, {"mel_mask", &first.melMask}},
                  {{"mel", &first.melOut}});
  requireFeatures(*encoder, SaylaModel::encoder,
                  {{"mel", &first.melOut}, {"key_bias", &first.keyBias}, {"pad_mask", &b.padMask}},
                  {{"enc_proj", &first.encOut}});
  requireFeatures(
      *decodeStep, SaylaModel::decodeStep,
      {{"embed", &b.embed}, {"h_in", &b.hIn}, {"c_in", &b.cIn}, {"enc_step", &b.encStep}},
      {{"logits", &b.logitsOut}, {"h_out", &b.hOut}, {"c_out", &b.cOut}});

  // melOut is bound twice in each slot, as the mel model's backing and as the encoder's input, so
  // the result passes on without a copy here. padMask is one buffer shared by all slots, so it
  // must not be changed for a single slot.
  for (const auto &slot : b.slots)
    slots.push_back(Slot{
        provide({{"audio_rows", &slot.rows}, {"mel_mask", &slot.melMask}}),
        provide({{"mel", &slot.melOut}, {"key_bias", &slot.keyBias}, {"pad_mask", &b.padMask}}),
        backings({{"mel", &slot.melOut}}), backings({{"enc_proj", &slot.encOut}})});

  stepProvider =
      provide({{"embed", &b.embed}, {"h_in", &b.hIn}, {"c_in", &b.cIn}, {"enc_step", &b.encStep}});
  stepOptions = backings({{"logits", &b.logitsOut}, {"h_out", &b.hOut}, {"c_out", &b.cOut}});

  // Narrow variants are functions of a multi-function model, which the floor gates.
  if (!SystemInformation::current()->meetsFloor({kNarrowVariantsFloor, 0, 0}))
    return;
  for (std::int64_t lanes : kNarrowLaneCounts) {
    // A variant as wide as the full step would save nothing: with 4 decode lanes only 1 and 2 are
    // tried.
    if (lanes >= decodeLanes)
      continue;
    std::shared_ptr<const CompiledModel> model;
    try {
      model = loader->load(directory / SaylaModel::decodeStep,
                           configured(ComputeUnits::cpuOnly, "decoder_" + std::to_string(lanes)));
    } catch (const std::exception &) {
      continue; // an absent variant leaves the work to the next wider one
    }
    // The variant gets buffers of its own with the full buffers' trailing dimensions, so a row has
    // the same length in both and can be copied as a block. Its dictionaries stay empty until
    // these buffers exist.
    Narrow variant{lanes,
                   model,
                   {},
                   {},
                   Buffer(withLanes(b.embed.shape, lanes)),
                   Buffer(withLanes(b.hIn.shape, lanes)),
                   Buffer(withLanes(b.cIn.shape, lanes)),
                   Buffer(withLanes(b.encStep.shape, lanes)),
                   Buffer(withLanes(b.logitsOut.shape, lanes)),
                   Buffer(withLanes(b.hOut.shape, lanes)),
                   Buffer(withLanes(b.cOut.shape, lanes))};
    const std::string label =
        std::string(SaylaModel::decodeStep) + " function \"decoder_" + std::to_string(lanes) + "\"";
    // This check stands outside the try block on purpose of effect: a variant that cannot be
    // loaded is skipped, but one that loads with unfitting features fails the whole construction.
    requireFeatures(
        *model, label,
        {{"embed", &variant.embed},
         {"h_in", &variant.hIn},
         {"c_in", &variant.cIn},
         {"enc_step", &variant.encStep}},
        {{"logits", &variant.logits}, {"h_out", &variant.hOut}, {"c_out", &variant.cOut}});
    // The dictionaries are filled from each buffer's `array`, not from the address of a Buffer
    // member, so they do not depend on where `variant` itself lives when it is moved below.
    variant.provider = provide({{"embed", &variant.embed},
                                {"h_in", &variant.hIn},
                                {"c_in", &variant.cIn},
                                {"enc_step", &variant.encStep}});
    variant.options =
        backings({{"logits", &variant.logits}, {"h_out", &variant.hOut}, {"c_out", &variant.cOut}});
    // Appending in the order of kNarrowLaneCounts keeps the list ascending, which the first-fit
    // search in runNarrow() needs.
    narrow.push_back(std::move(variant));
  }
}

void CoreMLEngine::predict(const CompiledModel &model, const mlrt::FeatureDictionary &provider,
                           const mlrt::PredictionOptions &options) {
  model.predict(provider, options);
}

void CoreMLEngine::encode(std::size_t slot) const {
  // at() throws std::out_of_range for a bad slot index instead of reading past the list.
  const Slot &s = slots.at(slot);
  predict(*mel, s.mel, s.melOptions);
  // Must come second, as it reads the melOut just written; if the mel model throws, the encoder
  // does not run.
  predict(*encoder, s.encoder, s.encoderOptions);
}

bool CoreMLEngine::runNarrow(const Buffer &embed, const Buffer &hIn, const Buffer &cIn,
                             const Buffer &encStep, const Buffer &logits, const Buffer &hOut,
                             const Buffer &cOut,
                             const std::vector<std::int64_t> &activeLanes) const {
  // In an ascending list the first variant that fits is the narrowest. With variants 1, 2, 4 and
  // 8, three active lanes take the 4-lane one; its last row keeps old values, and the output of
  // that row is never copied back.
  const auto variant = std::find_if(narrow.begin(), narrow.end(), [&](const Narrow &n) {
    return n.lanes >= static_cast<std::int64_t>(activeLanes.size());
  });
  if (variant == narrow.end())
    return false;
  const std::int64_t L = decodeLanes;
  const std::pair<const Buffer *, const Buffer *> gathers[] = {{&embed, &variant->embed},
                                                               {&hIn, &variant->hIn},
                                                               {&cIn, &variant->cIn},
                                                               {&encStep, &variant->encStep}};
  // A row's length is the buffer's count over the full lane count: 10240 values over 16 lanes give
  // 640. With active lanes {2, 5}, lane 2 goes to row 0 and lane 5 to row 1.
  for (const auto &[full, part] : gathers)
    for (std::size_t i = 0; i < activeLanes.size(); ++i)
      copyRow(*full, activeLanes[i], *part, static_cast<std::int64_t>(i), full->count / L);
  predict(*variant->model, variant->provider, variant->options);
  const std::pair<const Buffer *, const Buffer *> scatters[] = {
      {&variant->logits, &logits}, {&variant->hOut, &hOut}, {&variant->cOut, &cOut}};
  // The reverse mapping: row 1 returns to lane 5. Results thus sit at the lane's own index, just
  // as after a full step, and the reader need not know which of the two ran.
  for (const auto &[part, full] : scatters)
    for (std::size_t i = 0; i < activeLanes.size(); ++i)
      copyRow(*part, static_cast<std::int64_t>(i), *full, activeLanes[i], full->count / L);
  return true;
}

void CoreMLEngine::runFullStep() const { predict(*decodeStep, stepProvider, stepOptions); }

std::int64_t CoreMLEngine::encodeDepthFrom(const std::optional<std::string> &setting) {
  if (!setting || setting->empty())
    return kDefaultEncodeDepth;
  // "8" gives 8, while "0" and "65" both fall back to 4.
  const auto value = parseInteger(*setting);
  // Zero slots would hang the decoder and a huge count exhausts memory: treat them as unset.
  if (!value || *value < 1 || *value > kLargestEncodeDepth)
    return kDefaultEncodeDepth;
  return *value;
}

std::int64_t CoreMLEngine::encodeDepthForLoad() {
  // The static keeps the first reading, so a change to the variable after the first call has no
  // effect.
  static const std::int64_t depth = encodeDepthFrom(environmentVariable("SAYLA_ENCODE_DEPTH"));
  return depth;
}

} // namespace vkl::sayla
