/*
 * Builds the topic classifier from its raw files and runs texts through it. `ModelAssets::tagora`
 * gathers the files and the session, and the constructor decodes and checks them in turn. `scores`
 * then joins the two feature parts into one input, runs the session and pairs each output with the
 * slug at the same position.
 */
#include "Tagora/Model.hpp"

#include "Inference/InferenceSession.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "ModelStore/StoredModel.hpp"
#include "Tagora/NGrams.hpp"
#include "Tagora/TagoraError.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

namespace vkl::tagora {

void from_json(const nlohmann::json &json, Model::Config &config) {
  config.slugs = json::stringArrayField(json, "slugs");
  config.ngramDim = json::integerField(json, "ngram_dim");
  config.threshold = json::numberField(json, "threshold");
}

void from_json(const nlohmann::json &json, Model::Taxonomy::Topic &topic) {
  topic.slug = json::stringField(json, "slug");
  topic.name = json::stringField(json, "name");
}

void from_json(const nlohmann::json &json, Model::Taxonomy &taxonomy) {
  const nlohmann::json &topics = json::arrayField(json, "topics");
  // Decoding into a taxonomy that already holds topics replaces them instead of appending.
  taxonomy.topics.clear();
  for (const nlohmann::json &topic : topics)
    taxonomy.topics.push_back(topic.get<Model::Taxonomy::Topic>());
}

ModelAssets ModelAssets::tagora(const StoredModel &files, TagoraVariant variant) {
  ModelAssets assets;
  assets.tokenizer = files.read(variant.tokenizer());
  assets.embedding = files.read(variant.embedding());
  assets.embeddingMetaJSON = files.readString(variant.embeddingMeta());
  assets.configJSON = files.readString(variant.config());
  assets.taxonomyJSON = files.readString(variant.taxonomy());
  assets.session = inferenceSession(files, variant.artifact(), ComputeUnits::all);
  return assets;
}

Model::Model(ModelAssets assets) {
  // An empty result means the tokenizer bytes were refused; this comes first, so it is reported
  // before any fault in the other assets.
  std::optional<Tokenizer> tokenizer = Tokenizer::fromBytes(assets.tokenizer);
  if (!tokenizer)
    throw TagoraError(TagoraError::Case::modelNotFound);
  tokenizer_ = std::move(*tokenizer);
  embedding_ = Embedding(assets.embedding, assets.embeddingMetaJSON);
  const Config config = JSONDecoder().decode<Config>(assets.configJSON);
  // A width of 0 would divide by zero, and the width sizes every prediction's input.
  if (config.ngramDim < 1 || config.ngramDim > maxFeatureWidth - embedding_.dim)
    throw TagoraError(TagoraError::Case::modelNotFound);
  names_ = parseNames(assets.taxonomyJSON);
  slugs_ = config.slugs;
  threshold_ = config.threshold;
  ngramDim_ = static_cast<int>(config.ngramDim);
  session_ = std::move(assets.session);
}

// Maps slug to display name. `emplace` leaves an existing entry alone and reports false, which is
// how a repeated slug is caught. The slugs are not compared with those of the configuration, so a
// configured slug may have no name here.
std::map<std::string, std::string> Model::parseNames(std::string_view taxonomyJSON) {
  const Taxonomy taxonomy = JSONDecoder().decode<Taxonomy>(taxonomyJSON);
  std::map<std::string, std::string> names;
  for (const Taxonomy::Topic &topic : taxonomy.topics)
    if (!names.emplace(topic.slug, topic.name).second)
      throw TagoraError(TagoraError::Case::modelNotFound);
  return names;
}

std::vector<float> Model::features(std::string_view text) const {
  const std::vector<int> ids = tokenizer_.encode(text);
  // The pooled part has `dim` values even when no id counts, so the n-grams start at the same
  // offset for every text and the input length stays fixed.
  std::vector<float> joined = embedding_.pool(ids);
  const std::vector<float> grams = NGrams::features(text, ngramDim_);
  joined.insert(joined.end(), grams.begin(), grams.end());
  return joined;
}

std::map<std::string, double> Model::scores(std::string_view text) const {
  const std::vector<float> input = features(text);
  TensorMap inputs;
  // The shape is a batch of one row, as wide as the joined features.
  inputs.emplace(inputName, Tensor::float32(input, {1, static_cast<std::int64_t>(input.size())}));
  const std::vector<Tensor> outputs = session_->run(inputs, {outputName});
  if (outputs.empty())
    throw TagoraError(TagoraError::Case::predictionFailed);
  const std::optional<std::vector<float>> values = outputs.front().float32Values();
  // Surplus values are accepted and ignored; too few would make the loop below read past the end.
  if (!values || values->size() < slugs_.size())
    throw TagoraError(TagoraError::Case::predictionFailed);
  std::map<std::string, double> scores;
  // Position decides the pairing, so the slug order in the configuration must match the order of
  // the classifier's outputs.
  for (std::size_t i = 0; i < slugs_.size(); ++i)
    scores[slugs_[i]] = static_cast<double>((*values)[i]);
  return scores;
}

} // namespace vkl::tagora
