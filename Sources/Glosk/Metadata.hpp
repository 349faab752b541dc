#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// The description of one model, read from the text of "glosk_meta.json".
struct Metadata {
  // Language codes in the order of the classifier's rows.
  std::vector<std::string> labels;
  std::int64_t numBuckets = 0;
  std::int64_t dimension = 0;
  std::vector<std::int64_t> ngramOrders;
  float embeddingScale = 0;
  // The languages allowed when the script leaves the choice open; `labels` when the file does
  // not say.
  std::vector<std::string> latinLabels;

  // Reads "labels", "num_buckets", "dim", "ngram_orders", "embed_scale" and the optional
  // "latin_labels" (absent or null: the labels). Each field is read strictly (`true` or 1.5 is
  // no integer). Metadata outside the limits that ranking relies on (1 <= num_buckets <=
  // 4294967295, dim >= 0, every order >= 0, the weight file's size within 64 bits) is refused
  // too, before anything is sized from it. Throws GloskError::malformedMetadata with the
  // reader's detail. Thread-safe.
  static Metadata fromJSON(std::string_view json);

  // The byte count of the weight file this metadata describes: B x D + 4 x (L x D + L).
  // Known to fit in 64 bits for metadata built by `fromJSON`; -1 when it does not.
  std::int64_t weightFileSize() const;

  bool operator==(const Metadata &) const = default;
};

} // namespace vkl::glosk
