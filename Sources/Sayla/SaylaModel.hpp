#pragma once

#include "ModelCatalog/DeclaredModel.hpp"
#include "ModelCatalog/Deliverable.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the speech model `sayla`. Both deliverables share the code and
// differ only in the declared values of their row in the table behind `forDeliverable`.
// Every member is pure and may be called from any thread.
class SaylaModel final : public DeclaredModel {
public:
  // The declaration of that deliverable's build (a process-wide constant).
  static const SaylaModel &forDeliverable(Deliverable deliverable);
  // The command-line program's declaration.
  static const SaylaModel &velkor() { return forDeliverable(Deliverable::velkor); }
  // The worker's declaration.
  static const SaylaModel &worker() { return forDeliverable(Deliverable::worker); }

  // File names inside the model folder.
  static constexpr const char *encoder = "encoder.mlmodelc";
  static constexpr const char *mel = "mel.mlmodelc";
  static constexpr const char *decodeStep = "decoder.mlmodelc";
  static constexpr const char *metaFile = "meta.json";
  static constexpr const char *vocabFile = "vocab.json";
  static constexpr const char *embeddingFile = "embedding.f16";
  static constexpr const char *webEncoder = "web/encoder.onnx";
  static constexpr const char *webEncoderWeights = "web/encoder.onnx.data";
  static constexpr const char *webDecodeStep = "web/decoder.onnx";
  static constexpr const char *webDecodeStepGPU = "web/decoder.webgpu.onnx";
  static constexpr const char *encoderLiteRT = "encoder.tflite";
  static constexpr const char *melLiteRT = "mel.tflite";
  static constexpr const char *decodeStepLiteRT = "decoder.tflite";
  static constexpr const char *litertMeta = "meta.litert.json";
  // The folder of the windows file set inside the snapshot.
  static constexpr const char *onnxDirectory = "onnx-fp16";

  Deliverable deliverable() const noexcept { return deliverable_; }
  // The revision of the web file set ("v0.4.0" or "v0.5.0").
  std::string webRevision() const;

private:
  explicit SaylaModel(Deliverable deliverable);
  Deliverable deliverable_;
};

} // namespace vkl
