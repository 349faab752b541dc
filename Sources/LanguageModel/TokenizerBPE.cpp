// The byte-pair model of tokenizer.json: a word's characters merged pair by pair, lowest rank
// first.

#include "LanguageModel/Internal/TokenizerParts.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "JSON/JSONFields.hpp"

#include <cstdio>
#include <queue>

namespace vkl::lm::detail {

using nlohmann::json;

namespace {

// Ids are indexes into our tables; a file claiming more is refused before anything is sized.
constexpr std::int64_t maxTokenId = 16 * 1024 * 1024;

// Packs an ordered pair into one map key: (1, 2) gives 0x0000000100000002, and (2, 1) a different
// key. Going through uint32 keeps a negative right id from spreading its sign bits over the left
// half.
std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
  return (std::uint64_t(std::uint32_t(left)) << 32) | std::uint32_t(right);
}

std::optional<std::string> optionalText(const json &model, const char *key) {
  return vkl::json::optionalStringField(model, key);
}

} // namespace

// The vocabulary is read first because merges, the unknown token and the byte tokens are all
// resolved to ids through it. Any inconsistency ends the load, so encodeWord can use the ids
// unchecked.
BPEModel::BPEModel(const json &model) {
  const std::string type = vkl::json::stringField(model, "type");
  if (type != "BPE")
    unsupported("model type", type);
  // A dropout of zero is accepted; any other would make merging random, while encodeWord always
  // gives the same ids for a word.
  if (const auto dropout = vkl::json::optionalNumberField(model, "dropout"); dropout && *dropout)
    unsupported("model setting", "dropout");

  const json &vocab = vkl::json::objectField(model, "vocab");
  if (!vocab.is_object())
    malformed("tokenizer.json: the model's \"vocab\" is not an object");
  // Starting at -1 makes an empty vocabulary produce an empty table.
  std::int64_t highest = -1;
  for (const auto &[token, value] : vocab.items()) {
    const std::int64_t id = vkl::json::integerValue(value, "vocab entry '" + token + "'");
    if (id < 0 || id >= maxTokenId)
      malformed("tokenizer.json: vocab entry '" + token + "': id " + std::to_string(id) +
                " is out of range");
    highest = std::max(highest, id);
    vocab_.emplace(token, static_cast<std::int32_t>(id));
  }
  // The table is sized by the highest id, not the entry count: ids 0 and 3 give four slots, with 1
  // and 2 left empty.
  tokens_.resize(static_cast<std::size_t>(highest + 1));
  for (const auto &[token, id] : vocab_) {
    if (!tokens_[static_cast<std::size_t>(id)].empty())
      malformed("tokenizer.json: vocab id " + std::to_string(id) + " is given twice");
    tokens_[static_cast<std::size_t>(id)] = token;
  }

  const json &merges = vkl::json::arrayField(model, "merges");
  if (!merges.is_array())
    malformed("tokenizer.json: the model's \"merges\" is not a list");
  const auto idOf = [&](const std::string &token, const std::string &merge) {
    const auto found = vocab_.find(token);
    // The dereference below depends on malformed never returning.
    if (found == vocab_.end())
      malformed("tokenizer.json: merge '" + merge + "' names an unknown token '" + token + "'");
    return found->second;
  };
  // A merge's rank is its position in the list, and lower ranks are applied first, so the file's
  // order decides the result.
  std::int32_t rank = 0;
  for (const auto &item : merges) {
    std::string left, right;
    // A merge is written either as "a b" or as ["a", "b"]. The text form needs exactly one space
    // to be unambiguous; the list form also allows tokens that contain spaces.
    if (item.is_string()) {
      const std::string text = item.get<std::string>();
      const auto space = text.find(' ');
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
        malformed("tokenizer.json: merge '" + text + "' is not two tokens");
      left = text.substr(0, space);
      right = text.substr(space + 1);
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      left = item[0].get<std::string>();
      right = item[1].get<std::string>();
    } else {
      malformed("tokenizer.json: merge " + std::to_string(rank) + " is not a pair of tokens");
    }
    const std::string name = left + " " + right;
    const std::int32_t leftId = idOf(left, name);
    const std::int32_t rightId = idOf(right, name);
    const std::int32_t result = idOf(left + right, name);
    // A repeated pair keeps its first, lowest rank. The counter still advances, so later merges
    // keep their list positions.
    merges_.try_emplace(pairKey(leftId, rightId), Merge{rank, result});
    ++rank;
  }

  unknown_.reset();
  if (const auto unk = optionalText(model, "unk_token")) {
    const auto found = vocab_.find(*unk);
    if (found == vocab_.end())
      malformed("tokenizer.json: the unknown token '" + *unk + "' is not in the vocabulary");
    unknown_ = found->second;
  }
  byteFallback_ = vkl::json::optionalBooleanField(model, "byte_fallback").value_or(false);
  fuseUnknown_ = vkl::json::optionalBooleanField(model, "fuse_unk").value_or(false);
  ignoreMerges_ = vkl::json::optionalBooleanField(model, "ignore_merges").value_or(false);
  prefix_ = optionalText(model, "continuing_subword_prefix").value_or("");
  suffix_ = optionalText(model, "end_of_word_suffix").value_or("");
  // Finds the fallback token of every byte value, such as "<0x0A>" for 10, and marks a missing one
  // with -1. The name takes six characters and a terminator, which fits the buffer.
  for (unsigned b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    const auto found = vocab_.find(name);
    byteIds_[b] = found == vocab_.end() ? -1 : found->second;
  }
}

std::optional<std::int32_t> BPEModel::tokenToId(std::string_view token) const {
  const auto found = vocab_.find(std::string(token));
  if (found == vocab_.end())
    return std::nullopt;
  return found->second;
}

// Cuts the word into one symbol per character, or several for byte tokens, then repeatedly joins
// the adjacent pair of lowest rank. A heap of candidate pairs avoids rescanning the word after
// each merge. An empty word adds no ids.
void BPEModel::encodeWord(std::string_view word, std::vector<std::int32_t> &out) const {
  if (word.empty())
    return;
  if (ignoreMerges_)
    if (const auto whole = tokenToId(word)) {
      out.push_back(*whole);
      return;
    }

  // A node of a doubly linked list stored in a vector. Links are indexes, and merged nodes stay in
  // place, so queued candidates can go on referring to them.
  struct Symbol {
    std::int32_t id;
    int previous;
    int next;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  bool lastUnknown = false;
  const auto push = [&](std::int32_t id) {
    const int index = static_cast<int>(symbols.size());
    // The next link is provisional: the last symbol's is set to -1 once the loop is done.
    symbols.push_back({id, index - 1, index + 1});
  };

  const auto *begin = reinterpret_cast<const unsigned char *>(word.data());
  const auto *end = begin + word.size();
  const auto *p = begin;
  std::string piece;
  while (p < end) {
    const auto *start = p;
    nextScalar(p);
    // Every character but the first gets the prefix and the last one the suffix, so a
    // one-character word gets just the suffix.
    piece.assign(start == begin ? "" : prefix_);
    piece.append(reinterpret_cast<const char *>(start), static_cast<std::size_t>(p - start));
    if (p == end)
      piece += suffix_;
    if (const auto found = vocab_.find(piece); found != vocab_.end()) {
      push(found->second);
      lastUnknown = false;
      continue;
    }
    // All or nothing: "é" becomes <0xC3> and <0xA9> only if both tokens exist; otherwise the whole
    // character counts as unknown.
    if (byteFallback_) {
      bool all = true;
      for (const auto *b = start; b < p; ++b)
        all = all && byteIds_[*b] >= 0;
      if (all) {
        for (const auto *b = start; b < p; ++b)
          push(byteIds_[*b]);
        lastUnknown = false;
        continue;
      }
    }
    // Without an unknown token the character is dropped, as the original model does.
    if (unknown_ && !(fuseUnknown_ && lastUnknown))
      push(*unknown_);
    // With fuseUnknown_, three unknown characters in a row add one unknown id instead of three;
    // any known character between them starts a new run.
    lastUnknown = unknown_.has_value();
  }
  // Every character may have been dropped, and back() below needs at least one symbol.
  if (symbols.empty())
    return;
  symbols.back().next = -1;

  struct Candidate {
    std::int32_t rank;
    int left;
    int right;
    std::int32_t result;
    // Together with std::greater this puts the lowest rank on top and, among equal ranks, the
    // leftmost pair, so in "aaa" the first two letters merge first.
    bool operator>(const Candidate &other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at `left` if a merge exists for it. Either end of the list shows
  // up as a negative index and is ignored.
  const auto consider = [&](int left) {
    if (left < 0)
      return;
    const int right = symbols[static_cast<std::size_t>(left)].next;
    if (right < 0)
      return;
    const auto found = merges_.find(pairKey(symbols[static_cast<std::size_t>(left)].id,
                                            symbols[static_cast<std::size_t>(right)].id));
    if (found != merges_.end())
      queue.push({found->second.rank, left, right, found->second.result});
  };
  std::vector<bool> gone(symbols.size(), false);
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i)
    consider(i);
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    auto &left = symbols[static_cast<std::size_t>(top.left)];
    // Stale: one side was merged away or changed since the pair was queued.
    if (gone[static_cast<std::size_t>(top.left)] || gone[static_cast<std::size_t>(top.right)] ||
        left.next != top.right)
      continue;
    // The links may still fit although an id has changed. With merges "b c", "a b", "a bc", the
    // word "abc" first joins b and c; the queued "a b" then finds the pair "a bc" with rank 2, not
    // 1, and is skipped. A rank belongs to one pair, so an equal rank means the stored result
    // still holds.
    const auto found =
        merges_.find(pairKey(left.id, symbols[static_cast<std::size_t>(top.right)].id));
    if (found == merges_.end() || found->second.rank != top.rank)
      continue;
    // The left symbol takes the merged id and keeps its index, while the right one is unlinked and
    // marked gone.
    left.id = top.result;
    gone[static_cast<std::size_t>(top.right)] = true;
    left.next = symbols[static_cast<std::size_t>(top.right)].next;
    if (left.next >= 0)
      symbols[static_cast<std::size_t>(left.next)].previous = top.left;
    // Only the pairs on either side of the merged symbol are new, so only these two are queued.
    consider(left.previous);
    consider(top.left);
  }
  // Symbol 0 has nothing to its left and is never merged away, so the list always starts there and
  // ends at -1.
  for (int i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
    out.push_back(symbols[static_cast<std::size_t>(i)].id);
}

} // namespace vkl::lm::detail
