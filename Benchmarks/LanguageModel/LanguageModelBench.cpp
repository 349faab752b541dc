// The decoder on a generated model of realistic width (hidden 2048, 8 layers, feed-forward 8192,
// 32 heads over 8 key-value heads, vocabulary 32000, tied: about 0.53B parameters, 2.1 GB of F32):
// prefill of a 512-token prompt and decoding, against PyTorch on the same weights, against raw
// cblas_sgemm of the prefill's shapes, and against the read bandwidth bound of decoding.
// VKL_LM_BENCH_LAYERS sets another layer count, VKL_LM_BENCH_STEPS the decoded tokens (16). The
// snapshot is written once into the build's bench-data folder. Rows run at 1, 2, 4 and 8 threads
// on both sides; a row asking for more threads than the CPU affinity (or VKL_BENCH_THREADS)
// allows is skipped. Median and range of three processes: Benchmarks/MLRuntime/three_processes.py.

#include "BenchPrograms/BenchPrograms.hpp"
#include "LanguageModel/Decoder.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

using namespace vkl;
using Clock = std::chrono::steady_clock;

// Thread counts of the rows (CI and many users have two cores).
const std::vector<int64_t> kThreadRows = {1, 2, 4, 8};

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

// The snapshot of `layers` layers in the bench-data folder, written when it is not there yet.
std::filesystem::path snapshotFolder(int64_t layers) {
  const std::filesystem::path folder = std::filesystem::path(bench::dataFolder()) /
                                       ("lm-bench-" + std::to_string(layers) + "-layers");
  if (!std::filesystem::exists(folder)) {
    const std::filesystem::path partial = folder.string() + ".partial";
    std::filesystem::remove_all(partial);
    std::filesystem::create_directories(partial);
    writeSnapshot(partial, layers);
    std::filesystem::rename(partial, folder);
  }
  return folder;
}

// The generated model and one decoder per thread count.
struct BenchModel {
  int64_t layers = environmentNumber("VKL_LM_BENCH_LAYERS", 8);
  int64_t steps = environmentNumber("VKL_LM_BENCH_STEPS", 16);
  std::filesystem::path folder = snapshotFolder(layers);
  std::map<int, std::unique_ptr<lm::Decoder>> decoders;
  std::vector<int32_t> prompt;

  BenchModel() {
    for (int64_t i = 0; i < kPromptTokens; ++i)
      prompt.push_back(static_cast<int32_t>((i * 7919 + 13) % kVocabulary));
  }

  lm::Decoder &decoder(int threads) {
    auto &d = decoders[threads];
    if (!d)
      d = lm::Decoder::load(folder, threads);
    return *d;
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

// The row's thread count on both sides (our pool and BLAS), or 0 when the row is skipped.
int rowThreads(benchmark::State &state) {
  const int allowed = bench::benchThreads();
  const int threads = static_cast<int>(state.range(0));
  if (threads > allowed) {
    state.SkipWithError(("needs " + std::to_string(threads) +
                         " threads; the CPU affinity (or "
                         "VKL_BENCH_THREADS) allows " +
                         std::to_string(allowed))
                            .c_str());
    return 0;
  }
  openblas_set_num_threads(threads);
  return threads;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

using vkl::bench::median;

// A ratio per alternated round pair, reported as its median and range.
void reportRatios(benchmark::State &state, const std::string &name,
                  const std::vector<double> &ratios) {
  state.counters[name] = median(ratios);
  state.counters[name + "_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters[name + "_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// Rounds timed on each side after one warm-up round.
constexpr int kTimedRounds = 3;

struct Round {
  double prefillSeconds = 0, decodeSecondsPerToken = 0;
  std::vector<int32_t> tokens;
};

// One generation: the time to the first token is the prefill, the rest is decoding.
Round ourRound(lm::Decoder &decoder, const std::vector<int32_t> &prompt, int64_t steps) {
  Round round;
  std::vector<Clock::time_point> times;
  const auto start = Clock::now();
  round.tokens = decoder.generate(prompt, static_cast<int>(steps + 1),
                                  [&](int32_t) { times.push_back(Clock::now()); }, {});
  round.prefillSeconds = std::chrono::duration<double>(times.front() - start).count();
  if (times.size() > 1)
    round.decodeSecondsPerToken =
        std::chrono::duration<double>(times.back() - times.front()).count() /
        static_cast<double>(times.size() - 1);
  return round;
}

// The PyTorch peer as a long-lived process with the weights in memory: it answers one
// generation per request, so its rounds are warm and alternate with ours.
class TorchPeer {
public:
  static bool installed() {
    return bench::runQuietly("/usr/bin/python3", {"-c", "import numpy, torch"});
  }

  TorchPeer(const std::filesystem::path &folder, int threads) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {"/usr/bin/python3", VKL_TORCH_PEER, folder.string(),
                                     std::to_string(threads)};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    bench::setPeerThreads(threads);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    requests_ = ::fdopen(in[1], "w");
    replies_ = ::fdopen(out[0], "r");
    std::string line;
    ready_ = pid_ > 0 && requests_ && replies_ && readLine(line) && line == "ready";
  }
  ~TorchPeer() {
    if (requests_)
      std::fclose(requests_);
    if (replies_)
      std::fclose(replies_);
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
  }
  TorchPeer(const TorchPeer &) = delete;
  TorchPeer &operator=(const TorchPeer &) = delete;

  bool ready() const { return ready_; }

  std::optional<Round> round(const std::vector<int32_t> &prompt, int64_t steps) {
    if (!ready_)
      return std::nullopt;
    std::string request = std::to_string(steps);
    for (int32_t id : prompt)
      request += " " + std::to_string(id);
    request += "\n";
    std::string reply;
    if (std::fputs(request.c_str(), requests_) < 0 || std::fflush(requests_) != 0 ||
        !readLine(reply))
      return std::nullopt;
    std::istringstream in(reply);
    Round r;
    if (!(in >> r.prefillSeconds >> r.decodeSecondsPerToken))
      return std::nullopt;
    for (int32_t t; in >> t;)
      r.tokens.push_back(t);
    return r;
  }

private:
  bool readLine(std::string &line) {
    line.clear();
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, replies_)) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        return true;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  FILE *requests_ = nullptr;
  FILE *replies_ = nullptr;
  bool ready_ = false;
};

// Prefill and decode tokens/s against PyTorch, in alternating warm rounds.
void BM_AgainstTorch(benchmark::State &state) {
  const int threads = rowThreads(state);
  if (threads == 0)
    return;
  if (!TorchPeer::installed()) {
    state.SkipWithError("python3-torch (or python3-numpy) is not installed (Tools/setup-bench "
                        "installs it): no PyTorch peer");
    return;
  }
  BenchModel &m = model();
  lm::Decoder &decoder = m.decoder(threads);
  TorchPeer peer(m.folder, threads);
  if (!peer.ready()) {
    state.SkipWithError("the PyTorch peer did not start");
    return;
  }
  std::vector<double> prefillRatios, decodeRatios;
  double prefillBest = 1e30, decodeBest = 1e30, peerPrefillBest = 1e30, peerDecodeBest = 1e30;
  size_t same = 0;
  for (auto _ : state)
    for (int round = 0; round <= kTimedRounds; ++round) {
      const Round ours = ourRound(decoder, m.prompt, m.steps);
      const auto theirs = peer.round(m.prompt, m.steps);
      if (!theirs) {
        state.SkipWithError("the PyTorch peer stopped answering");
        return;
      }
      if (round == 0) {
        same = 0;
        while (same < std::min(ours.tokens.size(), theirs->tokens.size()) &&
               ours.tokens[same] == theirs->tokens[same])
          ++same;
        continue;
      }
      prefillRatios.push_back(theirs->prefillSeconds / ours.prefillSeconds);
      decodeRatios.push_back(theirs->decodeSecondsPerToken / ours.decodeSecondsPerToken);
      prefillBest = std::min(prefillBest, ours.prefillSeconds);
      decodeBest = std::min(decodeBest, ours.decodeSecondsPerToken);
      peerPrefillBest = std::min(peerPrefillBest, theirs->prefillSeconds);
      peerDecodeBest = std::min(peerDecodeBest, theirs->decodeSecondsPerToken);
    }
  state.counters["layers"] = static_cast<double>(m.layers);
  state.counters["prefill_tok_s"] = kPromptTokens / prefillBest;
  state.counters["decode_tok_s"] = 1 / decodeBest;
  state.counters["torch_prefill_tok_s"] = kPromptTokens / peerPrefillBest;
  state.counters["torch_decode_tok_s"] = 1 / peerDecodeBest;
  reportRatios(state, "prefill_ratio", prefillRatios);
  reportRatios(state, "decode_ratio", decodeRatios);
  state.counters["same_first_tokens"] = static_cast<double>(same);
}
BENCHMARK(BM_AgainstTorch)->ArgsProduct({kThreadRows})->Iterations(1)->Unit(benchmark::kSecond);

// Prefill GFLOP/s against raw cblas_sgemm over the projections' shapes, in alternating rounds.
void BM_PrefillAgainstSgemm(benchmark::State &state) {
  const int threads = rowThreads(state);
  if (threads == 0)
    return;
  BenchModel &m = model();
  lm::Decoder &decoder = m.decoder(threads);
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
  std::vector<double> ratios;
  for (auto _ : state)
    for (int round = 0; round <= kTimedRounds; ++round) {
      const auto start = Clock::now();
      raw();
      const double rawSeconds = seconds(start);
      const double oursSeconds = ourRound(decoder, m.prompt, 0).prefillSeconds;
      if (round == 0)
        continue;
      rawBest = std::min(rawBest, rawSeconds);
      oursBest = std::min(oursBest, oursSeconds);
      ratios.push_back(rawSeconds / oursSeconds);
    }
  state.counters["GFLOPs"] = flops / oursBest / 1e9;
  state.counters["sgemm_GFLOPs"] = flops / rawBest / 1e9;
  reportRatios(state, "ratio_to_sgemm", ratios);
}
BENCHMARK(BM_PrefillAgainstSgemm)
    ->ArgsProduct({kThreadRows})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The sum of `n` floats in eight lanes and four accumulators, as the decoder's dot product
// reads its weights.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float sumOf(const float *values, size_t n) {
  using Lanes = float __attribute__((vector_size(32)));
  Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Lanes a0, a1, a2, a3;
    std::memcpy(&a0, values + i, sizeof a0);
    std::memcpy(&a1, values + i + 8, sizeof a1);
    std::memcpy(&a2, values + i + 16, sizeof a2);
    std::memcpy(&a3, values + i + 24, sizeof a3);
    s0 += a0;
    s1 += a1;
    s2 += a2;
    s3 += a3;
  }
  const Lanes s = (s0 + s1) + (s2 + s3);
  float total = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
  for (; i < n; ++i)
    total += values[i];
  return total;
}

// A buffer of the weight bytes one token reads (far larger than the caches), summed by `threads`
// threads each over its slice: the read a path that only reads its weights cannot beat. The
// buffer is anonymous, aligned and in huge pages where the kernel gives them, so it reads at
// least as fast as the mapped weights.
class ReadBandwidth {
public:
  explicit ReadBandwidth(size_t bytes) : values_(bytes / sizeof(float)) {
    mapped_ = (values_ * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
    void *map =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      throw std::bad_alloc();
    map_ = static_cast<char *>(map);
    const auto first = (reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) / kHugePage * kHugePage;
    data_ = reinterpret_cast<float *>(first);
    ::madvise(data_, mapped_ - kHugePage, MADV_HUGEPAGE);
    std::fill(data_, data_ + values_, 1.0f);
  }
  ~ReadBandwidth() { ::munmap(map_, mapped_); }
  ReadBandwidth(const ReadBandwidth &) = delete;
  ReadBandwidth &operator=(const ReadBandwidth &) = delete;

  size_t bytes() const { return values_ * sizeof(float); }

  // Seconds `threads` threads take to read the whole buffer once.
  double passSeconds(int threads) {
    std::vector<float> sums(static_cast<size_t>(threads));
    const size_t slice = values_ / static_cast<size_t>(threads);
    const auto read = [&](int t) {
      const size_t begin = slice * static_cast<size_t>(t);
      sums[static_cast<size_t>(t)] =
          sumOf(data_ + begin, t + 1 == threads ? values_ - begin : slice);
    };
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
      workers.emplace_back(read, t);
    read(0);
    for (auto &worker : workers)
      worker.join();
    const double elapsed = seconds(start);
    for (float s : sums)
      benchmark::DoNotOptimize(s);
    return elapsed;
  }

private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  size_t values_ = 0, mapped_ = 0;
  char *map_ = nullptr;
  float *data_ = nullptr;
};

// Decode against weight bytes per token over the read bandwidth of the same thread count. The
// two alternate token by token: after each token, one read of the same bytes, so each pair of a
// token and a read shares the machine's load of the same moment. Ratio per round: the paired
// reads' seconds over the paired tokens' seconds; the rates reported are medians over the tokens
// of the timed rounds.
void BM_DecodeAgainstBandwidth(benchmark::State &state) {
  const int threads = rowThreads(state);
  if (threads == 0)
    return;
  BenchModel &m = model();
  lm::Decoder &decoder = m.decoder(threads);
  ReadBandwidth bandwidth(static_cast<size_t>(m.weightBytesPerToken()));
  const double bytes = static_cast<double>(bandwidth.bytes());
  std::vector<double> ratios, reads, tokens;
  for (auto _ : state)
    for (int round = 0; round <= kTimedRounds; ++round) {
      std::optional<Clock::time_point> readEnd;
      double readSeconds = 0, pairedReadSeconds = 0, pairedTokenSeconds = 0;
      decoder.generate(m.prompt, static_cast<int>(m.steps + 1),
                       [&](int32_t) {
                         const auto now = Clock::now();
                         if (readEnd) {
                           const double tokenSeconds =
                               std::chrono::duration<double>(now - *readEnd).count();
                           pairedReadSeconds += readSeconds;
                           pairedTokenSeconds += tokenSeconds;
                           if (round > 0) {
                             reads.push_back(bytes / readSeconds);
                             tokens.push_back(1 / tokenSeconds);
                           }
                         }
                         readSeconds = bandwidth.passSeconds(threads);
                         readEnd = Clock::now();
                       },
                       {});
      if (round > 0 && pairedTokenSeconds > 0)
        ratios.push_back(m.weightBytesPerToken() / bytes * pairedReadSeconds / pairedTokenSeconds);
    }
  if (ratios.empty()) {
    state.SkipWithError("the model ended every reply before a second token");
    return;
  }
  state.counters["read_GB_s"] = median(reads) / 1e9;
  state.counters["weight_GB_per_token"] = m.weightBytesPerToken() / 1e9;
  state.counters["bound_tok_s"] = median(reads) / m.weightBytesPerToken();
  state.counters["decode_tok_s"] = median(tokens);
  reportRatios(state, "ratio_to_bound", ratios);
}
BENCHMARK(BM_DecodeAgainstBandwidth)
    ->ArgsProduct({kThreadRows})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
  // BLAS and OpenMP, ours and the peer's, start at the affinity's count; each row then sets its
  // own on both sides.
  bench::setPeerThreads(bench::benchThreads());
  // A peer that dies mid-request shows as a skipped row, not as this process killed.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
