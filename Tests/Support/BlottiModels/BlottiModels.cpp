/*
 * Writes a tiny token classifier whose answers the test dictates, with its tokenizer and label
 * files. The tags become one class per vocabulary piece, the classes become a constant table, and
 * the model is a single gather of that table by input id, so a piece scores the same whatever
 * stands around it. The table's rows and the tokenizer file follow the same vocabulary order,
 * which keeps the ids of both in step.
 */
#include "BlottiModels/BlottiModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {
// The graph has fixed shapes, so callers must pad or cut their ids to this length.
constexpr int kInputLength = 256;
// U+2581 in UTF-8, the mark that opens a word's first piece.
const char *const kWordMark = "\xE2\x96\x81";
} // namespace

VocabFile TinyBlotti::tinyBlottiVocabulary() {
  VocabFile file = smallVocabulary();
  // Appended at the end, so the ids of the small vocabulary's own pieces stay as they were.
  for (const char *word : {"Jane", "wrote", "to", "and", "Anna"})
    file.pieces.push_back({std::string(kWordMark) + word, -2.5f});
  return file;
}

std::string TinyBlotti::defaultLabelsJSON() {
  return R"({"id2label": {"0": "O", "1": "B-GIVEN_NAME", "2": "I-GIVEN_NAME", )"
         R"("3": "E-GIVEN_NAME", "4": "S-GIVEN_NAME"}, "model_type": "tiny"})";
}

// A linear scan whose index is the id; if a text occurs twice, the first position wins.
int pieceID(const VocabFile &vocabulary, const std::string &piece) {
  for (std::size_t i = 0; i < vocabulary.pieces.size(); ++i)
    if (vocabulary.pieces[i].text == piece)
      return static_cast<int>(i);
  throw std::runtime_error("the tiny vocabulary has no piece " + piece);
}

void writeTinyClassifier(const std::filesystem::path &modelFolder, const TinyBlotti &model) {
  const int pieces = static_cast<int>(model.vocabulary.pieces.size());
  const int classes = model.classCount;
  std::vector<int> classOf(static_cast<std::size_t>(pieces), 0);
  // A tag for an unknown piece throws here, before anything is written.
  for (const auto &[piece, tag] : model.tags)
    classOf[static_cast<std::size_t>(pieceID(model.vocabulary, piece))] = tag;

  mw::Program program;
  auto &main = program.function("main");
  const auto ids = main.input("input_ids", mw::int32({1, kInputLength}));
  // This input and the next two are declared for the interface only; no operation reads them.
  main.input("attention_mask", mw::int32({1, kInputLength}));
  main.input("position_ids", mw::int32({1, kInputLength}));
  main.input("token_type_ids", mw::int32({1, kInputLength}));
  const auto axis = main.scalar("gather_axis", int32_t{0});
  if (model.rank2Output) {
    // Here the output is the class number itself as a float: "▁Jane" gives 4.0 by default, and
    // strength plays no part.
    std::vector<float> table(static_cast<std::size_t>(pieces));
    for (int p = 0; p < pieces; ++p)
      table[static_cast<std::size_t>(p)] = static_cast<float>(classOf[static_cast<std::size_t>(p)]);
    const auto weights = main.constant("table", mw::fp32({pieces}), table);
    main.output(main.op("gather", {{"axis", axis}, {"indices", ids}, {"x", weights}}, "logits",
                        mw::fp32({1, kInputLength})));
  } else {
    std::vector<float> table(static_cast<std::size_t>(pieces * classes), 0.0f);
    for (int p = 0; p < pieces; ++p) {
      const int tag = classOf[static_cast<std::size_t>(p)];
      // A tag outside the classes leaves its row at zero, so its classes tie. With 5 classes,
      // piece 10 with tag 4 sets entry 10 * 5 + 4 = 54.
      if (tag >= 0 && tag < classes)
        table[static_cast<std::size_t>(p * classes + tag)] = model.strength;
    }
    const auto weights = main.constant("table", mw::fp32({pieces, classes}), table);
    main.output(main.op("gather", {{"axis", axis}, {"indices", ids}, {"x", weights}}, "logits",
                        mw::fp32({1, kInputLength, classes})));
  }
  program.write(modelFolder);
}

void writeTinyBlotti(const std::filesystem::path &folder, const TinyBlotti &model) {
  std::filesystem::create_directories(folder);
  writeTinyClassifier(folder / "blotti.mlmodelc", model);
  writeVocabulary(folder / "blotti_tokenizer.bin", model.vocabulary);
  std::ofstream labels(folder / "labels.json", std::ios::binary);
  labels << model.labelsJSON;
  // The flush pushes buffered text out now, so a failed open or write is seen here and not lost in
  // the destructor.
  if (!labels.flush())
    throw std::runtime_error("cannot write " + (folder / "labels.json").string());
}

} // namespace vkl::testsupport
