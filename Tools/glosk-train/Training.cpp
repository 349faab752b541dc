#include "Training.hpp"

#include "Glosk/Hashing.hpp"
#include "Glosk/Internal/MarkedWords.hpp"
#include "JSON/JSON.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace vkl::glosk::train {
namespace {

std::size_t scalarCount(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

// Whether an n-gram of a marked word holds nothing but ASCII digits and punctuation and symbols
// of any script (math, currency, arrows, box drawing) besides the word's marks. Other
// punctuation, such as guillemets or "¿", is a convention of some languages and stays theirs.
bool isSymbols(const char32_t *gram, std::size_t n, bool first, bool last) {
  for (std::size_t k = 0; k < n; ++k) {
    if ((k == 0 && first) || (k + 1 == n && last)) {
      continue;
    }
    const char32_t c = gram[k];
    if (c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                 : (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) == 0) {
      return false;
    }
  }
  return true;
}

// n-gram counts per language, bucket-major: counts[b * L + j].
std::vector<double> countBuckets(const std::vector<Example> &examples, std::size_t labels,
                                 const TrainingOptions &options, std::vector<double> &totals) {
  const auto buckets = static_cast<std::size_t>(options.numBuckets);
  std::vector<double> counts(buckets * labels, 0.0);
  totals.assign(labels, 0.0);
  if (!options.pooledSymbols) {
    for (const Example &e : examples) {
      for (const auto &[bucket, count] :
           Hashing::sortedBuckets(e.text, options.numBuckets, options.orders)) {
        counts[bucket * labels + e.label] += static_cast<double>(count);
        totals[e.label] += static_cast<double>(count);
      }
    }
    return counts;
  }
  // The same n-grams as Hashing::sortedBuckets, each told apart by what it is made of.
  std::vector<double> pooled(buckets, 0.0);
  double pooledTotal = 0;
  std::vector<char32_t> scalars, marked;
  const auto b = static_cast<std::uint32_t>(options.numBuckets);
  for (const Example &e : examples) {
    decodeScalars(e.text, scalars);
    forEachMarkedWord(scalars, marked, [&](const std::vector<char32_t> &word) {
      forEachGram(word, options.orders, b, [&](std::uint32_t bucket, std::size_t i, std::size_t n) {
        if (isSymbols(word.data() + i, n, i == 0, i + n == word.size())) {
          pooled[bucket] += 1;
          pooledTotal += 1;
        } else {
          counts[bucket * labels + e.label] += 1;
          totals[e.label] += 1;
        }
      });
    });
  }
  double all = 0;
  for (double t : totals) {
    all += t;
  }
  if (pooledTotal == 0 || all == 0) {
    return counts;
  }
  // Every language's other n-grams keep their distribution, scaled alike.
  const double ratio = pooledTotal / all;
  for (std::size_t j = 0; j < labels; ++j) {
    const double share = totals[j] * ratio / pooledTotal;
    for (std::size_t k = 0; k < buckets; ++k) {
      counts[k * labels + j] += share * pooled[k];
    }
    totals[j] *= 1 + ratio;
  }
  return counts;
}

// Log probabilities of every bucket per language, each row centred across the languages
// (softmax ignores a shift shared by all labels, and the centred table quantises better).
std::vector<double> centredLogTable(const std::vector<double> &counts,
                                    const std::vector<double> &totals, std::size_t buckets,
                                    const TrainingOptions &options) {
  const std::size_t l = totals.size();
  const double uniformShare = options.uniformShare;
  std::vector<double> table(counts.size());
  const double floor = uniformShare / static_cast<double>(buckets);
  // Dirichlet smoothing's background: the mean of the languages' distributions, each language
  // weighing the same whatever its amount of text.
  std::vector<double> background;
  if (options.priorCount > 0) {
    background.assign(buckets, 0.0);
    std::size_t present = 0;
    for (std::size_t j = 0; j < l; ++j) {
      present += totals[j] > 0;
    }
    for (std::size_t b = 0; b < buckets; ++b) {
      double sum = 0;
      for (std::size_t j = 0; j < l; ++j) {
        sum += totals[j] > 0 ? counts[b * l + j] / totals[j] : 0.0;
      }
      const double mean = present ? sum / static_cast<double>(present) : 0.0;
      background[b] = (1 - uniformShare) * mean + floor;
    }
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    double mean = 0;
    for (std::size_t j = 0; j < l; ++j) {
      double p;
      if (options.priorCount > 0) {
        p = (counts[b * l + j] + options.priorCount * background[b]) /
            (totals[j] + options.priorCount);
      } else {
        const double share = totals[j] > 0 ? counts[b * l + j] / totals[j] : 0.0;
        p = (1 - uniformShare) * share + floor;
      }
      const double value = std::log(p);
      table[b * l + j] = value;
      mean += value;
    }
    mean /= static_cast<double>(l);
    for (std::size_t j = 0; j < l; ++j) {
      table[b * l + j] -= mean;
    }
  }
  return table;
}

// Eigenvectors of the symmetric n x n matrix `a` by cyclic Jacobi rotations, as the columns of
// the result, ordered by descending eigenvalue.
std::vector<double> eigenvectors(std::vector<double> a, std::size_t n) {
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    v[i * n + i] = 1;
  }
  double norm = 0;
  for (double x : a) {
    norm += x * x;
  }
  constexpr int kSweeps = 60;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    double off = 0;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        off += a[p * n + q] * a[p * n + q];
      }
    }
    if (off <= 1e-26 * norm) {
      break;
    }
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < 1e-300) {
          continue;
        }
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return a[x * n + x] > a[y * n + y]; });
  std::vector<double> sorted(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      sorted[k * n + i] = v[k * n + order[i]];
    }
  }
  return sorted;
}

struct Factors {
  std::vector<double> embedding; // buckets x d
  std::vector<double> weight;    // labels x d
  std::size_t d;
};

// The table itself with the identity as classifier, or its projection on the leading right
// singular vectors V: embedding T V, classifier V.
Factors factorise(const std::vector<double> &table, std::size_t buckets, std::size_t l,
                  std::size_t d) {
  if (d == 0 || d >= l) {
    Factors f{table, std::vector<double>(l * l, 0.0), l};
    for (std::size_t j = 0; j < l; ++j) {
      f.weight[j * l + j] = 1;
    }
    return f;
  }
  std::vector<double> gram(l * l, 0.0);
  for (std::size_t b = 0; b < buckets; ++b) {
    const double *row = &table[b * l];
    for (std::size_t i = 0; i < l; ++i) {
      for (std::size_t j = i; j < l; ++j) {
        gram[i * l + j] += row[i] * row[j];
      }
    }
  }
  for (std::size_t i = 0; i < l; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      gram[i * l + j] = gram[j * l + i];
    }
  }
  const std::vector<double> v = eigenvectors(gram, l);
  Factors f{std::vector<double>(buckets * d, 0.0), std::vector<double>(l * d), d};
  for (std::size_t j = 0; j < l; ++j) {
    for (std::size_t k = 0; k < d; ++k) {
      f.weight[j * d + k] = v[j * l + k];
    }
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    for (std::size_t k = 0; k < d; ++k) {
      double sum = 0;
      for (std::size_t j = 0; j < l; ++j) {
        sum += table[b * l + j] * v[j * l + k];
      }
      f.embedding[b * d + k] = sum;
    }
  }
  return f;
}

void appendFloats(std::vector<std::uint8_t> &out, const std::vector<float> &values) {
  const std::size_t at = out.size();
  out.resize(at + 4 * values.size());
  if (!values.empty()) {
    std::memcpy(out.data() + at, values.data(), 4 * values.size());
  }
}

} // namespace

void mixInEnglish(std::vector<Example> &examples, std::size_t english, double share) {
  std::vector<const std::string *> lines;
  std::vector<double> own;
  for (const Example &e : examples) {
    if (e.label == english) {
      lines.push_back(&e.text);
    }
    own.resize(std::max(own.size(), e.label + 1), 0.0);
    own[e.label] += static_cast<double>(scalarCount(e.text));
  }
  if (lines.empty() || share <= 0) {
    return;
  }
  std::vector<Example> added;
  std::size_t next = 0;
  for (std::size_t label = 0; label < own.size(); ++label) {
    if (label == english) {
      continue;
    }
    for (double mixed = 0; mixed < share * own[label];) {
      const std::string &line = *lines[next++ % lines.size()];
      mixed += static_cast<double>(std::max<std::size_t>(scalarCount(line), 1));
      added.push_back({line, label});
    }
  }
  examples.insert(examples.end(), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
}

TrainedModel trainModel(const std::vector<Example> &examples,
                        const std::vector<std::string> &labels,
                        const std::vector<std::string> &latinLabels,
                        const TrainingOptions &options) {
  if (labels.empty() || options.numBuckets < 1 || options.numBuckets > (1 << 24)) {
    throw std::invalid_argument("no labels, or a bucket count outside 1 … 2^24");
  }
  const auto buckets = static_cast<std::size_t>(options.numBuckets);
  const std::size_t l = labels.size();
  std::vector<double> totals;
  const std::vector<double> counts = countBuckets(examples, l, options, totals);
  const std::vector<double> table = centredLogTable(counts, totals, buckets, options);
  const Factors f = factorise(table, buckets, l, static_cast<std::size_t>(options.dimension));

  double largest = 0;
  for (double v : f.embedding) {
    largest = std::max(largest, std::fabs(v));
  }
  const double step = largest > 0 ? largest / 127.0 : 1.0;
  std::vector<std::int8_t> quantised(f.embedding.size());
  for (std::size_t i = 0; i < quantised.size(); ++i) {
    const double q = std::nearbyint(f.embedding[i] / step);
    quantised[i] = static_cast<std::int8_t>(std::clamp(q, -127.0, 127.0));
  }
  // The quantisation step goes into the classifier and the embedding scale stays 1: with a
  // power of two there, every sum of rows is exact, so ranking adds them as integers.
  std::vector<float> weight(f.weight.size());
  for (std::size_t i = 0; i < weight.size(); ++i) {
    weight[i] = static_cast<float>(f.weight[i] * step);
  }

  TrainedModel out;
  out.metadata.labels = labels;
  out.metadata.numBuckets = options.numBuckets;
  out.metadata.dimension = static_cast<std::int64_t>(f.d);
  out.metadata.ngramOrders = options.orders;
  out.metadata.embeddingScale = 1.0f;
  out.metadata.latinLabels = latinLabels;
  out.weightBytes.assign(reinterpret_cast<const std::uint8_t *>(quantised.data()),
                         reinterpret_cast<const std::uint8_t *>(quantised.data()) +
                             quantised.size());
  appendFloats(out.weightBytes, weight);
  appendFloats(out.weightBytes, std::vector<float>(l, 0.0f));
  return out;
}

TrainedModel withTemperature(const TrainedModel &model, float factor) {
  // Through the classifier weights, so that the embedding scale stays as it is; every bias is 0.
  TrainedModel out = model;
  const auto offset =
      static_cast<std::size_t>(model.metadata.numBuckets * model.metadata.dimension);
  const std::size_t count =
      model.metadata.labels.size() * static_cast<std::size_t>(model.metadata.dimension);
  for (std::size_t i = 0; i < count; ++i) {
    float w;
    std::memcpy(&w, out.weightBytes.data() + offset + 4 * i, 4);
    w *= factor;
    std::memcpy(out.weightBytes.data() + offset + 4 * i, &w, 4);
  }
  return out;
}

std::string metadataText(const TrainedModel &t) {
  nlohmann::json meta{{"labels", t.metadata.labels},
                      {"num_buckets", t.metadata.numBuckets},
                      {"dim", t.metadata.dimension},
                      {"ngram_orders", t.metadata.ngramOrders},
                      {"embed_scale", jsonNumber(t.metadata.embeddingScale)},
                      {"latin_labels", t.metadata.latinLabels}};
  return writeJSON(meta, {.pretty = true, .escapeSlashes = false}) + "\n";
}

Glosk loadedModel(const TrainedModel &t) {
  return Glosk::fromMemory(metadataText(t), t.weightBytes);
}

std::vector<std::size_t> removeSharedLines(std::vector<std::vector<std::string>> &lines) {
  // In how many lists each line occurs (a list's own repeats count once).
  std::map<std::string_view, std::size_t> lists;
  for (const auto &list : lines) {
    std::vector<std::string_view> own(list.begin(), list.end());
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    for (std::string_view line : own) {
      ++lists[line];
    }
  }
  // Decided before any line moves: the map's keys view the lines.
  std::vector<std::vector<bool>> shared(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const std::string &line : lines[i]) {
      shared[i].push_back(lists.at(line) > 1);
    }
  }
  std::vector<std::vector<std::string>> kept(lines.size());
  std::vector<std::size_t> removed(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t k = 0; k < lines[i].size(); ++k) {
      if (shared[i][k]) {
        ++removed[i];
      } else {
        kept[i].push_back(std::move(lines[i][k]));
      }
    }
  }
  lines = std::move(kept);
  return removed;
}

bool looksEnglish(std::string_view sentence) {
  // Words such as "is", "of", "for" or "to" are left out: Dutch, Danish and others have them.
  static const std::set<std::string, std::less<>> kWords{
      "the",  "and",  "with", "this", "that", "which", "you",   "your",  "are",
      "from", "will", "when", "been", "have", "there", "their", "would", "should"};
  std::size_t words = 0, hits = 0;
  std::string word;
  const auto end = [&] {
    if (!word.empty()) {
      ++words;
      hits += kWords.contains(word);
      word.clear();
    }
  };
  for (char c : sentence) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c & 0x80)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      end();
    }
  }
  end();
  // Or three of them in a longer sentence, where they are a smaller share of its words: a
  // sentence of a manual page left in English has as many technical words as common ones.
  return (hits >= 2 && hits * 5 >= words) || (hits >= 3 && hits * 10 >= words);
}

namespace {
// The shortest text the grade "confident" allows.
constexpr std::size_t kConfidentLength = 18;
} // namespace

double confidentShareOfRight(const Glosk &model, const LabelledTexts &texts) {
  std::size_t right = 0, confident = 0;
  for (const auto &[language, text] : texts) {
    const Detection d = model.detect(text, 1);
    if (d.language() != language || scalarCount(d.normalized) < kConfidentLength) {
      continue;
    }
    ++right;
    confident += d.reliability == Reliability::confident;
  }
  return right ? static_cast<double>(confident) / static_cast<double>(right) : 1.0;
}

float calibratedFactor(const TrainedModel &model, const LabelledTexts &texts, double share) {
  // Geometric bisection: the confident share grows with the factor.
  float low = 1.0f / 4096, high = 4.0f;
  for (int step = 0; step < 18; ++step) {
    const float mid = std::sqrt(low * high);
    (confidentShareOfRight(loadedModel(withTemperature(model, mid)), texts) >= share ? high : low) =
        mid;
  }
  return high;
}

} // namespace vkl::glosk::train
