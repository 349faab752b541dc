#pragma once

#include "Dorvik/Decision.hpp"
#include "Dorvik/Diarization.hpp"
#include "Dorvik/Embedding.hpp"
#include "Dorvik/Frontend.hpp"
#include "Dorvik/Meta.hpp"
#include "Dorvik/ModelAssets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::dorvik {

// The loaded diarization model: the checked sidecar, the log-mel front ends, the decision
// rule, the frame clock and the graph sessions. Immutable after construction and shared by
// every call of its façade; several diarizations may run on it at once.
class Model {
public:
  using Meta = dorvik::Meta;

  // Builds the model, refusing the first sidecar rule it breaks with DorvikError.invalidModel.
  // The sidecar's decoding errors and those of the front ends and the embedding pass through.
  explicit Model(ModelAssets assets);

  // The session key of a compiled-model path: its last non-empty "/"-piece up to its first
  // "." ("fp16/encoder_6000.mlmodelc" gives "encoder_6000"; the empty path gives "").
  static std::string nameOf(std::string_view path);

  const Meta &meta() const noexcept { return meta_; }
  const Frontend &frontend() const noexcept { return *frontend_; }
  const Decision &decision() const noexcept { return decision_; }
  const FrameClock &clock() const noexcept { return clock_; }
  const SessionMap &sessions() const noexcept { return sessions_; }
  // The sidecar's windows, stably sorted by frames, smallest first.
  const std::vector<Meta::WindowInfo> &windows() const noexcept { return windows_; }
  // Present only with a "voice" block.
  const std::optional<Frontend> &voiceFrontend() const noexcept { return voiceFrontend_; }
  const std::optional<Embedding> &embedding() const noexcept { return embedding_; }

private:
  void checkWindows(const ModelAssets &assets) const;
  void buildVoice(const ModelAssets &assets);

  Meta meta_;
  std::optional<Frontend> frontend_;
  Decision decision_;
  FrameClock clock_;
  SessionMap sessions_;
  std::vector<Meta::WindowInfo> windows_;
  std::optional<Frontend> voiceFrontend_;
  std::optional<Embedding> embedding_;
};

} // namespace vkl::dorvik
