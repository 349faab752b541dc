/*
 * Turns a transcript's sentences into ranked clips with two model functions, each run on batches
 * of a fixed number of rows. `clips` first scores the sentences, then lets Pipeline build
 * candidate spans around the highest-scoring ones, joins the text of each span, scores those texts
 * and leaves selection and ranking to Pipeline::rank. Both scoring passes pad their input with
 * encodeBatch and read one value per filled row with appendFirstValues, so result i belongs to
 * input i. The constructor sets the sessions, tokenizer and input and output names they share,
 * while each batch lives in locals.
 */
#include "Snippa/ClipModel.hpp"

#include "Inference/InferenceSession.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "ModelStore/StoredModel.hpp"
#include "Snippa/Pipeline.hpp"
#include "Snippa/SnippaError.hpp"

#include <algorithm>

namespace vkl::snippa {

namespace {

// A width that is absent, zero or negative becomes 128, so the buffer sizes computed from it stay
// positive.
std::int64_t widthOf(const InferenceSession &session, const std::string &input) {
  const std::optional<std::int64_t> width = session.inputWidth(input);
  return width && *width > 0 ? *width : Model::defaultWidth;
}

// The ids and mask of one batch: row r holds the ids of items[first + r], the rest are zero.
struct Batch {
  // Both vectors are flat, row after row, and hold batchRows * width values even when fewer rows
  // are filled.
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> mask;
  // Filled rows only; output values beyond this count belong to padding and are not read.
  std::int64_t rows = 0;
};

// `first` must be below items.size(), because the subtraction is unsigned and would wrap. With 20
// items and `first` 16, rows 0 to 3 are filled and rows 4 to 15 stay zero.
Batch encodeBatch(const Tokenizer &tokenizer, const std::vector<std::string> &items,
                  std::size_t first, std::int64_t width, std::int64_t maxLength) {
  Batch batch;
  batch.ids.assign(static_cast<std::size_t>(Model::batchRows * width), 0);
  batch.mask.assign(batch.ids.size(), 0);
  batch.rows =
      std::min<std::int64_t>(Model::batchRows, static_cast<std::int64_t>(items.size() - first));
  for (std::int64_t r = 0; r < batch.rows; ++r) {
    const std::vector<std::int32_t> ids =
        encode(tokenizer, items[first + static_cast<std::size_t>(r)], maxLength);
    const auto row = static_cast<std::size_t>(r * width);
    // The width bound keeps a long id list from spilling into the next row. Callers pass a
    // maxLength no greater than width, so encode has already cut the list and its end id is kept.
    for (std::size_t j = 0; j < ids.size() && j < static_cast<std::size_t>(width); ++j) {
      batch.ids[row + j] = ids[j];
      // The mask separates a real id from padding, even if that id is 0.
      batch.mask[row + j] = 1;
    }
  }
  return batch;
}

// The first `rows` values of the first output, which must be float32 and long enough.
void appendFirstValues(const std::vector<Tensor> &outputs, std::int64_t rows,
                       std::vector<double> &into) {
  if (outputs.empty())
    throw SnippaError(SnippaError::Case::predictionFailed);
  const std::optional<std::vector<float>> values = outputs.front().float32Values();
  if (!values || static_cast<std::int64_t>(values->size()) < rows)
    throw SnippaError(SnippaError::Case::predictionFailed);
  into.insert(into.end(), values->begin(), values->begin() + rows);
}

} // namespace

ModelAssets ModelAssets::clip(const StoredModel &files, ComputeUnits computeUnits) {
  ModelAssets assets;
  assets.tokenizer = files.read(SnippaModel::tokenizer);
  std::map<std::string, std::shared_ptr<InferenceSession>> sessions =
      inferenceSessions(files, SnippaModel::coreML,
                        {SnippaModel::selectFunction, SnippaModel::scoreFunction}, computeUnits);
  // `at` throws std::out_of_range for a missing name, where operator[] would insert a null
  // session.
  assets.selector = std::move(sessions.at(SnippaModel::selectFunction));
  assets.scorer = std::move(sessions.at(SnippaModel::scoreFunction));
  return assets;
}

std::vector<std::int32_t> encode(const Tokenizer &tokenizer, std::string_view text,
                                 std::int64_t maxLength) {
  if (maxLength <= 0)
    return {};
  std::vector<std::int32_t> ids{static_cast<std::int32_t>(tokenizer.bosID)};
  for (const Tokenizer::Token &token : tokenizer.tokenize(text))
    ids.push_back(static_cast<std::int32_t>(token.id));
  ids.push_back(static_cast<std::int32_t>(tokenizer.eosID));
  // With maxLength 4 and five pieces there are 7 ids: the first 3 are kept (begin id and two
  // pieces) and the end id is added again. With maxLength 1 only the end id remains.
  if (static_cast<std::int64_t>(ids.size()) > maxLength) {
    ids.resize(static_cast<std::size_t>(maxLength - 1));
    ids.push_back(static_cast<std::int32_t>(tokenizer.eosID));
  }
  return ids;
}

Model::Model(ModelAssets assets, ModelPlatform platform)
    : selector_(std::move(assets.selector)), scorer_(std::move(assets.scorer)),
      select_(SnippaModel::selector(platform)), score_(SnippaModel::scorer(platform)) {
  std::optional<Tokenizer> tokenizer = Tokenizer::fromBytes(std::move(assets.tokenizer));
  if (!tokenizer)
    throw SnippaError(SnippaError::Case::modelNotFound);
  tokenizer_ = std::move(*tokenizer);
}

std::vector<double> Model::perSentenceSaliency(const std::vector<std::string> &sentences) const {
  std::vector<double> saliency;
  if (sentences.empty())
    return saliency;
  const std::int64_t width = widthOf(*selector_, select_.inputs[0]);
  // Limits the ids, not the row stride: at width 128 a sentence fills at most 64 places and the
  // rest of its row is padding.
  const std::int64_t maxLength = std::min(width, sentenceIDLimit);
  const double count = static_cast<double>(sentences.size());
  saliency.reserve(sentences.size());
  for (std::size_t first = 0; first < sentences.size();
       first += static_cast<std::size_t>(batchRows)) {
    const Batch batch = encodeBatch(tokenizer_, sentences, first, width, maxLength);
    std::vector<float> features(static_cast<std::size_t>(batchRows * featureCount), 0.0f);
    for (std::int64_t r = 0; r < batch.rows; ++r) {
      // The index in the whole transcript, not in the batch, so positions keep rising across
      // batches. For 20 sentences, row 3 of the second batch is sentence 19 at position 0.95.
      const std::size_t g = first + static_cast<std::size_t>(r);
      const Pipeline::Features row =
          Pipeline::discourseFeatures(sentences[g], static_cast<double>(g) / count);
      std::copy(row.begin(), row.end(),
                features.begin() + static_cast<std::ptrdiff_t>(r * featureCount));
    }
    TensorMap inputs;
    // The tensors keep the full batchRows shape for a partly filled last batch too. The names are
    // taken by place: ids, mask, then features.
    inputs.emplace(select_.inputs[0], Tensor::int32(batch.ids, {batchRows, width}));
    inputs.emplace(select_.inputs[1], Tensor::int32(batch.mask, {batchRows, width}));
    inputs.emplace(select_.inputs[2], Tensor::float32(features, {batchRows, featureCount}));
    const std::vector<Tensor> outputs = selector_->run(inputs, select_.outputs);
    if (outputs.size() != select_.outputs.size())
      throw SnippaError(SnippaError::Case::predictionFailed);
    appendFirstValues(outputs, batch.rows, saliency);
  }
  return saliency;
}

std::vector<double> Model::scoreSpans(const std::vector<std::string> &texts) const {
  std::vector<double> scores;
  if (texts.empty())
    return scores;
  const std::int64_t width = widthOf(*scorer_, score_.inputs[0]);
  scores.reserve(texts.size());
  for (std::size_t first = 0; first < texts.size(); first += static_cast<std::size_t>(batchRows)) {
    // Spans may use the full width, unlike single sentences, which stop at sentenceIDLimit.
    const Batch batch = encodeBatch(tokenizer_, texts, first, width, width);
    TensorMap inputs;
    inputs.emplace(score_.inputs[0], Tensor::int32(batch.ids, {batchRows, width}));
    inputs.emplace(score_.inputs[1], Tensor::int32(batch.mask, {batchRows, width}));
    appendFirstValues(scorer_->run(inputs, score_.outputs), batch.rows, scores);
  }
  return scores;
}

std::vector<Clip> Model::clips(const std::vector<std::string> &sentences,
                               std::optional<std::int64_t> limit) const {
  if (sentences.size() < 3)
    return {};
  const std::vector<double> saliency = perSentenceSaliency(sentences);
  // Here the budget only sets how many sentences serve as anchors: for 100 sentences a limit of 5
  // gives 20, while a limit of 2 gives the minimum of 12.
  const std::int64_t budget = Pipeline::effectiveBudget(sentences, limit);
  const std::vector<Pipeline::Candidate> candidates =
      Pipeline::enumerateCandidates(static_cast<std::int64_t>(sentences.size()), saliency, budget);
  if (candidates.empty())
    return {};
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const Pipeline::Candidate &candidate : candidates) {
    std::string text;
    for (const std::int64_t id : candidate) {
      // Ids in a candidate ascend without repeats, so only the first one equals front() and goes
      // without a leading space.
      if (id != candidate.front())
        text += ' ';
      text += sentences[static_cast<std::size_t>(id)];
    }
    texts.push_back(std::move(text));
  }
  // rank pairs scores with candidates by index, so `texts` must keep the candidates' order. It
  // takes the original limit and derives the same budget again.
  return Pipeline::rank(candidates, scoreSpans(texts), sentences, limit);
}

} // namespace vkl::snippa
