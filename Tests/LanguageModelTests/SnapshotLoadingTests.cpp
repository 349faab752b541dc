// Opening snapshot folders: every damaged copy of a good snapshot is refused by name.

#include "LanguageModel/Decoder.hpp"
#include "LanguageModel/DecoderConfiguration.hpp"
#include "LanguageModels/LanguageModels.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using namespace vkl;
namespace fs = std::filesystem;
using Kind = lm::DecoderLoadError::Kind;

// The file is read, changed and written back whole, so it must exist and hold valid JSON
// beforehand.
void editJSON(const fs::path &path, const std::function<void(nlohmann::json &)> &edit) {
  nlohmann::json value = lmwriter::readJSON(path);
  edit(value);
  lmwriter::writeJSON(path, value);
}

// Rewrites the JSON header of a safetensors file, keeping its data bytes.
void editHeader(const fs::path &path, const std::function<void(nlohmann::json &)> &edit) {
  // A safetensors file is an 8-byte little-endian header length, the JSON header and then the
  // data.
  const std::vector<uint8_t> bytes = lmwriter::readBytes(path);
  uint64_t length = 0;
  // The lowest byte comes first: bytes 16, 1, 0, … give 16 + 256 = 272.
  for (int i = 0; i < 8; ++i)
    length |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  nlohmann::json header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + length);
  edit(header);
  const std::string text = header.dump();
  std::vector<uint8_t> out;
  // The edited text may have a different length, so the length field is written anew. The header's
  // data offsets stay valid however the text grows or shrinks, because they count from the start
  // of the data.
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), bytes.begin() + 8 + static_cast<int64_t>(length), bytes.end());
  lmwriter::writeBytes(path, out);
}

// Changes only the length field and leaves header and data as they were, so the field no longer
// agrees with what follows. The file must already hold at least 8 bytes.
void setLength(const fs::path &path, uint64_t length) {
  std::vector<uint8_t> bytes = lmwriter::readBytes(path);
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  lmwriter::writeBytes(path, bytes);
}

// Takes any text, including broken JSON, which writeJSON could not produce.
void writeText(const fs::path &path, const std::string &text) {
  lmwriter::writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The tensor that most of the header and index cases damage. It belongs to the first layer and is
// needed by the model, so losing it cannot go unnoticed.
const char *const kLayer0Query = "model.layers.0.self_attn.q_proj.weight";

TEST(SnapshotLoadingTests, RefusesEveryDamagedSnapshotByName) {
  // `message` needs to be only a part of the error text. `type` is the element type the snapshot
  // is written with before the damage; the quantisation cases that need real codes set it to q4.
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> damage;
    Kind kind;
    std::string message;
    lmwriter::WeightType type = lmwriter::WeightType::f32;
  };
  // These three helpers turn an edit of one JSON file into a damage function. The edit is captured
  // by value because the returned function is stored in the table and runs long after the helper
  // has returned.
  const auto config = [](std::function<void(nlohmann::json &)> edit) {
    return [edit](const fs::path &f) { editJSON(f / "config.json", edit); };
  };
  // Header edits leave the data bytes alone. A shape of {16, 15} asks for 16 * 15 * 4 = 960 bytes,
  // which no longer fits the stored range. {-16, -16} multiplies to a positive 256, so each
  // dimension's sign has to be checked, and 2^40 * 2^40 is too large for 64 bits.
  const auto header = [](std::function<void(nlohmann::json &)> edit) {
    return [edit](const fs::path &f) { editHeader(f / "model.safetensors", edit); };
  };
  // The index maps each tensor name to the shard that holds it. Shard names must be plain file
  // names in the snapshot folder, and "..model.safetensors" is refused too although it contains no
  // separator.
  const auto index = [](std::function<void(nlohmann::json &)> edit) {
    return [edit](const fs::path &f) { editJSON(f / "model.safetensors.index.json", edit); };
  };
  // Apart from its damage each snapshot is good, so the message shows which check caught it. The
  // model is 16 wide with 64 tokens, which makes 64 the first end id out of range. For the q4
  // cases a row of 16 has one scale, so a group size of 8 expects 16 / 8 = 2. Sixteen 4-bit codes
  // fill 2 words, where 8 bits would need 4.
  const Case cases[] = {
      // The configuration files.
      {"config.json missing", [](const fs::path &f) { fs::remove(f / "config.json"); },
       Kind::unreadable, "config.json: missing"},
      {"generation_config.json missing",
       [](const fs::path &f) { fs::remove(f / "generation_config.json"); }, Kind::unreadable,
       "generation_config.json: missing"},
      {"config.json not JSON", [](const fs::path &f) { writeText(f / "config.json", "{\"a\": "); },
       Kind::malformed, "config.json"},
      {"config.json an array", [](const fs::path &f) { writeText(f / "config.json", "[1]"); },
       Kind::malformed, "config.json is not a JSON object"},
      {"unknown model type", config([](auto &c) { c["model_type"] = "gpt2"; }),
       Kind::unsupported, "unknown model configuration 'gpt2'"},
      {"hidden size as text", config([](auto &c) { c["hidden_size"] = "16"; }), Kind::malformed,
       "hidden_size"},
      {"hidden size 16.5", config([](auto &c) { c["hidden_size"] = 16.5; }), Kind::malformed,
       "hidden_size"},
      {"layer count true", config([](auto &c) { c["num_hidden_layers"] = true; }),
       Kind::malformed, "num_hidden_layers"},
      {"hidden size zero", config([](auto &c) { c["hidden_size"] = 0; }), Kind::malformed,
       "hidden_size is 0"},
      {"negative vocabulary", config([](auto &c) { c["vocab_size"] = -64; }), Kind::malformed,
       "vocab_size is -64"},
      {"huge layer count", config([](auto &c) { c["num_hidden_layers"] = int64_t{1} << 40; }),
       Kind::malformed, "num_hidden_layers"},
      {"heads not a multiple of key-value heads",
       config([](auto &c) { c["num_key_value_heads"] = 3; }), Kind::malformed,
       "do not divide into 3 key-value heads"},
      {"odd head dimension",
       config([](auto &c) {
         // Rotary embedding turns the entries of a head in pairs, which an odd width cannot
         // provide.
         c["head_dim"] = 3;
         c["num_attention_heads"] = 4;
       }),
       Kind::malformed, "head dimension 3"},
      {"unknown rope scaling",
       config([](auto &c) { c["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4}}; }),
       Kind::unsupported, "'yarn' is not supported"},
      {"rope theta zero", config([](auto &c) { c["rope_theta"] = 0; }), Kind::malformed,
       "rope_theta"},
      {"gelu activation", config([](auto &c) { c["hidden_act"] = "gelu"; }), Kind::unsupported,
       "activation 'gelu'"},
      {"feed-forward biases", config([](auto &c) { c["mlp_bias"] = true; }), Kind::unsupported,
       "mlp_bias"},
      {"3-bit quantisation",
       config([](auto &c) { c["quantization"] = {{"group_size", 32}, {"bits", 3}}; }),
       Kind::unsupported, "3 bits is not supported"},
      {"unknown quantisation scheme",
       config([](auto &c) {
         // The group size and bits are given as usual; the extra key alone causes the refusal, so
         // a setting the loader does not know is not silently ignored.
         c["quantization"] = {{"group_size", 32}, {"bits", 4}, {"mode", "mxfp4"}};
       }),
       Kind::unsupported, "quantization: 'mode' is not supported"},
      {"end id outside the vocabulary", config([](auto &c) { c["eos_token_id"] = 64; }),
       Kind::malformed, "end id 64"},
      {"end id list with text",
       [](const fs::path &f) {
         // The first entry is a proper id, so the check has to go through the whole list.
         editJSON(f / "generation_config.json", [](auto &g) { g["eos_token_id"] = {1, "2"}; });
       },
       Kind::malformed, "eos_token_id"},
      // The configuration against the tensors.
      {"hidden size against the tensors", config([](auto &c) { c["hidden_size"] = 32; }),
       Kind::mismatch, "tensor 'model.embed_tokens.weight': shape [64, 16], expected [64, 32]"},
      {"qwen2 without its biases", config([](auto &c) { c["model_type"] = "qwen2"; }),
       Kind::mismatch, "tensor 'model.layers.0.self_attn.q_proj.bias' is missing"},
      {"no head and the embedding not tied",
       index([](auto &i) { i["weight_map"].erase("lm_head.weight"); }), Kind::mismatch,
       "tensor 'lm_head.weight' is missing"},
      {"a layer tensor left out of the index",
       index([](auto &i) { i["weight_map"].erase(kLayer0Query); }), Kind::mismatch,
       std::string("tensor '") + kLayer0Query + "' is missing"},
      {"codes without a quantisation setting",
       header([](auto &h) {
         // U32 and F32 both take four bytes an element, so shape and byte range still agree and
         // the file itself parses. The fault only shows when the tensor is held against a
         // configuration without quantisation.
         h[kLayer0Query]["dtype"] = "U32";
       }),
       Kind::mismatch, "element type U32 holds quantised codes"},
      {"quantised with a group size its scales do not have",
       config([](auto &c) { c["quantization"]["group_size"] = 8; }), Kind::mismatch,
       "tensor 'model.embed_tokens.scales': shape [64, 1], expected [64, 2]", lmwriter::WeightType::q4},
      {"8 bits over 4-bit codes",
       config([](auto &c) { c["quantization"] = {{"group_size", 16}, {"bits", 8}}; }),
       Kind::mismatch, "tensor 'model.embed_tokens.weight': U32 [64, 2], expected U32 [64, 4]", lmwriter::WeightType::q4},
      // The index.
      {"index missing", [](const fs::path &f) { fs::remove(f / "model.safetensors.index.json"); },
       Kind::unreadable, "model.safetensors.index.json: missing"},
      {"weight map not an object", index([](auto &i) { i["weight_map"] = {1, 2}; }),
       Kind::malformed, "weight_map"},
      {"shard name a number", index([](auto &i) { i["weight_map"][kLayer0Query] = 7; }),
       Kind::malformed, "weight_map"},
      {"absolute shard name",
       index([](auto &i) { i["weight_map"][kLayer0Query] = "/etc/model.safetensors"; }),
       Kind::malformed, "shard '/etc/model.safetensors'"},
      {"shard name with a folder",
       index([](auto &i) { i["weight_map"][kLayer0Query] = "sub/model.safetensors"; }),
       Kind::malformed, "is not a file name in the snapshot folder"},
      {"shard name climbing out",
       index([](auto &i) { i["weight_map"][kLayer0Query] = "..model.safetensors"; }),
       Kind::malformed, "shard '..model.safetensors'"},
      {"shard missing",
       index([](auto &i) { i["weight_map"][kLayer0Query] = "model-2.safetensors"; }),
       Kind::unreadable, "model-2.safetensors"},
      {"index names a tensor its shard lacks",
       index([](auto &i) { i["weight_map"]["model.extra.weight"] = "model.safetensors"; }),
       Kind::mismatch, "tensor 'model.extra.weight' named by the index is missing"},
      // The safetensors file.
      {"truncated shard",
       [](const fs::path &f) { fs::resize_file(f / "model.safetensors", fs::file_size(f / "model.safetensors") - 9); },
       Kind::malformed, "lie outside the"},
      {"shard shorter than its length",
       [](const fs::path &f) { fs::resize_file(f / "model.safetensors", 5); }, Kind::malformed,
       "shorter than its 8-byte header length"},
      {"header length past the file",
       [](const fs::path &f) { setLength(f / "model.safetensors", 1u << 20); }, Kind::malformed,
       "header length 1048576 passes the end of the file"},
      {"header length past 100 MiB",
       [](const fs::path &f) { setLength(f / "model.safetensors", uint64_t{1} << 40); },
       Kind::malformed, "passes the 100 MiB limit"},
      {"header not JSON", [](const fs::path &f) { setLength(f / "model.safetensors", 3); },
       Kind::malformed, "header JSON"},
      {"header an array", header([](auto &h) { h = {1, 2}; }), Kind::malformed,
       "header is not a JSON object"},
      {"unknown element type", header([](auto &h) { h[kLayer0Query]["dtype"] = "F64"; }),
       Kind::unsupported, "element type 'F64' is not supported"},
      {"shape against the byte range", header([](auto &h) { h[kLayer0Query]["shape"] = {16, 15}; }),
       Kind::malformed, "bytes, expected 960 for its shape"},
      {"shape that overflows",
       header([](auto &h) { h[kLayer0Query]["shape"] = {int64_t{1} << 40, int64_t{1} << 40}; }),
       Kind::malformed, "shape does not fit"},
      {"negative dimension", header([](auto &h) { h[kLayer0Query]["shape"] = {-16, -16}; }),
       Kind::malformed, "shape does not fit"},
      {"rank past 8", header([](auto &h) { h[kLayer0Query]["shape"] = std::vector<int>(9, 1); }),
       Kind::malformed, "rank past 8"},
      {"offsets reversed",
       header([](auto &h) {
         // The new pair is built completely before it is assigned, so both old numbers are read
         // before either is replaced.
         auto &o = h[kLayer0Query]["data_offsets"];
         o = {o[1], o[0]};
       }),
       Kind::malformed, "lie outside"},
      {"three offsets", header([](auto &h) { h[kLayer0Query]["data_offsets"].push_back(1); }),
       Kind::malformed, "data_offsets must hold two numbers"},
      {"overlapping tensors",
       header([](auto &h) {
         // Sixteen floats take exactly 64 bytes, so the moved tensor is consistent in itself. What
         // remains to refuse is that another tensor already owns those bytes.
         h["model.norm.weight"]["data_offsets"] = {0, 64};
         h["model.norm.weight"]["shape"] = {16};
       }),
       Kind::malformed, "overlap"},
      {"metadata not an object", header([](auto &h) { h["__metadata__"] = 1; }), Kind::malformed,
       "__metadata__"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's damage from reaching the next.
    modelwriter::ScratchFolder scratch;
    lmwriter::TinyDecoder model = lmwriter::randomDecoder();
    lmwriter::writeSnapshot(model, scratch.path(), {.type = c.type});
    // Shows that the snapshot loads before it is damaged. Otherwise a refusal could come from the
    // writer's output and not from the case's own change.
    ASSERT_NO_THROW(lm::Decoder::load(scratch.path()));
    c.damage(scratch.path());
    // Only DecoderLoadError is caught. Any other exception, such as one from the JSON library,
    // escapes and fails the test, so the loader has to translate such errors itself.
    try {
      lm::Decoder::load(scratch.path());
      ADD_FAILURE() << "loaded";
    } catch (const lm::DecoderLoadError &e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
      // A search for part of the text leaves the rest of the message free to change, while the
      // named file, key or tensor must be in it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A field missing or of the wrong kind is refused in our words, naming the file and the key.
TEST(SnapshotLoadingTests, NamesTheFileAndTheKeyOfAConfigurationFieldItRefuses) {
  // These edits act on JSON values in memory and no snapshot is written. Unlike in the damage
  // table, `message` is the complete text.
  struct Case {
    const char *name;
    std::function<void(nlohmann::json &config, nlohmann::json &generation)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"hidden size missing", [](auto &c, auto &) { c.erase("hidden_size"); },
       "config.json: the key 'hidden_size' is missing"},
      {"model type missing", [](auto &c, auto &) { c.erase("model_type"); },
       "config.json: the key 'model_type' is missing"},
      {"vocabulary size missing", [](auto &c, auto &) { c.erase("vocab_size"); },
       "config.json: the key 'vocab_size' is missing"},
      {"quantisation without bits",
       [](auto &c, auto &) {
         // The error must name the nested object as well as the file, since "bits" is a key of
         // quantization and not of the top level.
         c["quantization"] = {{"group_size", 32}};
       },
       "config.json quantization: the key 'bits' is missing"},
      {"rope scaling without its factor",
       [](auto &c, auto &) {
         c["rope_scaling"] = {{"rope_type", "linear"}};
       },
       "config.json rope_scaling: the key 'factor' is missing"},
      {"hidden size as text", [](auto &c, auto &) { c["hidden_size"] = "16"; },
       "config.json: \"hidden_size\" must be a signed 64-bit integer, not string"},
      {"an end id as text",
       [](auto &, auto &g) {
         // One bad entry after a good one; the "[]" in the message marks an element of the list,
         // not the key's own value.
         g["eos_token_id"] = {1, "2"};
       },
       "generation_config.json: \"eos_token_id[]\" must be a signed 64-bit integer, not "
       "string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lmwriter::TinyDecoder model = lmwriter::randomDecoder();
    c.edit(model.config, model.generationConfig);
    try {
      // The reader gets two JSON values and no paths, so the file names in its messages must come
      // from which argument a field was read from.
      lm::readDecoderConfiguration(model.config, model.generationConfig);
      ADD_FAILURE() << "read";
    } catch (const lm::DecoderLoadError &e) {
      EXPECT_EQ(e.kind, Kind::malformed);
      // The whole text is compared, so any change of wording in the reader has to be repeated in
      // the table.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SnapshotLoadingTests, RefusesWhatIsNotASnapshotFolder) {
  modelwriter::ScratchFolder scratch;
  writeText(scratch.path() / "file", "x");
  // One path is an ordinary file and the other does not exist. Both must end in the loader's own
  // error type and not in a filesystem exception.
  for (const fs::path &path : {scratch.path() / "file", scratch.path() / "none"}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(lm::loadDecoder(path), lm::DecoderLoadError);
  }
  // A folder in place of a shard.
  lmwriter::TinyDecoder model = lmwriter::randomDecoder();
  lmwriter::writeSnapshot(model, scratch.path() / "snapshot");
  // The folder takes over the shard's name, so a test for existence alone would pass. The loader
  // has to ask for a regular file before it reads.
  fs::remove(scratch.path() / "snapshot" / "model.safetensors");
  fs::create_directory(scratch.path() / "snapshot" / "model.safetensors");
  try {
    lm::loadDecoder(scratch.path() / "snapshot");
    ADD_FAILURE() << "loaded";
  } catch (const lm::DecoderLoadError &e) {
    // The same kind as for a missing file: the shard could not be read, as opposed to being read
    // and found malformed.
    EXPECT_EQ(e.kind, Kind::unreadable);
    EXPECT_STREQ(e.what(), "model.safetensors: not a regular file");
  }
}

TEST(SnapshotLoadingTests, ReadsEndIdsOfBothFilesOnce) {
  // `ends` is in order: the ids of config.json first, then those of the generation file that are
  // not yet listed. {2, 7} and {7, 3} therefore give {2, 7, 3}.
  struct Case {
    const char *name;
    nlohmann::json config, generation;
    std::vector<int32_t> ends;
  };
  // nullptr becomes a JSON null, which counts as no end id and is not refused as a wrong type. A
  // single number and a list are both accepted in either file.
  const Case cases[] = {
      {"a number in each", 2, 5, {2, 5}},
      {"lists with a shared id", {2, 7}, {7, 3}, {2, 7, 3}},
      {"generation file only", nullptr, {9}, {9}},
      {"config file only", 4, nullptr, {4}},
      {"neither", nullptr, nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lmwriter::TinyDecoder model = lmwriter::randomDecoder();
    // Both keys are set in each case, replacing whatever the random model brought along, so the
    // result depends on the table alone.
    model.config["eos_token_id"] = c.config;
    model.generationConfig["eos_token_id"] = c.generation;
    EXPECT_EQ(lm::readDecoderConfiguration(model.config, model.generationConfig).endTokenIds,
              c.ends);
  }
}

TEST(SnapshotLoadingTests, ReadsTheFamilySettings) {
  lmwriter::TinyDecoder model = lmwriter::randomDecoder({.modelType = "qwen2"});
  // With both keys gone the reader must work them out: the head dimension is the hidden size over
  // the heads, 16 / 4 = 4, and there are as many key-value heads as attention heads, 4.
  model.config.erase("head_dim");
  model.config.erase("num_key_value_heads");
  // Only the factor is given, so the original context of 8192 expected below is the reader's
  // default.
  model.config["rope_scaling"] = {{"rope_type", "llama3"}, {"factor", 32}};
  const lm::DecoderConfiguration c =
      lm::readDecoderConfiguration(model.config, model.generationConfig);
  EXPECT_EQ(c.headDimension, 4);
  EXPECT_EQ(c.keyValueHeadCount, 4);
  // No bias key is set in this test; for qwen2 the model type implies biases on queries, keys and
  // values but none on the attention output.
  EXPECT_TRUE(c.queryKeyValueBias);
  EXPECT_FALSE(c.outputBias);
  EXPECT_EQ(c.ropeScaling.type, lm::RopeScaling::Type::llama3);
  EXPECT_EQ(c.ropeScaling.factor, 32);
  EXPECT_EQ(c.ropeScaling.originalContext, 8192);
  EXPECT_FALSE(c.quantization.has_value());
  EXPECT_EQ(c.tiedEmbeddings, false);
}

} // namespace
