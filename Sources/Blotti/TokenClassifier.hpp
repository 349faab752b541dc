#pragma once

#include "Blotti/Chunking.hpp"
#include "Blotti/Span.hpp"
#include "Blotti/Tokenizer.hpp"
#include "Blotti/UTF16Text.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl {
class InferenceSession;
class StoredModel;
} // namespace vkl

namespace vkl::blotti {

// The three things read from the redaction model's files when it loads.
struct ModelAssets {
  std::vector<std::uint8_t> tokenizer; // "blotti_tokenizer.bin"
  std::string labelsJSON;              // "labels.json"
  std::shared_ptr<InferenceSession> session;

  // Reads the tokenizer bytes and the label text from the snapshot and opens a session on
  // "blotti.mlmodelc" with compute units `all`. Errors of the store and the session pass
  // through unchanged.
  static ModelAssets blotti(const StoredModel &files);
};

// The detection engine: rule detectors, masking, the token classifier over sentence chunks and
// the span passes. Immutable after construction; `detect` may run on several threads at once.
class Model {
public:
  // Classifier geometry: 256 inputs hold the begin id, at most 254 pieces and the end id.
  static constexpr int inputLength = 256;
  static constexpr int windowPieces = 254;
  static constexpr int windowStride = 190;
  static constexpr std::int32_t paddingID = 1;
  // Tags of at least this probability (or the threshold, when lower) reach the tag decoder.
  static constexpr double lowThresholdCap = 0.3;
  static constexpr double defaultMinScore = 0.6;

  // Throws BlottiError.resourceMissing when the tokenizer bytes are not a vocabulary file or no
  // label entry parses; a label text that is not JSON or lacks "id2label" throws the decoder's
  // error.
  Model(ModelAssets assets, Chunking chunking);

  // The final spans of `text` in its UTF-16 offsets. Throws BlottiError.predictionFailed for an
  // output of the wrong kind, rank or size; session errors pass through. Thread-safe.
  std::vector<Span> detect(std::string_view text, double minScore) const;
  std::vector<Span> detect(const UTF16Text &text, double minScore) const;

  const std::map<std::int64_t, std::string> &id2label() const { return id2label_; }
  const Chunking &chunking() const { return chunking_; }

  // The UTF-16 range of every token in `chunk`, found left to right from a cursor; a token
  // without text, or not found (changed by NFKC), gets the empty range at the cursor.
  static std::vector<std::pair<int, int>>
  reconstructOffsets(const std::u16string &chunk, const std::vector<Tokenizer::Token> &tokens);

  // The label map of a "labels.json" text: "id2label" keys as decimal integers with an optional
  // sign; other keys are skipped. Throws as the constructor does.
  static std::map<std::int64_t, std::string> parseLabels(const std::string &json);

private:
  struct Scored;
  struct Window {
    std::vector<std::string> tags;
    std::vector<std::pair<int, int>> ranges;
    std::vector<double> probabilities;
  };

  std::vector<Span> mlSpans(const UTF16Text &text, double minScore) const;
  void scoreChunk(const std::string &chunk, int at, double low, Scored &scored) const;
  Window runWindow(std::span<const Tokenizer::Token> tokens,
                   std::span<const std::pair<int, int>> ranges) const;
  std::pair<std::vector<float>, int> logits(const std::vector<std::int32_t> &ids) const;

  std::shared_ptr<InferenceSession> session_;
  Tokenizer tokenizer_;
  std::map<std::int64_t, std::string> id2label_;
  Chunking chunking_;
};

} // namespace vkl::blotti
