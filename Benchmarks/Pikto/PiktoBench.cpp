// About 10 MB of short mixed-language texts: the hashed n-gram features per second, and the
// sub-word tokenizer against libsentencepiece running a unigram model of the same pieces and
// scores.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Pikto/NGram.hpp"
#include "Pikto/SemTokenizer.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef VKL_HAVE_SENTENCEPIECE
#include <sentencepiece_processor.h>
#endif

namespace {

constexpr std::size_t kTextBytes = 10 * 1000 * 1000;
constexpr std::size_t kTextLength = 40; // bytes of one short text, roughly
const std::string kMark = "\xE2\x96\x81";

// The emoji model's geometry.
constexpr std::uint32_t kBuckets = 1u << 18;
constexpr int kHashes = 2;
constexpr std::uint32_t kImportance = 1u << 12;
constexpr int kMaxFeatures = 128;

const std::vector<std::string> &words() {
  static const std::vector<std::string> list = {
      // English, German, French, Spanish (lower case: the tokenizer lowers the text first)
      "love", "pizza", "party", "tonight", "birthday", "thanks", "great", "coffee", "morning",
      "geburtstag", "danke", "grüße", "schön", "merci", "fête", "café", "génial", "gracias",
      "fiesta", "mañana", "corazón",
      // Russian, Greek, Arabic, Hindi, Thai
      "спасибо", "праздник", "любовь", "ευχαριστώ", "αγάπη", "شكرا", "حب", "धन्यवाद", "प्यार", "नमस्ते",
      "ขอบคุณ", "สวัสดี",
      // Chinese, Japanese, Korean
      "生日快乐", "谢谢", "ありがとう", "誕生日", "사랑해", "감사합니다",
      // numbers and emoji
      "2026", "100", "\xF0\x9F\x8E\x89", "\xE2\x9D\xA4\xEF\xB8\x8F"};
  return list;
}

const std::vector<std::string> &texts() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(42);
    const auto &w = words();
    std::vector<std::string> lines;
    std::size_t total = 0;
    while (total < kTextBytes) {
      std::string line;
      while (line.size() < kTextLength) {
        if (!line.empty())
          line += (rng() % 11 == 0) ? "! " : " ";
        line += w[rng() % w.size()];
      }
      total += line.size();
      lines.push_back(std::move(line));
    }
    return lines;
  }();
  return all;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto &t : texts())
    n += static_cast<std::int64_t>(t.size());
  return n;
}

// Pieces: every word with and without the mark, its substrings of up to 4 scalars and every
// single scalar, scored so that longer pieces are a little likelier.
vkl::testsupport::VocabFile benchVocabulary() {
  vkl::testsupport::VocabFile file;
  file.layout = vkl::testsupport::VocabLayout::pktk;
  file.pieces = {{"<unk>", -20}, {kMark, -3}};
  std::set<std::string> seen = {"<unk>", kMark};
  std::mt19937 rng(7);
  auto add = [&](const std::string &piece, int scalars) {
    if (seen.insert(piece).second) {
      const float score =
          -12.0f + 1.5f * static_cast<float>(scalars) - static_cast<float>(rng() % 100) / 100.0f;
      file.pieces.push_back({piece, std::min(score, -1.0f)});
    }
  };
  for (const auto &word : words()) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80)
        starts.push_back(i);
    starts.push_back(word.size());
    const int n = static_cast<int>(starts.size()) - 1;
    add(kMark + word, n + 1);
    add(word, n);
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b <= std::min(n, a + 4); ++b)
        add(word.substr(starts[a], starts[b] - starts[a]), b - a);
  }
  add("!", 1);
  return file;
}

// The rows as the model fills its inputs: zeroed arrays of kMaxFeatures rows per text.
void BM_FeaturesMixedText(benchmark::State &state) {
  std::vector<std::int32_t> buckets(kMaxFeatures * kHashes);
  std::vector<float> signs(kMaxFeatures * kHashes);
  std::vector<std::int32_t> importance(kMaxFeatures);
  std::size_t features = 0;
  for (auto _ : state) {
    for (const auto &text : texts()) {
      std::fill(buckets.begin(), buckets.end(), 0);
      std::fill(signs.begin(), signs.end(), 0.0f);
      std::fill(importance.begin(), importance.end(), 0);
      features += vkl::pikto::NGram::encodeRows(text, kBuckets, kHashes, kImportance, kMaxFeatures,
                                                buckets, signs, importance);
      benchmark::DoNotOptimize(importance.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["features_per_second"] =
      benchmark::Counter(static_cast<double>(features), benchmark::Counter::kIsRate);
  state.counters["texts_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                              static_cast<double>(texts().size()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeaturesMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SemTokenizerMixedText(benchmark::State &state) {
  auto tokenizer = vkl::pikto::SemTokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
  if (!tokenizer) {
    state.SkipWithError("vocabulary did not load");
    return;
  }
  std::size_t ids = 0;
  for (auto _ : state) {
    for (const auto &text : texts()) {
      const auto encoded = tokenizer->encode(text);
      ids += encoded.size();
      benchmark::DoNotOptimize(encoded.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["ids_per_pass"] =
      static_cast<double>(ids) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SemTokenizerMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef VKL_HAVE_SENTENCEPIECE

// The protocol-buffer wire form of a unigram model, written by hand so the benchmark needs
// nothing but the runtime library: pieces (1), trainer spec (2) with model_type UNIGRAM, and a
// normalizer spec (3) with an identity character map that adds the leading mark and writes
// spaces as the mark, as our preparation does (the texts have single spaces only).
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
    fieldVarint(piece, 3, i == file.unknownID ? 2 : 1); // UNKNOWN, NORMAL
    field(model, 1, piece);
  }
  std::string trainer;
  fieldVarint(trainer, 3, 1); // model_type = UNIGRAM
  fieldVarint(trainer, 4, file.pieces.size());
  fieldVarint(trainer, 40, 0);                              // unk_id
  fieldVarint(trainer, 41, static_cast<std::uint64_t>(-1)); // bos_id: none
  fieldVarint(trainer, 42, static_cast<std::uint64_t>(-1)); // eos_id: none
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
  const auto status = sp.LoadFromSerializedProto(unigramModel(benchVocabulary()));
  if (!status.ok()) {
    state.SkipWithError(("sentencepiece refused the model: " + status.ToString()).c_str());
    return;
  }
  std::size_t ids = 0;
  std::vector<int> encoded;
  for (auto _ : state) {
    for (const auto &text : texts()) {
      encoded.clear();
      sp.Encode(text, &encoded).IgnoreError();
      ids += encoded.size();
      benchmark::DoNotOptimize(encoded.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["ids_per_pass"] =
      static_cast<double>(ids) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SentencePieceMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// This thread's CPU time in seconds: on a shared, busy machine wall-clock time mostly measures
// the neighbours.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Both sides once more, timed against each other in one run: ratio = peer CPU time / our CPU
// time over the same texts, so a ratio of 1 or more means our tokenizer is at least as fast.
void BM_ThroughputRatioToSentencePiece(benchmark::State &state) {
  auto tokenizer = vkl::pikto::SemTokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
  sentencepiece::SentencePieceProcessor sp;
  if (!tokenizer || !sp.LoadFromSerializedProto(unigramModel(benchVocabulary())).ok()) {
    state.SkipWithError("a side did not load");
    return;
  }
  vkl::bench::RoundPairs pairs;
  std::vector<int> encoded;
  for (auto _ : state) {
    const double t0 = threadSeconds();
    for (const auto &text : texts())
      benchmark::DoNotOptimize(tokenizer->encode(text).size());
    const double t1 = threadSeconds();
    for (const auto &text : texts()) {
      encoded.clear();
      sp.Encode(text, &encoded).IgnoreError();
      benchmark::DoNotOptimize(encoded.data());
    }
    const double t2 = threadSeconds();
    pairs.add(t1 - t0, t2 - t1);
  }
  // The median over the round pairs, and the fastest pass of each side.
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::peerOverOurs);
  state.counters["ratio_of_best"] = pairs.bestPeer() / pairs.bestOurs();
}
BENCHMARK(BM_ThroughputRatioToSentencePiece)->Unit(benchmark::kMillisecond)->Iterations(7);

#else

void BM_SentencePieceMixedText(benchmark::State &state) {
  for (auto _ : state) {
  }
  state.SkipWithError("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
}
BENCHMARK(BM_SentencePieceMixedText);

void BM_ThroughputRatioToSentencePiece(benchmark::State &state) {
  for (auto _ : state) {
  }
  state.SkipWithError("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
}
BENCHMARK(BM_ThroughputRatioToSentencePiece);

#endif

} // namespace

BENCHMARK_MAIN();
