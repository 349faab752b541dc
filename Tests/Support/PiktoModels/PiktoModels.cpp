/*
 * Builds an emoji classifier whose ranking can be predicted from the text, with the vocabulary and
 * metadata that belong to it. writeTinyPikto creates the folder and hands one TinyPikto to three
 * writers, so labels, piece ids and dimensions agree across the files. The classifier writer fills
 * two weight tables in memory, then describes a graph in which the result of one op is an input of
 * a later one, and writes it at the end. Positions tie the parts together: a piece's place in the
 * vocabulary and a label's place in the list are the row and column of the tables.
 */
#include "PiktoModels/PiktoModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {

const char *const kWordMark = "\xE2\x96\x81";

// A fixed weight in [-scale, scale] for cell (row, column), so that the tables need no seed.
float fixedWeight(std::int64_t row, std::int64_t column, float scale) {
  // Mixes the eight bytes of row, then the eight of column, low byte first. The order makes (1, 2)
  // and (2, 1) different inputs, and the unsigned multiplication may wrap.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint64_t v : {static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(column)})
    for (int i = 0; i < 8; ++i)
      h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
  // The remainder 0 to 2000 maps to -1 to 1 in steps of 0.001: with scale 0.25, a remainder of 500
  // gives -0.125.
  return scale * (static_cast<float>(h % 2001) / 1000.0f - 1.0f);
}

void writeText(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream buffers, so the flush comes before the check. A failed open also ends here, because
  // the stream is then already in a failed state.
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

} // namespace

// The order is a contract with defaultBoosts, which names labels by index. The last entry is one
// label although it consists of several code points.
std::vector<std::string> TinyPikto::defaultLabels() {
  return {"\xF0\x9F\x91\x8D",
          "\xE2\x9D\xA4\xEF\xB8\x8F",
          "\xF0\x9F\x8D\x95",
          "\xF0\x9F\x98\x82",
          "\xF0\x9F\x8E\x89",
          "\xF0\x9F\x99\x8F",
          "\xF0\x9F\x94\xA5",
          "\xF0\x9F\xA7\x91\xE2\x80\x8D\xF0\x9F\xA4\x9D\xE2\x80\x8D\xF0\x9F\xA7\x91"};
}

VocabFile TinyPikto::defaultVocabulary() {
  VocabFile file;
  file.layout = VocabLayout::pktk;
  file.unknownID = 0;
  // The order sets the ids: 0 and 1 here, the letters 2 to 27, the words from 28 on. By summed
  // score "▁pizza" as one piece has -3, while the mark and five letters have -2 - 25 = -27.
  file.pieces = {{"<unk>", -20.0f}, {kWordMark, -2.0f}};
  for (char c = 'a'; c <= 'z'; ++c)
    file.pieces.push_back({std::string(1, c), -5.0f});
  for (const char *word : {"pizza", "love", "party", "thanks", "fire", "haha", "great"})
    file.pieces.push_back({std::string(kWordMark) + word, -3.0f});
  return file;
}

std::map<std::string, int> TinyPikto::defaultBoosts() {
  return {{std::string(kWordMark) + "pizza", 2}, {std::string(kWordMark) + "love", 1},
          {std::string(kWordMark) + "party", 4}, {std::string(kWordMark) + "thanks", 5},
          {std::string(kWordMark) + "fire", 6},  {std::string(kWordMark) + "haha", 3},
          {std::string(kWordMark) + "great", 0}};
}

std::string TinyPikto::metaJSON() const {
  const nlohmann::json meta = {{"labels", labels},
                               {"n_hashes", nHashes},
                               {"n_buckets", nBuckets},
                               {"n_importance", nImportance},
                               {"sem_pad_index", semPadIndex},
                               {"fmax", fmax},
                               {"smax", smax}};
  return meta.dump();
}

void writeTinyPiktoClassifier(const std::filesystem::path &modelFolder, const TinyPikto &model) {
  const auto labels = static_cast<std::int64_t>(model.labels.size());
  const auto pieces = static_cast<std::int64_t>(model.vocabulary.pieces.size());
  const std::int64_t fmax = model.fmax;
  const std::int64_t hashes = model.nHashes;
  const std::int64_t smax = model.smax;

  // Both tables are flat and row-major with one column per label, so row b starts at b * labels.
  std::vector<float> bucketTable(static_cast<std::size_t>(model.nBuckets * labels));
  for (std::int64_t b = 0; b < model.nBuckets; ++b)
    for (std::int64_t l = 0; l < labels; ++l)
      bucketTable[static_cast<std::size_t>(b * labels + l)] = fixedWeight(b, l, model.bucketScale);
  std::vector<float> pieceTable(static_cast<std::size_t>(pieces * labels), 0.0f);
  // A boost is matched by text and applies to each piece with that text; one that matches no piece
  // changes nothing. The label index must be below the label count, or the offset would land in
  // the next piece's row.
  for (const auto &[piece, label] : model.boosts)
    for (std::int64_t p = 0; p < pieces; ++p)
      if (model.vocabulary.pieces[static_cast<std::size_t>(p)].text == piece)
        pieceTable[static_cast<std::size_t>(p * labels + label)] = model.boost;

  mw::Program program;
  auto &main = program.function("main");
  const auto buckets = main.input("ngram_buckets", mw::int32({1, fmax, hashes}));
  const auto signs = main.input("ngram_signs", mw::fp32({1, fmax, hashes}));
  // These two inputs complete the classifier's interface. No op reads them, so their values do not
  // change the probabilities.
  main.input("ngram_importance", mw::int32({1, fmax}));
  main.input("ngram_count", mw::fp32({1, 1}));
  const auto ids = main.input("sem_ids", mw::int32({1, smax}));
  const auto mask = main.input("sem_mask", mw::fp32({1, smax}));
  const auto axis = main.scalar("gather_axis", int32_t{0});
  const auto keep = main.scalar("keep_dims", false);

  const auto bucketWeights =
      main.constant("bucket_table", mw::fp32({model.nBuckets, labels}), bucketTable);
  // Gathering on axis 0 replaces each bucket index by its row of label weights, which adds the
  // label dimension at the end.
  const auto perHash =
      main.op("gather", {{"axis", axis}, {"indices", buckets}, {"x", bucketWeights}}, "per_hash",
              mw::fp32({1, fmax, hashes, labels}));
  // The added last axis of size 1 lets one sign broadcast over the labels of its hash. A sign of 0
  // cancels the lookup.
  const auto signColumn =
      main.op("expand_dims",
              {{"axes", main.intConstant("sign_axes", mw::int32({1}), std::vector<int32_t>{3})},
               {"x", signs}},
              "sign_column", mw::fp32({1, fmax, hashes, 1}));
  const auto signedWeights = main.op("mul", {{"x", perHash}, {"y", signColumn}}, "signed_weights",
                                     mw::fp32({1, fmax, hashes, labels}));
  // Summing over rows and hashes without keeping the dimensions leaves [1, labels], the same shape
  // as the piece score it is added to.
  const auto ngramScore =
      main.op("reduce_sum",
              {{"axes", main.intConstant("ngram_axes", mw::int32({2}), std::vector<int32_t>{1, 2})},
               {"keep_dims", keep},
               {"x", signedWeights}},
              "ngram_score", mw::fp32({1, labels}));

  const auto pieceWeights = main.constant("piece_table", mw::fp32({pieces, labels}), pieceTable);
  const auto perPiece = main.op("gather", {{"axis", axis}, {"indices", ids}, {"x", pieceWeights}},
                                "per_piece", mw::fp32({1, smax, labels}));
  const auto maskColumn =
      main.op("expand_dims",
              {{"axes", main.intConstant("mask_axes", mw::int32({1}), std::vector<int32_t>{2})},
               {"x", mask}},
              "mask_column", mw::fp32({1, smax, 1}));
  // Positions with mask 0 drop out here, so the padding id may be that of a real piece.
  const auto maskedPieces = main.op("mul", {{"x", perPiece}, {"y", maskColumn}}, "masked_pieces",
                                    mw::fp32({1, smax, labels}));
  const auto pieceScore =
      main.op("reduce_sum",
              {{"axes", main.intConstant("piece_axes", mw::int32({1}), std::vector<int32_t>{1})},
               {"keep_dims", keep},
               {"x", maskedPieces}},
              "piece_score", mw::fp32({1, labels}));

  // With the default scales, a lookup with sign 1 or -1 moves a logit by at most 0.25, while one
  // unmasked "▁pizza" adds 6 to label 2.
  const auto logits =
      main.op("add", {{"x", ngramScore}, {"y", pieceScore}}, "logits", mw::fp32({1, labels}));
  main.output(main.op("softmax",
                      {{"axis", main.scalar("softmax_axis", int32_t{-1})}, {"x", logits}},
                      "probabilities", mw::fp32({1, labels})));
  program.write(modelFolder);
}

void writeTinyPikto(const std::filesystem::path &folder, const TinyPikto &model) {
  std::filesystem::create_directories(folder);
  writeTinyPiktoClassifier(folder / "pikto.mlmodelc", model);
  writeVocabulary(folder / "pikto_tokenizer.bin", model.vocabulary);
  writeText(folder / "pikto_meta.json", model.metaJSON());
}

} // namespace vkl::testsupport
