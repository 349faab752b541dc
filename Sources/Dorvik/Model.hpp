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

  // What one piece knows about one of its active queries.
  struct Lane {
    std::int64_t piece = 0; // index in cutting order
    std::int64_t query = 0;
    std::vector<LabelledTurn> turns; // label = piece × queries + query
    std::vector<float> solo;         // per frame of the piece: 1 where only this query is active
    std::int64_t offset = 0;         // the piece's first frame in the recording
    bool operator==(const Lane &) const = default;
  };

  // The network's raw outputs for one piece.
  struct Logits {
    std::vector<float> presence; // one per query
    std::vector<float> masks;    // query-major, piece-length rows
    std::vector<float> queries;  // query rows of `dim` values
  };

  // Frames per block of the recording-wide means.
  static constexpr std::int64_t meanBlockFrames = 6000;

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

  // The speakers of a recording: the samples are resampled linearly to the model rate when
  // `sampleRate` is above 0 and more than 1 Hz away from it (a rate of 0 or less is taken as
  // the model rate), cut into pieces of the largest window, analysed one after the other and,
  // for several pieces, linked by voice when the sidecar has "voice" and "join". Throws
  // DorvikError.invalidAudio "sample rate out of range" for an infinite rate or one whose
  // resampled length would pass 2^31 samples, "shorter than one frame" for too little audio;
  // the errors of the piece analysis, the linking and the sessions pass through. No partial
  // result. Thread-safe.
  Diarization diarize(const std::vector<float> &samples, double sampleRate) const;

  // The outputs of the window that best fits `piece` (the smallest that holds it, else the
  // largest), fed the piece's features minus `means` with its last frame repeated to the
  // window's length; masks cut to the piece. Throws DorvikError.invalidAudio "a piece outside
  // the recording", the errors of `run` and of the sessions.
  Logits logits(const std::vector<float> &samples, const Piece &piece,
                const std::vector<float> &means) const;

  // One prediction of the session `name`: one float list per requested output, each checked
  // against its expected count. Throws DorvikError.predictionFailed when the session returns
  // fewer tensors than names ("<name> returned 1 outputs, expected 2") or a tensor that is not
  // float32 or holds another count ("<name> returned 7 values, expected 8"); session errors
  // pass through.
  std::vector<std::vector<float>> run(const std::string &name, const TensorMap &inputs,
                                      const std::vector<std::string> &outputs,
                                      const std::vector<std::int64_t> &expected) const;

  // The lanes of piece `index` from its stretches and sigmoid masks.
  std::vector<Lane> lanes(std::int64_t index, const Piece &piece,
                          const std::vector<Decision::Stretch> &stretches,
                          const std::vector<float> &masks) const;

private:
  // One speaker label per lane, by voice.
  std::vector<std::int64_t> joined(const std::vector<Lane> &lanes, const std::vector<float> &audio,
                                   std::int64_t melFrames) const;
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
