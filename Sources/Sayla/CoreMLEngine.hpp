#pragma once

#include "Inference/Tensor.hpp"
#include "MLRuntime/Model.hpp"
#include "Sayla/CompiledModel.hpp"
#include "Sayla/PipelineBuffers.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::sayla {

// The three compiled models of a speech model folder with their inputs and output backings bound
// once to the pipeline's buffers, plus the narrower compiled variants of the decode step.
//
// The engine has no lock: each encode slot is used by one encode at a time, and the decode-step
// buffers and narrow variants only by the one decode running on the decode worker.
class CoreMLEngine {
public:
  // The buffers and bindings of one encode slot.
  struct Slot {
    mlrt::FeatureDictionary mel;            // "audio_rows", "mel_mask"
    mlrt::FeatureDictionary encoder;        // "mel", "key_bias", "pad_mask"
    mlrt::PredictionOptions melOptions;     // "mel" -> melOut
    mlrt::PredictionOptions encoderOptions; // "enc_proj" -> encOut
  };

  // A decode-step function for fewer lanes, with buffers of its own.
  struct Narrow {
    std::int64_t lanes = 0;
    std::shared_ptr<const CompiledModel> model;
    mlrt::FeatureDictionary provider;
    mlrt::PredictionOptions options;
    Buffer embed, hIn, cIn, encStep, logits, hOut, cOut;
  };

  // The narrow lane counts tried, in order, each below the full lane count.
  static constexpr std::int64_t kNarrowLaneCounts[] = {1, 2, 4, 8};
  // The system floor (macOS major version) from which multi-function models are used.
  static constexpr int kNarrowVariantsFloor = 15;

  // The lane count the decode step in `directory` declares: the first dimension of its "embed"
  // input, loaded with cpuOnly. Throws the loader's errors, and SaylaError.invalidModel "decode
  // step is missing its embed input" when there is no such input or its shape is empty or starts
  // below 1.
  static std::int64_t declaredLanes(const std::filesystem::path &directory,
                                    const ModelLoader &loader = *ModelLoader::runtime());

  // Loads "mel.mlmodelc" and "encoder.mlmodelc" with `computeUnits` and "decoder.mlmodelc" with
  // cpuOnly, then the variants "decoder_1/2/4/8" below the lane count (each skipped when it
  // cannot be loaded) where the system floor allows, and binds `buffers`. Throws
  // SaylaError.invalidModel "missing <file> in <directory>" for a missing model folder, "decode
  // step is missing its embed input", "decode step declares no lanes", and a message naming the
  // feature when a model's declared inputs or outputs do not fit the buffers made from the
  // geometry; the loader's errors pass through.
  CoreMLEngine(const std::filesystem::path &directory, ComputeUnits computeUnits,
               const PipelineBuffers &buffers,
               std::shared_ptr<const ModelLoader> loader = ModelLoader::runtime());

  // One blocking prediction whose outputs land in the bound backings; errors pass through.
  static void predict(const CompiledModel &model, const mlrt::FeatureDictionary &provider,
                      const mlrt::PredictionOptions &options);

  // The mel model and then the encoder on slot `slot`: the caller fills its rows, melMask and
  // keyBias before and reads encOut after. Errors pass through. Concurrent calls need distinct
  // slots.
  void encode(std::size_t slot) const;

  // Runs the narrowest variant with at least `activeLanes.size()` lanes: gathers the active
  // lanes' rows of embed, hIn, cIn and encStep into its rows 0, 1, ..., predicts, and scatters
  // its logits, hOut and cOut rows back to the same lanes (other lanes' rows stay as they were).
  // Returns false, doing nothing, when no variant is wide enough. `activeLanes` holds ascending
  // lane indices below decodeLanes. Prediction errors pass through (nothing is scattered).
  bool runNarrow(const Buffer &embed, const Buffer &hIn, const Buffer &cIn, const Buffer &encStep,
                 const Buffer &logits, const Buffer &hOut, const Buffer &cOut,
                 const std::vector<std::int64_t> &activeLanes) const;

  // The full-width decode step on all lanes. Errors pass through.
  void runFullStep() const;

  // The number of encode slots: SAYLA_ENCODE_DEPTH, read once per process (see encodeDepthFrom).
  static std::int64_t encodeDepthForLoad();
  // A base-10 integer with an optional "+" or "-" and nothing else, from 1 to 64; any other
  // text, or none, gives 4.
  static std::int64_t encodeDepthFrom(const std::optional<std::string> &setting);
  static constexpr std::int64_t kDefaultEncodeDepth = 4;
  static constexpr std::int64_t kLargestEncodeDepth = 64;

  std::int64_t decodeLanes = 0;
  std::int64_t encodeBatch = 1;
  bool reducesInGraph = false;
  bool decodeRunsBesideEncoder = true;
  std::shared_ptr<const CompiledModel> mel;
  std::shared_ptr<const CompiledModel> encoder;
  std::shared_ptr<const CompiledModel> decodeStep;
  std::vector<Slot> slots;
  mlrt::FeatureDictionary stepProvider;
  mlrt::PredictionOptions stepOptions;
  std::vector<Narrow> narrow; // ascending by lanes
};

} // namespace vkl::sayla
