// Tokenising about 10 MB of mixed-language text with our piece tokenizer, and with
// libsentencepiece running a unigram model of the same pieces and scores.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Blotti/Tokenizer.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef VKL_HAVE_SENTENCEPIECE
#include <sentencepiece_processor.h>
#endif

namespace {

constexpr std::size_t kTextBytes = 10 * 1000 * 1000;
const std::string kMark = "\xE2\x96\x81";

const std::vector<std::string> &words() {
  static const std::vector<std::string> list = {
      // English, German, French, Spanish
      "the", "name", "address", "street", "meeting", "tomorrow", "please", "account", "number",
      "Strasse", "Rechnung", "Grüße", "Kündigung", "über", "adresse", "réunion", "demain",
      "téléphone", "numéro", "cuenta", "dirección", "mañana", "teléfono", "señor",
      // Russian, Greek, Arabic, Hindi
      "адрес", "телефон", "встреча", "завтра", "διεύθυνση", "τηλέφωνο", "αύριο", "عنوان", "هاتف",
      "غدا", "पता", "फ़ोन", "कल",
      // Chinese, Japanese, Korean (no spaces between them in real text, so longer runs)
      "我的地址是", "电话号码", "明日の会議", "住所", "전화번호", "주소",
      // names and numbers
      "John", "Smith", "Müller", "García", "Иванов", "4111", "2026", "+49", "12:30"};
  return list;
}

std::vector<std::string> mixedLines() {
  std::mt19937 rng(42);
  const auto &w = words();
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < kTextBytes) {
    std::string line;
    while (line.size() < 120) {
      if (!line.empty()) {
        line += (rng() % 13 == 0) ? ", " : " ";
      }
      line += w[rng() % w.size()];
    }
    line += ".";
    total += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Pieces: every word with and without the mark, their scalar substrings of up to 4 scalars and
// every single scalar, scored so that longer pieces are a little likelier.
vkl::testsupport::VocabFile benchVocabulary() {
  vkl::testsupport::VocabFile file;
  file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {kMark, -3}};
  std::set<std::string> seen = {"<unk>", "<s>", "</s>", kMark};
  std::mt19937 rng(7);
  auto add = [&](const std::string &piece, int scalars) {
    if (seen.insert(piece).second) {
      float score =
          -12.0f + 1.5f * static_cast<float>(scalars) - static_cast<float>(rng() % 100) / 100.0f;
      file.pieces.push_back({piece, std::min(score, -1.0f)});
    }
  };
  for (const auto &word : words()) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) {
        starts.push_back(i);
      }
    }
    starts.push_back(word.size());
    const int n = static_cast<int>(starts.size()) - 1;
    add(kMark + word, n + 2);
    add(word, n + 1);
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b <= std::min(n, a + 4); ++b) {
        add(word.substr(starts[a], starts[b] - starts[a]), b - a);
      }
    }
  }
  for (const char *punct : {",", "."}) {
    add(punct, 1);
  }
  return file;
}

const std::vector<std::string> &lines() {
  static const std::vector<std::string> all = mixedLines();
  return all;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto &l : lines()) {
    n += static_cast<std::int64_t>(l.size());
  }
  return n;
}

// The mixed text cut into calls of about `callBytes` bytes each (at spaces), about 10 MB in all.
std::vector<std::string> callsOf(std::size_t callBytes) {
  std::vector<std::string> calls;
  std::string call;
  for (const auto &line : lines()) {
    if (!call.empty()) {
      call += ' ';
    }
    call += line;
    if (call.size() >= callBytes) {
      calls.push_back(std::move(call));
      call.clear();
    }
  }
  if (!call.empty()) {
    calls.push_back(std::move(call));
  }
  return calls;
}

std::int64_t bytesOf(const std::vector<std::string> &calls) {
  std::int64_t n = 0;
  for (const auto &c : calls) {
    n += static_cast<std::int64_t>(c.size());
  }
  return n;
}

void BM_TokenizeMixedText(benchmark::State &state) {
  auto tokenizer = vkl::Tokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
  if (!tokenizer) {
    state.SkipWithError("vocabulary did not load");
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto &line : lines()) {
      auto t = tokenizer->tokenize(line);
      tokens += t.size();
      benchmark::DoNotOptimize(t.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["tokens_per_pass"] =
      static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TokenizeMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Both sides once more, timed against each other in one run: ratio = peer time / our time, so a
// ratio of 1 or more means our tokenizer is at least as fast.
void BM_ThroughputRatioToSentencePiece(benchmark::State &state);

#ifdef VKL_HAVE_SENTENCEPIECE

// The protocol-buffer wire form of a unigram model, written by hand so the benchmark needs
// nothing but the runtime library: pieces (1), trainer spec (2) with model_type UNIGRAM, and a
// normalizer spec (3) with an identity character map that adds the leading mark, drops extra
// spaces and writes spaces as the mark, as our preparation does.
void varint(std::string &out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void field(std::string &out, int number, const std::string &bytes) {
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}
void fieldVarint(std::string &out, int number, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(number) << 3);
  varint(out, v);
}
std::string unigramModel(const vkl::testsupport::VocabFile &file) {
  std::string model;
  for (std::size_t i = 0; i < file.pieces.size(); ++i) {
    std::string piece;
    field(piece, 1, file.pieces[i].text);
    varint(piece, 2 << 3 | 5);
    char bits[4];
    std::memcpy(bits, &file.pieces[i].score, 4);
    piece.append(bits, 4);
    fieldVarint(piece, 3, i == 0 ? 2 : (i < 3 ? 3 : 1)); // UNKNOWN, CONTROL, NORMAL
    field(model, 1, piece);
  }
  std::string trainer;
  fieldVarint(trainer, 3, 1); // model_type = UNIGRAM
  fieldVarint(trainer, 4, file.pieces.size());
  field(model, 2, trainer);
  std::string normalizer;
  field(normalizer, 1, "identity");
  fieldVarint(normalizer, 3, 1);
  fieldVarint(normalizer, 4, 1);
  fieldVarint(normalizer, 5, 1);
  field(model, 3, normalizer);
  return model;
}

void BM_SentencePieceMixedText(benchmark::State &state) {
  sentencepiece::SentencePieceProcessor sp;
  auto status = sp.LoadFromSerializedProto(unigramModel(benchVocabulary()));
  if (!status.ok()) {
    state.SkipWithError(("sentencepiece refused the model: " + status.ToString()).c_str());
    return;
  }
  std::size_t tokens = 0;
  std::vector<int> ids;
  for (auto _ : state) {
    for (const auto &line : lines()) {
      ids.clear();
      sp.Encode(line, &ids).IgnoreError();
      tokens += ids.size();
      benchmark::DoNotOptimize(ids.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["tokens_per_pass"] =
      static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SentencePieceMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ThroughputRatioToSentencePiece(benchmark::State &state) {
  auto tokenizer = vkl::Tokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
  sentencepiece::SentencePieceProcessor sp;
  if (!tokenizer || !sp.LoadFromSerializedProto(unigramModel(benchVocabulary())).ok()) {
    state.SkipWithError("a side did not load");
    return;
  }
  vkl::bench::RoundPairs pairs;
  std::vector<int> ids;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto &line : lines()) {
      benchmark::DoNotOptimize(tokenizer->tokenize(line).size());
    }
    auto t1 = std::chrono::steady_clock::now();
    for (const auto &line : lines()) {
      ids.clear();
      sp.Encode(line, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids.data());
    }
    auto t2 = std::chrono::steady_clock::now();
    pairs.add(std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  }
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::peerOverOurs);
}
BENCHMARK(BM_ThroughputRatioToSentencePiece)->Unit(benchmark::kMillisecond)->Iterations(3);

#else

void BM_ThroughputRatioToSentencePiece(benchmark::State &state) {
  for (auto _ : state) {
  }
  state.SkipWithError("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
}
BENCHMARK(BM_ThroughputRatioToSentencePiece);

void BM_SentencePieceMixedText(benchmark::State &state) {
  for (auto _ : state) {
  }
  state.SkipWithError("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
}
BENCHMARK(BM_SentencePieceMixedText);

#endif

// Page faults of this thread so far: memory the allocator took from the system anew.
double threadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Throughput by call size, 1 KB to 1 MB per call over the same 10 MB, with libsentencepiece on
// the same calls beside it when it is installed. Both sides run on the benchmark's one thread
// (neither starts threads of its own); besides the elapsed time, the thread's CPU time is given,
// which the other work on a shared machine disturbs less.
void BM_TokenizeByCallSize(benchmark::State &state) {
  auto tokenizer = vkl::Tokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
  if (!tokenizer) {
    state.SkipWithError("vocabulary did not load");
    return;
  }
  const std::vector<std::string> calls = callsOf(static_cast<std::size_t>(state.range(0)));
  const std::int64_t bytes = bytesOf(calls);
#ifdef VKL_HAVE_SENTENCEPIECE
  sentencepiece::SentencePieceProcessor sp;
  const bool havePeer = sp.LoadFromSerializedProto(unigramModel(benchVocabulary())).ok();
  std::vector<int> ids;
#else
  const bool havePeer = false;
#endif
  double ours = 0, peer = 0, oursCPU = 0, peerCPU = 0, oursFaults = 0, peerFaults = 0;
  for (auto _ : state) {
    const double f0 = threadPageFaults();
    const double c0 = threadSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto &call : calls) {
      benchmark::DoNotOptimize(tokenizer->tokenize(call).size());
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = threadSeconds();
    const double f1 = threadPageFaults();
#ifdef VKL_HAVE_SENTENCEPIECE
    if (havePeer) {
      for (const auto &call : calls) {
        ids.clear();
        sp.Encode(call, &ids).IgnoreError();
        benchmark::DoNotOptimize(ids.data());
      }
    }
#endif
    const auto t2 = std::chrono::steady_clock::now();
    const double c2 = threadSeconds();
    const double f2 = threadPageFaults();
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    oursCPU += c1 - c0;
    peerCPU += c2 - c1;
    oursFaults += f1 - f0;
    peerFaults += f2 - f1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double megabytes =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["vkl_MB_per_s"] = megabytes / ours;
  state.counters["vkl_cpu_MB_per_s"] = megabytes / oursCPU;
  state.counters["vkl_faults_per_MB"] = oursFaults / megabytes;
  if (havePeer) {
    state.counters["sentencepiece_MB_per_s"] = megabytes / peer;
    state.counters["sentencepiece_cpu_MB_per_s"] = megabytes / peerCPU;
    state.counters["sentencepiece_faults_per_MB"] = peerFaults / megabytes;
  } else {
    state.SetLabel("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
  }
}
BENCHMARK(BM_TokenizeByCallSize)
    ->ArgName("callBytes")
    ->Arg(1000)
    ->Arg(10 * 1000)
    ->Arg(100 * 1000)
    ->Arg(1000 * 1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Threads(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
