/*
 * Builds a clip model whose outputs are simple counts over token rows, with the vocabulary its ids
 * come from. writeTinySnippa creates the folder and passes the same TinySnippa to both writers,
 * because the hot piece is compiled into the graph as a number and must mean the same piece in the
 * tokenizer. Both model functions start from rowCounts and differ in what they do with the counts.
 */
#include "SnippaModels/SnippaModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <stdexcept>
#include <vector>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {

constexpr std::int64_t kRows = 16;
const char *const kWordMark = "\xE2\x96\x81";

// The id is the position of the first piece with this exact text, so duplicates resolve to the
// earliest.
int idOf(const VocabFile &vocabulary, const std::string &piece) {
  for (std::size_t i = 0; i < vocabulary.pieces.size(); ++i)
    if (vocabulary.pieces[i].text == piece)
      return static_cast<int>(i);
  throw std::runtime_error("the tiny clip vocabulary has no piece " + piece);
}

// Holds the names of graph values, not numbers; they are valid in the function that rowCounts was
// given.
struct RowCounts {
  std::string hot;    // fp32 [16]: hot pieces under the mask
  std::string tokens; // fp32 [16]: the mask's ones
};

// The per-row counts both functions start from.
RowCounts rowCounts(mw::Function &f, const std::string &ids, const std::string &mask, int hotID,
                    std::int64_t width) {
  const auto grid = mw::fp32({kRows, width});
  // The comparison yields booleans, which are cast to floats before they can be multiplied and
  // summed.
  const auto isHot = f.op("equal", {{"x", ids}, {"y", f.scalar("hot_id", int32_t{hotID})}},
                          "is_hot", mw::boolean({kRows, width}));
  const auto hot =
      f.op("cast", {{"x", isHot}, {"dtype", f.scalar("hot_dtype", "fp32")}}, "hot_float", grid);
  const auto present =
      f.op("cast", {{"x", mask}, {"dtype", f.scalar("mask_dtype", "fp32")}}, "mask_float", grid);
  // The product keeps a hot id in a masked position from counting: ids hot, hot, hot with mask 1,
  // 1, 0 give hot 2 and tokens 2.
  const auto counted = f.op("mul", {{"x", hot}, {"y", present}}, "hot_counted", grid);
  const auto axes = f.intConstant("row_axes", mw::int32({1}), std::vector<int32_t>{1});
  const auto keep = f.scalar("row_keep", false);
  RowCounts counts;
  counts.hot = f.op("reduce_sum", {{"x", counted}, {"axes", axes}, {"keep_dims", keep}},
                    "hot_count", mw::fp32({kRows}));
  counts.tokens = f.op("reduce_sum", {{"x", present}, {"axes", axes}, {"keep_dims", keep}},
                       "token_count", mw::fp32({kRows}));
  return counts;
}

} // namespace

VocabFile TinySnippa::tinySnippaVocabulary() {
  VocabFile file = smallVocabulary();
  // The words go at the end so that the ids of the small vocabulary stay as they are.
  for (const char *word : {"hot", "cold", "so", "why"})
    file.pieces.push_back({std::string(kWordMark) + word, -2.5f});
  return file;
}

void writeTinyClipModel(const std::filesystem::path &modelFolder, const TinySnippa &model) {
  // Resolved first, so an unknown hot piece throws before anything is written.
  const int hotID = idOf(model.vocabulary, model.hotPiece);
  const std::int64_t width = model.width;
  mw::Program program;

  auto &select = program.function("select");
  {
    const auto ids = select.input("ids", mw::int32({kRows, width}));
    const auto mask = select.input("mask", mw::int32({kRows, width}));
    const auto disc = select.input("disc", mw::fp32({kRows, 5}));
    const RowCounts counts = rowCounts(select, ids, mask, hotID, width);
    // The end is exclusive: rows 0 to 15 and column 1 alone, as [16, 1].
    const auto hookColumn = select.op(
        "slice_by_index",
        {{"x", disc},
         {"begin", select.intConstant("hook_begin", mw::int32({2}), std::vector<int32_t>{0, 1})},
         {"end", select.intConstant("hook_end", mw::int32({2}),
                                    std::vector<int32_t>{static_cast<int32_t>(kRows), 2})}},
        "hook_column", mw::fp32({kRows, 1}));
    // Summing over an axis of size 1 only removes it. Left as [16, 1], the hooks would broadcast
    // against the [16] counts to [16, 16].
    const auto hooks = select.op(
        "reduce_sum",
        {{"x", hookColumn},
         {"axes", select.intConstant("hook_axes", mw::int32({1}), std::vector<int32_t>{1})},
         {"keep_dims", select.scalar("hook_keep", false)}},
        "hooks", mw::fp32({kRows}));
    const auto saliency =
        select.op("add", {{"x", counts.hot}, {"y", hooks}}, "saliency", mw::fp32({kRows}));
    const auto half = select.scalar("half", 0.5f);
    select.output(saliency);
    // These are plain halves, not bounded probabilities: two hot pieces and one hook give saliency
    // 3 and 1.5 for both ends.
    select.output(select.op("mul", {{"x", saliency}, {"y", half}}, "start_p", mw::fp32({kRows})));
    select.output(select.op("mul", {{"x", saliency}, {"y", half}}, "end_p", mw::fp32({kRows})));
  }

  auto &score = program.function("score");
  {
    const auto ids = score.input("ids", mw::int32({kRows, width}));
    const auto mask = score.input("mask", mw::int32({kRows, width}));
    const RowCounts counts = rowCounts(score, ids, mask, hotID, width);
    const auto cost = score.op(
        "mul", {{"x", counts.tokens}, {"y", score.scalar("token_penalty", model.tokenPenalty)}},
        "cost", mw::fp32({kRows}));
    // At the default penalty, a row of five tokens with two hot ones scores 2 - 0.05 = 1.95, so of
    // two rows with equal hot counts the shorter wins.
    score.output(score.op("sub", {{"x", counts.hot}, {"y", cost}}, "score", mw::fp32({kRows})));
  }
  program.write(modelFolder);
}

void writeTinySnippa(const std::filesystem::path &folder, const TinySnippa &model) {
  std::filesystem::create_directories(folder);
  writeTinyClipModel(folder / "snippa.mlmodelc", model);
  writeVocabulary(folder / "snippa_tokenizer.bin", model.vocabulary);
}

} // namespace vkl::testsupport
