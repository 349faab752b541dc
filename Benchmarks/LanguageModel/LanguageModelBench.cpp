// The decoder on a generated model of realistic size (hidden 2048, 16 layers, feed-forward 8192,
// 32 heads over 8 key-value heads, vocabulary 32000, tied: about 1.04B parameters, 4.2 GB of F32):
// prefill of a 512-token prompt and decoding, against PyTorch on the same weights, against raw
// cblas_sgemm of the prefill's shapes, and against the memory bandwidth bound of decoding.
// VKL_LM_BENCH_LAYERS sets a smaller layer count, VKL_LM_BENCH_STEPS the decoded tokens (16).

#include "LanguageModel/Decoder.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace vkl;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHidden = 2048, kInner = 8192, kHeads = 32, kKVHeads = 8, kHeadDim = 64,
                  kVocabulary = 32000, kPromptTokens = 512;

int64_t environmentNumber(const char *name, int64_t fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoll(value) : fallback;
}

struct Shape {
  std::string name;
  int64_t rows, cols;
};

std::vector<Shape> tensorShapes(int64_t layers) {
  std::vector<Shape> shapes = {{"model.embed_tokens.weight", kVocabulary, kHidden}};
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    shapes.push_back({p + "input_layernorm.weight", 1, kHidden});
    shapes.push_back({p + "self_attn.q_proj.weight", kHeads * kHeadDim, kHidden});
    shapes.push_back({p + "self_attn.k_proj.weight", kKVHeads * kHeadDim, kHidden});
    shapes.push_back({p + "self_attn.v_proj.weight", kKVHeads * kHeadDim, kHidden});
    shapes.push_back({p + "self_attn.o_proj.weight", kHidden, kHeads * kHeadDim});
    shapes.push_back({p + "post_attention_layernorm.weight", 1, kHidden});
    shapes.push_back({p + "mlp.gate_proj.weight", kInner, kHidden});
    shapes.push_back({p + "mlp.up_proj.weight", kInner, kHidden});
    shapes.push_back({p + "mlp.down_proj.weight", kHidden, kInner});
  }
  shapes.push_back({"model.norm.weight", 1, kHidden});
  return shapes;
}

// Streams the snapshot to disk one tensor at a time (the weights never sit in memory whole).
void writeSnapshot(const std::filesystem::path &folder, int64_t layers) {
  const std::vector<Shape> shapes = tensorShapes(layers);
  nlohmann::json header = nlohmann::json::object(), map = nlohmann::json::object();
  uint64_t offset = 0;
  for (const Shape &s : shapes) {
    const uint64_t bytes = static_cast<uint64_t>(s.rows * s.cols) * 4;
    header[s.name] = {{"dtype", "F32"},
                      {"shape", s.rows == 1 ? std::vector<int64_t>{s.cols}
                                            : std::vector<int64_t>{s.rows, s.cols}},
                      {"data_offsets", {offset, offset + bytes}}};
    map[s.name] = "model.safetensors";
    offset += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(folder / "model.safetensors", std::ios::binary);
  const uint64_t length = text.size();
  out.write(reinterpret_cast<const char *>(&length), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  uint32_t state = 2463534242u;
  std::vector<float> values;
  for (const Shape &s : shapes) {
    values.resize(static_cast<size_t>(s.rows * s.cols));
    const bool norm = s.rows == 1;
    const float spread = s.name.find("embed") != std::string::npos
                             ? 0.5f
                             : 1.7f / std::sqrt(static_cast<float>(s.cols));
    for (float &v : values) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const float unit = static_cast<float>(state) / 4294967296.0f * 2 - 1;
      v = norm ? 1.0f + 0.1f * unit : spread * unit;
    }
    out.write(reinterpret_cast<const char *>(values.data()),
              static_cast<std::streamsize>(values.size() * 4));
  }
  std::ofstream(folder / "model.safetensors.index.json")
      << nlohmann::json{{"metadata", {{"total_size", offset}}}, {"weight_map", map}}.dump();
  std::ofstream(folder / "config.json")
      << nlohmann::json{{"model_type", "llama"},         {"hidden_size", kHidden},
                        {"intermediate_size", kInner},   {"num_hidden_layers", layers},
                        {"num_attention_heads", kHeads}, {"num_key_value_heads", kKVHeads},
                        {"head_dim", kHeadDim},          {"vocab_size", kVocabulary},
                        {"rms_norm_eps", 1e-5},          {"rope_theta", 500000.0},
                        {"tie_word_embeddings", true},   {"max_position_embeddings", 2048}}
             .dump();
  std::ofstream(folder / "generation_config.json") << R"({"do_sample": false})";
}

// The generated model, written once per run and removed at exit.
struct BenchModel {
  modelwriter::ScratchFolder scratch;
  int64_t layers = environmentNumber("VKL_LM_BENCH_LAYERS", 16);
  int64_t steps = environmentNumber("VKL_LM_BENCH_STEPS", 16);
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::unique_ptr<lm::Decoder> decoder;
  std::vector<int32_t> prompt;

  BenchModel() {
    writeSnapshot(scratch.path(), layers);
    decoder = lm::Decoder::load(scratch.path(), threads);
    for (int64_t i = 0; i < kPromptTokens; ++i)
      prompt.push_back(static_cast<int32_t>((i * 7919 + 13) % kVocabulary));
  }

  // Bytes of weights one decoded token reads: every matrix of the layers and the head.
  double weightBytesPerToken() const {
    double bytes = 0;
    for (const Shape &s : tensorShapes(layers))
      if (s.rows > 1)
        bytes += static_cast<double>(s.rows * s.cols) * 4;
    return bytes;
  }
};

BenchModel &model() {
  static BenchModel instance;
  return instance;
}

struct Round {
  double prefillSeconds = 1e30, decodeSecondsPerToken = 1e30;
  std::vector<int32_t> tokens;
};

// One generation: the time to the first token is the prefill, the rest is decoding.
Round ourRound(BenchModel &m, int64_t steps) {
  Round round;
  std::vector<Clock::time_point> times;
  const auto start = Clock::now();
  round.tokens = m.decoder->generate(m.prompt, static_cast<int>(steps + 1),
                                     [&](int32_t) { times.push_back(Clock::now()); }, {});
  round.prefillSeconds = std::chrono::duration<double>(times.front() - start).count();
  if (times.size() > 1)
    round.decodeSecondsPerToken =
        std::chrono::duration<double>(times.back() - times.front()).count() /
        static_cast<double>(times.size() - 1);
  return round;
}

std::optional<Round> torchRound(BenchModel &m) {
  const char *python = "/usr/bin/python3";
  if (!std::filesystem::exists(python))
    return std::nullopt;
  std::ostringstream command;
  command << python << " " << VKL_TORCH_PEER << " " << m.scratch.path().string() << " " << m.threads
          << " 1 " << m.steps;
  for (int32_t id : m.prompt)
    command << " " << id;
  command << " 2>/dev/null";
  std::FILE *pipe = ::popen(command.str().c_str(), "r");
  if (!pipe)
    return std::nullopt;
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  ::pclose(pipe);
  std::istringstream in(output);
  Round round;
  if (!(in >> round.prefillSeconds >> round.decodeSecondsPerToken))
    return std::nullopt;
  for (int32_t t; in >> t;)
    round.tokens.push_back(t);
  return round;
}

void keepBest(Round &best, const Round &round) {
  best.prefillSeconds = std::min(best.prefillSeconds, round.prefillSeconds);
  best.decodeSecondsPerToken = std::min(best.decodeSecondsPerToken, round.decodeSecondsPerToken);
  best.tokens = round.tokens;
}

// Prefill and decode tokens/s against PyTorch, in alternating rounds.
void BM_AgainstTorch(benchmark::State &state) {
  BenchModel &m = model();
  Round ours, theirs;
  bool peer = true;
  for (auto _ : state)
    for (int round = 0; round < 3 && peer; ++round) {
      keepBest(ours, ourRound(m, m.steps));
      const auto t = torchRound(m);
      peer = t.has_value();
      if (peer)
        keepBest(theirs, *t);
    }
  state.counters["layers"] = static_cast<double>(m.layers);
  state.counters["prefill_tok_s"] = kPromptTokens / ours.prefillSeconds;
  state.counters["decode_tok_s"] = 1 / ours.decodeSecondsPerToken;
  if (!peer) {
    state.SkipWithError("python3-torch (or python3-numpy) is not installed: no PyTorch peer");
    return;
  }
  state.counters["torch_prefill_tok_s"] = kPromptTokens / theirs.prefillSeconds;
  state.counters["torch_decode_tok_s"] = 1 / theirs.decodeSecondsPerToken;
  state.counters["prefill_ratio"] = theirs.prefillSeconds / ours.prefillSeconds;
  state.counters["decode_ratio"] = theirs.decodeSecondsPerToken / ours.decodeSecondsPerToken;
  size_t same = 0;
  while (same < std::min(ours.tokens.size(), theirs.tokens.size()) &&
         ours.tokens[same] == theirs.tokens[same])
    ++same;
  state.counters["same_first_tokens"] = static_cast<double>(same);
}
BENCHMARK(BM_AgainstTorch)->Iterations(1)->Unit(benchmark::kSecond);

// Prefill GFLOP/s against raw cblas_sgemm over the projections' shapes, in alternating rounds.
void BM_PrefillAgainstSgemm(benchmark::State &state) {
  BenchModel &m = model();
  const std::array<std::array<int64_t, 2>, 5> perLayer = {{{kHeads * kHeadDim, kHidden},
                                                           {kKVHeads * kHeadDim, kHidden},
                                                           {kHidden, kHeads * kHeadDim},
                                                           {kInner, kHidden},
                                                           {kHidden, kInner}}};
  const std::array<int, 5> count = {1, 2, 1, 2, 1};
  std::vector<std::vector<float>> weights;
  std::vector<float> x(static_cast<size_t>(kPromptTokens * kInner), 0.01f),
      y(static_cast<size_t>(kPromptTokens * kInner));
  double flops = 0;
  for (size_t s = 0; s < perLayer.size(); ++s) {
    weights.emplace_back(static_cast<size_t>(perLayer[s][0] * perLayer[s][1]), 0.001f);
    flops += 2.0 * kPromptTokens * static_cast<double>(perLayer[s][0] * perLayer[s][1]) * count[s] *
             static_cast<double>(m.layers);
  }
  const auto raw = [&] {
    for (int64_t l = 0; l < m.layers; ++l)
      for (size_t s = 0; s < perLayer.size(); ++s)
        for (int c = 0; c < count[s]; ++c) {
          const int n = static_cast<int>(perLayer[s][0]), k = static_cast<int>(perLayer[s][1]);
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kPromptTokens, n, k, 1.0f, x.data(),
                      k, weights[s].data(), k, 0.0f, y.data(), n);
        }
  };
  double rawBest = 1e30, oursBest = 1e30;
  for (auto _ : state)
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      raw();
      rawBest = std::min(rawBest, std::chrono::duration<double>(Clock::now() - start).count());
      oursBest = std::min(oursBest, ourRound(m, 0).prefillSeconds);
    }
  state.counters["GFLOPs"] = flops / oursBest / 1e9;
  state.counters["sgemm_GFLOPs"] = flops / rawBest / 1e9;
  state.counters["ratio_to_sgemm"] = rawBest / oursBest;
}
BENCHMARK(BM_PrefillAgainstSgemm)->Iterations(1)->Unit(benchmark::kSecond);

// Decode tokens/s against weight bytes per token over memcpy bandwidth (the decoder's thread
// count copying slices of 1 GiB; bytes copied per second).
void BM_DecodeAgainstBandwidth(benchmark::State &state) {
  BenchModel &m = model();
  const size_t bytes = size_t{1} << 30;
  std::vector<char> from(bytes, 1), to(bytes, 0);
  const auto copy = [&] {
    std::vector<std::thread> threads;
    const size_t slice = bytes / static_cast<size_t>(m.threads);
    for (int t = 0; t < m.threads; ++t)
      threads.emplace_back([&, t] {
        std::memcpy(to.data() + slice * static_cast<size_t>(t),
                    from.data() + slice * static_cast<size_t>(t), slice);
      });
    for (auto &thread : threads)
      thread.join();
  };
  copy();
  double copyBest = 1e30, decodeBest = 1e30;
  for (auto _ : state)
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      copy();
      copyBest = std::min(copyBest, std::chrono::duration<double>(Clock::now() - start).count());
      decodeBest = std::min(decodeBest, ourRound(m, m.steps).decodeSecondsPerToken);
    }
  const double bandwidth = static_cast<double>(bytes) / copyBest;
  const double bound = bandwidth / m.weightBytesPerToken();
  state.counters["memcpy_GB_s"] = bandwidth / 1e9;
  state.counters["weight_GB_per_token"] = m.weightBytesPerToken() / 1e9;
  state.counters["bound_tok_s"] = bound;
  state.counters["decode_tok_s"] = 1 / decodeBest;
  state.counters["ratio_to_bound"] = 1 / decodeBest / bound;
}
BENCHMARK(BM_DecodeAgainstBandwidth)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
