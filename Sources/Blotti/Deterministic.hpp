#pragma once

#include "Blotti/Span.hpp"
#include "Blotti/UTF16Text.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::Deterministic {

using LabelSet = std::set<std::string, std::less<>>;

// The 12 labels for which the rule detectors are authoritative. "PHONE" is produced as well but
// not owned. Built once; safe to read from any thread.
const LabelSet &owned();

// Runs every rule detector over the whole text, merges overlapping spans, and returns the merged
// spans whose label is in `enabled` (`owned()` when absent; an empty set gives nothing). Offsets
// are UTF-16 units of `text` (invalid UTF-8 is read repaired). Never throws; pure, so several
// threads may call it at once.
std::vector<Span> detect(std::string_view text, const std::optional<LabelSet> &enabled);
// The same over a text already in UTF-16.
std::vector<Span> detect(const UTF16Text &text, const std::optional<LabelSet> &enabled);

// The merge of overlapping rule spans: sorted by start, longer first, then label; a span that
// overlaps the last kept one replaces it when longer (or as long with a higher score). The kept
// span covers the union of both, so no text of the loser stays unredacted.
std::vector<Span> merge(std::vector<Span> spans);

} // namespace vkl::Deterministic
