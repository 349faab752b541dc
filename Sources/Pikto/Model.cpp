/*
 * Turns a text into the classifier's input tensors and runs the session on them. The constructor
 * parses and checks the metadata and the tokenizer once, and predictions take their sizes from
 * that metadata. Each prediction fills two views of the same text, hashed n-gram rows and token
 * ids, both padded to a fixed length, and returns the values of the first output.
 */
#include "Pikto/Model.hpp"

#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "ModelStore/StoredModel.hpp"
#include "Pikto/NGram.hpp"
#include "Pikto/PiktoError.hpp"
#include "Pikto/PiktoModel.hpp"
#include "JSON/JSON.hpp"

#include <algorithm>

namespace vkl::pikto {
namespace {

PiktoMeta usableMeta(const std::string &json) {
  PiktoMeta meta = JSONDecoder().decode<PiktoMeta>(json);
  if (!meta.isUsable())
    throw PiktoError(PiktoError::Case::modelNotFound);
  return meta;
}

SemTokenizer validTokenizer(std::vector<std::uint8_t> bytes) {
  std::optional<SemTokenizer> tokenizer = SemTokenizer::fromBytes(std::move(bytes));
  if (!tokenizer)
    throw PiktoError(PiktoError::Case::modelNotFound);
  return std::move(*tokenizer);
}

} // namespace

ModelAssets ModelAssets::pikto(const StoredModel &files) {
  ModelAssets assets;
  assets.metaJSON = files.readString(PiktoModel::meta);
  assets.tokenizer = files.read(PiktoModel::tokenizer);
  assets.session = inferenceSession(files, PiktoModel::coreML, ComputeUnits::all);
  return assets;
}

// Members are initialised in the order the class declares them, so unusable metadata throws before
// the tokenizer bytes are parsed.
Model::Model(ModelAssets assets)
    : session_(std::move(assets.session)), meta_(usableMeta(assets.metaJSON)),
      sem_(validTokenizer(std::move(assets.tokenizer))) {}

std::vector<float> Model::probabilities(std::string_view text) const {
  // The metadata was checked when the model was built, so every size below is small.
  const auto fmax = static_cast<std::size_t>(meta_.fmax);
  const auto hashes = static_cast<std::size_t>(meta_.nHashes);
  const auto smax = static_cast<std::size_t>(meta_.smax);
  // The arrays have the full tensor size, and encodeRows leaves the rows after the last feature
  // untouched, so these zeros are the padding. With fmax 4, two hashes and three features, the
  // last two of eight buckets stay 0.
  std::vector<std::int32_t> buckets(fmax * hashes, 0);
  std::vector<float> signs(fmax * hashes, 0.0f);
  std::vector<std::int32_t> importance(fmax, 0);
  const std::size_t rows =
      NGram::encodeRows(text, static_cast<std::uint32_t>(meta_.nBuckets), static_cast<int>(hashes),
                        static_cast<std::uint32_t>(meta_.nImportance), static_cast<int>(fmax),
                        buckets, signs, importance);
  // The count given to the model is at least 1, even if no row was written.
  const float count = static_cast<float>(std::max<std::size_t>(rows, 1));

  std::vector<std::int32_t> ids = sem_.encode(text);
  // The cut must come before the copy below, which would otherwise write past the `smax` entries
  // of `semIDs`.
  if (ids.size() > smax)
    ids.resize(smax);
  std::vector<std::int32_t> semIDs(smax, static_cast<std::int32_t>(meta_.semPadIndex));
  std::vector<float> mask(smax, 0.0f);
  std::copy(ids.begin(), ids.end(), semIDs.begin());
  std::fill_n(mask.begin(), ids.size(), 1.0f);
  // A text without tokens still gets one active position, holding the padding id, so the mask is
  // not all zeros. This write relies on `smax` being at least 1.
  if (ids.empty())
    mask[0] = 1.0f;

  const auto f = static_cast<std::int64_t>(fmax);
  const auto h = static_cast<std::int64_t>(hashes);
  const auto s = static_cast<std::int64_t>(smax);
  TensorMap inputs;
  // The shapes follow the row-major layout that encodeRows writes, value j of feature r at r *
  // hashes + j, behind a batch dimension of 1.
  inputs.emplace(bucketsInput, Tensor::int32(buckets, {1, f, h}));
  inputs.emplace(signsInput, Tensor::float32(signs, {1, f, h}));
  inputs.emplace(importanceInput, Tensor::int32(importance, {1, f}));
  inputs.emplace(countInput, Tensor::float32(std::vector<float>{count}, {1, 1}));
  inputs.emplace(idsInput, Tensor::int32(semIDs, {1, s}));
  inputs.emplace(maskInput, Tensor::float32(mask, {1, s}));

  const std::vector<Tensor> outputs = session_->run(inputs, {probabilitiesOutput});
  if (outputs.empty())
    throw PiktoError(PiktoError::Case::predictionFailed);
  std::optional<std::vector<float>> values = outputs.front().float32Values();
  if (!values || values->empty())
    throw PiktoError(PiktoError::Case::predictionFailed);
  return std::move(*values);
}

} // namespace vkl::pikto
