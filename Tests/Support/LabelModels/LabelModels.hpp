#pragma once

// Writes uncompiled sound classifiers (".mlmodel", protocol-buffer bytes) for tests: a pipeline
// classifier of the VGGish preprocessing stage, one network stage and a classifier stage.
//
// The tiny label model averages each mel band over the window, flattens, and scores each label
// by the bands around its tone, then takes the softmax: a clip of one of the tones gets that
// tone's label, silence gets no confident label.
//
//   vkl::testsupport::writeTinyLabelModel(folder / "HeskoLabel.mlmodel", {});

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::testsupport {

// A protocol-buffer message built field by field.
class ProtoMessage {
public:
  ProtoMessage &varint(std::uint32_t field, std::uint64_t value);
  ProtoMessage &float32(std::uint32_t field, float value);
  ProtoMessage &text(std::uint32_t field, std::string_view value);
  ProtoMessage &bytes(std::uint32_t field, std::span<const std::uint8_t> value);
  ProtoMessage &message(std::uint32_t field, const ProtoMessage &value);
  ProtoMessage &packedFloats(std::uint32_t field, std::span<const float> values);
  ProtoMessage &packedInts(std::uint32_t field, const std::vector<std::int64_t> &values);
  // Appends raw bytes (for broken files).
  ProtoMessage &raw(std::span<const std::uint8_t> value);
  const std::vector<std::uint8_t> &data() const { return data_; }

private:
  void tag(std::uint32_t field, int wireType);
  void putVarint(std::uint64_t value);
  std::vector<std::uint8_t> data_;
};

// Network layers ("NeuralNetworkLayer"): name, input and output blobs, the kind's field number
// and its parameters.
ProtoMessage layer(std::string_view name, const std::vector<std::string> &inputs,
                   const std::vector<std::string> &outputs, std::uint32_t kind,
                   const ProtoMessage &params = {});
// WeightParams of float32 values, or float16 bytes.
ProtoMessage weights(const std::vector<float> &values, bool float16 = false);

// The name of the preprocessing stage's output, the first network's input blob.
inline constexpr const char *preprocessedBlob = "preprocessedAudio";

// A whole file: input "audioSamples" [15600], the preprocessing stage, a network of
// `featureLayers`, and a classifier stage of `classifierLayers` with `labels` whose scores are
// `probabilityBlob`.
ProtoMessage soundClassifier(const std::vector<ProtoMessage> &featureLayers,
                             const std::vector<ProtoMessage> &classifierLayers,
                             const std::vector<std::string> &labels,
                             std::string_view probabilityBlob);

struct TinyLabelModel {
  std::vector<std::string> labels = {"filler_uh", "um", "hmm", "ah", "music"};
  // The tone each label answers to, in Hz.
  std::vector<double> toneHz = {200, 400, 800, 1600, 3200};
  bool float16Weights = true;
};

// The tiny label model's bytes.
std::vector<std::uint8_t> tinyLabelModel(const TinyLabelModel &model = {});
// Writes them to `file`. Throws std::runtime_error when it cannot be written.
void writeTinyLabelModel(const std::filesystem::path &file, const TinyLabelModel &model = {});
void writeBytes(const std::filesystem::path &file, std::span<const std::uint8_t> bytes);

} // namespace vkl::testsupport
