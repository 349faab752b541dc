#pragma once

#include "Tagora/Embedding.hpp"
#include "Tagora/TagoraVariant.hpp"
#include "Tagora/Tokenizer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {
class InferenceSession;
class StoredModel;
} // namespace vkl

namespace vkl::tagora {

// The raw material of one topic model, as read from a snapshot or supplied by a host.
struct ModelAssets {
  std::vector<std::uint8_t> tokenizer; // "tagora_tokenizer.bin"
  std::vector<std::uint8_t> embedding; // "tagora_embedding.i8"
  std::string embeddingMetaJSON;       // "tagora_embedding.json"
  std::string configJSON;              // "tagora_config.json"
  std::string taxonomyJSON;            // "taxonomy.json"
  std::shared_ptr<InferenceSession> session;

  // Reads the variant's five files from the snapshot (the two binary ones first, then the three
  // texts) and opens a session on its compiled model with compute units `all`. The first
  // failing read or session opening throws its own error.
  static ModelAssets tagora(const StoredModel &files, TagoraVariant variant);
};

// Scores a text against every topic of the model's configuration: pooled piece embeddings and
// hashed n-grams go to the classifier, whose outputs are the scores. Immutable after
// construction; `scores` may run on several threads at once.
class Model {
public:
  // The widest classifier input taken (embedding and n-gram parts together).
  static constexpr std::int64_t maxFeatureWidth = 1 << 20;
  static constexpr const char *inputName = "features";
  static constexpr const char *outputName = "topic_probs";

  // "tagora_config.json"; every key is required, others are ignored.
  struct Config {
    std::vector<std::string> slugs; // "slugs": output i scores slug i
    std::int64_t ngramDim = 0;      // "ngram_dim"
    double threshold = 0;           // "threshold"
    bool operator==(const Config &) const = default;
  };

  // "taxonomy.json": {"topics": [{"slug", "name"}, ...]}; other keys are ignored.
  struct Taxonomy {
    struct Topic {
      std::string slug;
      std::string name;
      bool operator==(const Topic &) const = default;
    };
    std::vector<Topic> topics;
    bool operator==(const Taxonomy &) const = default;
  };

  // Builds the model in this order: tokenizer, embedding, configuration, taxonomy; the session
  // is kept as given. Throws TagoraError.modelNotFound for a refused tokenizer file, an
  // embedding `dim` below 0, an "ngram_dim" below 1, a feature width above `maxFeatureWidth`,
  // or a taxonomy naming one slug twice; the JSON reader's error for a text that does not
  // decode.
  explicit Model(ModelAssets assets);

  // Every slug's score for `text`. Throws TagoraError.predictionFailed when the classifier
  // gives no output, one not float32 or fewer values than slugs; session errors pass through.
  // Of a slug listed twice, the later position's value is kept. Thread-safe.
  std::map<std::string, double> scores(std::string_view text) const;

  // The classifier input for `text`: the pooled embedding, then the n-gram counts of the text
  // as given.
  std::vector<float> features(std::string_view text) const;

  const std::vector<std::string> &slugs() const { return slugs_; }
  const std::map<std::string, std::string> &names() const { return names_; }
  double threshold() const { return threshold_; }
  const Tokenizer &tokenizer() const { return tokenizer_; }
  const Embedding &embedding() const { return embedding_; }
  const std::shared_ptr<InferenceSession> &session() const { return session_; }
  int ngramDim() const { return ngramDim_; }

private:
  static std::map<std::string, std::string> parseNames(std::string_view taxonomyJSON);

  std::vector<std::string> slugs_;
  std::map<std::string, std::string> names_;
  double threshold_ = 0;
  Tokenizer tokenizer_;
  Embedding embedding_;
  std::shared_ptr<InferenceSession> session_;
  int ngramDim_ = 0;
};

// Strict readers of the two records; throw nlohmann::json::exception.
void from_json(const nlohmann::json &json, Model::Config &config);
void from_json(const nlohmann::json &json, Model::Taxonomy::Topic &topic);
void from_json(const nlohmann::json &json, Model::Taxonomy &taxonomy);

} // namespace vkl::tagora
