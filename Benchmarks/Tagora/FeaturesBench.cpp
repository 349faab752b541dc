// The feature side of topic scoring (tokenizer, embedding pooling, n-grams) over about 10 MB of
// posts, and the tokenizer against libsentencepiece running a unigram model of the same pieces
// and scores.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Tagora/Embedding.hpp"
#include "Tagora/NGrams.hpp"
#include "Tagora/Tokenizer.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef VKL_HAVE_SENTENCEPIECE
#include <sentencepiece_processor.h>
#endif

namespace {

constexpr std::size_t kTextBytes = 10 * 1000 * 1000;
// benchEmbedding writes this size a second time, as "dim": 64 in its JSON, so the two must change
// together.
constexpr int kDim = 64;
constexpr int kNGramDim = 4096;
const std::string kMark = "\xE2\x96\x81";

const std::vector<std::string> &words() {
  static const std::vector<std::string> list = {
      // English posts make up most of a feed
      "the", "new", "episode", "football", "season", "match", "market", "startup", "software",
      "release", "guitar", "album", "physics", "climate", "recipe", "travel", "election", "health",
      "we", "talk", "about", "with", "and", "why", "it's", "don't", "today", "Apple", "NASA",
      // other Latin-script and other scripts
      "Saison", "Fußball", "réunion", "música", "canción", "économie", "футбол", "музыка",
      "ποδόσφαιρο", "موسيقى", "संगीत", "音楽", "足球比赛", "음악", "2026", "#1", "10x"};
  return list;
}

const std::vector<std::string> &posts() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(42);
    const auto &w = words();
    std::vector<std::string> lines;
    std::size_t total = 0;
    while (total < kTextBytes) {
      std::string line;
      // The target is 80 to 479 bytes. Whole words are added until it is reached, so a post may
      // end a little past it and no UTF-8 character is cut.
      const std::size_t length = 80 + rng() % 400;
      while (line.size() < length) {
        if (!line.empty())
          line += (rng() % 11 == 0) ? ". " : " ";
        line += w[rng() % w.size()];
      }
      // The size has to be read before the move below, which leaves line in an unspecified state.
      total += line.size();
      lines.push_back(std::move(line));
    }
    return lines;
  }();
  return all;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto &p : posts())
    n += static_cast<std::int64_t>(p.size());
  return n;
}

// Every word with and without the mark, its substrings of up to 4 code points and every code
// point, longer pieces a little likelier.
vkl::testsupport::VocabFile benchVocabulary() {
  vkl::testsupport::VocabFile file;
  file.layout = vkl::testsupport::VocabLayout::tgtk;
  // The order matters: unigramModel gives the pieces their types by position, index 0 as unknown
  // and 1 and 2 as control.
  file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {kMark, -3}};
  std::set<std::string> seen = {"<unk>", "<s>", "</s>", kMark};
  std::mt19937 rng(7);
  auto add = [&](const std::string &piece, int scalars) {
    // The first insertion of a piece wins and fixes its score. A repeat draws no random number
    // either, so the scores depend on the order of the add calls.
    if (seen.insert(piece).second) {
      // Each scalar adds 1.5 and the random part takes off 0 to 0.99: 3 scalars score between -7.5
      // and -8.49, 4 between -6 and -6.99, so a longer piece outscores a shorter one until the
      // cap.
      const float score =
          -12.0f + 1.5f * static_cast<float>(scalars) - static_cast<float>(rng() % 100) / 100.0f;
      // The cap takes hold from 8 scalars up: 8 give 0 to -0.99 before it and -1 after.
      file.pieces.push_back({piece, std::min(score, -1.0f)});
    }
  };
  for (const auto &word : words()) {
    // Byte offsets where code points begin, found by skipping UTF-8 continuation bytes (10xxxxxx),
    // plus the end of the word. "Fußball" has 8 bytes and gives 0, 1, 2, 4, 5, 6, 7 and 8, so n is
    // 7 and substr never splits the ß.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80)
        starts.push_back(i);
    starts.push_back(word.size());
    const int n = static_cast<int>(starts.size()) - 1;
    // Whole words go in before their substrings and count one scalar more than they have. As the
    // first insertion wins, a short word such as "the" keeps that higher score when the loops
    // below reach it again.
    add(kMark + word, n + 2);
    add(word, n + 1);
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b <= std::min(n, a + 4); ++b)
        add(word.substr(starts[a], starts[b] - starts[a]), b - a);
  }
  // None of the words contains a period, yet posts() joins some of them with ". ", so it needs a
  // piece of its own.
  add(".", 1);
  return file;
}

vkl::tagora::Tokenizer benchTokenizer() {
  return *vkl::tagora::Tokenizer::fromBytes(vocabularyBytes(benchVocabulary()));
}

// One unsigned byte per value, kDim to a row, and as many rows as the tokenizer has scores, so
// that piece ids can index them. The vocab_size in the JSON has to match that row count.
vkl::tagora::Embedding benchEmbedding(std::size_t pieces) {
  std::vector<std::uint8_t> rows(pieces * kDim);
  std::mt19937 rng(3);
  for (auto &value : rows)
    value = static_cast<std::uint8_t>(rng());
  return vkl::tagora::Embedding(rows, R"({"vocab_size": )" + std::to_string(pieces) +
                                          R"(, "dim": 64, "scale": 0.01, "normalize": true})");
}

void BM_FeatureSide(benchmark::State &state) {
  const vkl::tagora::Tokenizer tokenizer = benchTokenizer();
  const vkl::tagora::Embedding embedding = benchEmbedding(tokenizer.scores().size());
  for (auto _ : state) {
    for (const auto &post : posts()) {
      const std::vector<int> ids = tokenizer.encode(post);
      benchmark::DoNotOptimize(embedding.pool(ids).data());
      benchmark::DoNotOptimize(vkl::tagora::NGrams::features(post, kNGramDim).data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_FeatureSide)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NGramsOnly(benchmark::State &state) {
  for (auto _ : state)
    for (const auto &post : posts())
      benchmark::DoNotOptimize(vkl::tagora::NGrams::features(post, kNGramDim).data());
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_NGramsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Tokenizer(benchmark::State &state) {
  const vkl::tagora::Tokenizer tokenizer = benchTokenizer();
  for (auto _ : state)
    for (const auto &post : posts())
      benchmark::DoNotOptimize(tokenizer.encode(post).data());
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef VKL_HAVE_SENTENCEPIECE

// The protocol-buffer wire form of a unigram model, written by hand: pieces (1), trainer spec
// (2) with model_type UNIGRAM, and an identity normalizer spec (3) that adds the leading mark,
// drops extra spaces and writes spaces as the mark. The peer therefore does no NFKC, which ours
// does for every non-ASCII post.
void varint(std::string &out, std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow; the cast drops the
  // higher bits. 300 becomes 0xAC, then 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void field(std::string &out, int number, const std::string &bytes) {
  // Wire type 2, a length and then the bytes: field 1 gets the key 1 << 3 | 2 = 10. Nested
  // messages go through here too, so an inner message must be complete before it is added.
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}
void fieldVarint(std::string &out, int number, std::uint64_t v) {
  // Wire type 0 leaves the low three bits of the key zero, so field 3 has the key 24.
  varint(out, static_cast<std::uint64_t>(number) << 3);
  varint(out, v);
}
std::string unigramModel(const vkl::testsupport::VocabFile &file) {
  std::string model;
  for (std::size_t i = 0; i < file.pieces.size(); ++i) {
    std::string piece;
    field(piece, 1, file.pieces[i].text);
    // Field 2, the score, has wire type 5: four raw bytes with no length. memcpy takes them in
    // host order, which is the wire's order on a little-endian machine.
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

void BM_SentencePiece(benchmark::State &state) {
  sentencepiece::SentencePieceProcessor sp;
  const auto status = sp.LoadFromSerializedProto(unigramModel(benchVocabulary()));
  if (!status.ok()) {
    state.SkipWithError(("sentencepiece refused the model: " + status.ToString()).c_str());
    return;
  }
  // One vector serves all the posts and keeps its capacity, while our encode returns a new one
  // from each call.
  std::vector<int> ids;
  for (auto _ : state) {
    for (const auto &post : posts()) {
      ids.clear();
      sp.Encode(post, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_SentencePiece)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Both sides timed against each other in one run: ratio = peer time / our time, so 1 or more
// means ours is at least as fast.
void BM_TokenizerRatioToSentencePiece(benchmark::State &state) {
  const vkl::tagora::Tokenizer tokenizer = benchTokenizer();
  sentencepiece::SentencePieceProcessor sp;
  if (!sp.LoadFromSerializedProto(unigramModel(benchVocabulary())).ok()) {
    state.SkipWithError("sentencepiece refused the model");
    return;
  }
  vkl::bench::RoundPairs pairs;
  std::vector<int> ids;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto &post : posts())
      benchmark::DoNotOptimize(tokenizer.encode(post).data());
    // t1 ends our pass and starts the peer's, so each iteration gives one pair timed back to back.
    // Ours at 2 s and the peer at 3 s make a ratio of 1.5.
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto &post : posts()) {
      ids.clear();
      sp.Encode(post, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids.data());
    }
    const auto t2 = std::chrono::steady_clock::now();
    pairs.add(std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  }
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::peerOverOurs);
}
BENCHMARK(BM_TokenizerRatioToSentencePiece)->Unit(benchmark::kMillisecond)->Iterations(3);

#else

// Registered under the same name as the real comparison, so the report still has its row, with the
// reason in place of a ratio.
void BM_TokenizerRatioToSentencePiece(benchmark::State &state) {
  for (auto _ : state) {
  }
  state.SkipWithError("libsentencepiece is not installed (Tools/setup-bench): peer skipped");
}
BENCHMARK(BM_TokenizerRatioToSentencePiece);

#endif

} // namespace

BENCHMARK_MAIN();
