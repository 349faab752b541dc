#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"
#include "Regex/Regex.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace vkl::Pipeline {
namespace {

const std::set<std::string, std::less<>> &usStates() {
  static const std::set<std::string, std::less<>> codes = [] {
    const std::string list = "AL AK AZ AR CA CO CT DE DC FL GA HI ID IL IN IA KS KY LA ME MD MA "
                             "MI MN MS MO MT NE NV NH NJ NM NY NC ND OH OK OR PA RI SC SD TN TX "
                             "UT VT VA WA WV WI WY";
    std::set<std::string, std::less<>> set;
    for (std::size_t i = 0; i < list.size(); i += 3)
      set.insert(list.substr(i, 2));
    return set;
  }();
  return codes;
}

const Pattern &usStreetRE() {
  static const Pattern p = builtInPattern(
      R"(\b(\d{1,6}[A-Za-z]?)\s+((?:[A-Z][A-Za-z0-9.'’-]*\s+){0,4}(?:Street|Avenue|Boulevard|Road|Lane|Drive|Court|Place|Terrace|Circle|Highway|Parkway|Square|Trail|Crescent|Alley|Loop|Way|St|Ave|Blvd|Rd|Ln|Dr|Ct|Pl|Ter|Cir|Hwy|Pkwy|Sq|Trl|Aly))\b\.?(?=$|[\s,.;:)]))");
  return p;
}
const Pattern &stateZipRE() {
  static const Pattern p = builtInPattern(R"((?:,\s*|\s)([A-Z]{2})\s+(\d{5}(?:-\d{4})?)\b)");
  return p;
}
const Pattern &secAddrRE() {
  static const Pattern p = builtInPattern(
      R"(\b(?:Apartment|Apt|Suite|Ste|Unit|Building|Bldg|Floor|Fl|Room|Rm|Department|Dept|Trailer|Trlr|Space|Spc|Lot)(?:\.|\s|#)\s*#?\s*(?:\d{1,4}[A-Za-z]?|[A-Za-z]\d{1,4})\b)",
      true);
  return p;
}
const Pattern &bnumAfterRE() {
  static const Pattern p =
      builtInPattern(R"(^[\s,]{0,2}(\d{1,5}[a-zA-Z]?(?:[-/]\d{1,4}[a-zA-Z]?)?)\b)");
  return p;
}
const Pattern &bnumBeforeRE() {
  static const Pattern p = builtInPattern(R"((\d{1,5}[a-zA-Z]?)[\s,]{0,2}$)");
  return p;
}

struct Range {
  int start;
  int end;
};

std::optional<Range> group(const UTF16Match &m, std::ptrdiff_t i, int shift = 0) {
  auto c = m[i];
  if (!c.range)
    return std::nullopt;
  return Range{static_cast<int>(c.range->start) + shift, static_cast<int>(c.range->end) + shift};
}

// The ranges taken so far, asked whether a range overlaps one of them in logarithmic time: the
// spans' ranges sorted by start with the furthest end up to each, and the ranges added since,
// which never overlap each other.
class Occupied {
public:
  explicit Occupied(const std::vector<Span> &spans) {
    for (const auto &s : spans)
      sorted_.push_back({s.start, s.end});
    std::sort(sorted_.begin(), sorted_.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    int furthest = std::numeric_limits<int>::min();
    for (const auto &r : sorted_) {
      furthest = std::max(furthest, r.end);
      furthestEnd_.push_back(furthest);
    }
  }

  bool overlapsAny(Range r) const {
    // Of the ranges that start before r ends, one overlaps r when it ends after r starts.
    const auto startsBefore = std::partition_point(sorted_.begin(), sorted_.end(),
                                                   [&](const Range &o) { return o.start < r.end; });
    if (startsBefore != sorted_.begin() &&
        furthestEnd_[static_cast<std::size_t>(startsBefore - sorted_.begin()) - 1] > r.start)
      return true;
    auto after = added_.lower_bound(r.end);
    if (after == added_.begin())
      return false;
    --after;
    return overlaps(after->first, after->second, r.start, r.end);
  }

  void add(Range r) { added_.emplace(r.start, r.end); }

private:
  std::vector<Range> sorted_;
  std::vector<int> furthestEnd_;
  std::map<int, int> added_; // start → end
};

// Takes the ranges (in order, none overlapping another) out of the spans of `labels` that
// overlap them. What such a span covered outside the ranges stays as spans of its own label and
// score: a pattern span that replaces a model span must not leave the rest of the model span's
// text unredacted.
void cutAway(std::vector<Span> &spans, std::initializer_list<std::string_view> labels,
             const std::vector<Range> &ranges) {
  std::vector<Span> out;
  for (auto &s : spans) {
    const bool named = std::find(labels.begin(), labels.end(), s.label) != labels.end();
    // The first range that ends after the span starts.
    auto range = std::partition_point(ranges.begin(), ranges.end(),
                                      [&](const Range &r) { return r.end <= s.start; });
    if (!named || range == ranges.end() || !overlaps(s.start, s.end, range->start, range->end)) {
      out.push_back(std::move(s));
      continue;
    }
    int from = s.start;
    for (; range != ranges.end() && overlaps(s.start, s.end, range->start, range->end); ++range) {
      if (from < range->start)
        out.push_back({from, range->start, s.label, s.score});
      from = std::max(from, range->end);
    }
    if (from < s.end)
      out.push_back({from, s.end, s.label, s.score});
  }
  spans = std::move(out);
}

std::vector<Span> finish(std::vector<Span> spans) {
  auto merged = mergeSameLabel(std::move(spans));
  sortPositionOrder(merged);
  return merged;
}

// The number after a street can only take a few units (at most 2 + 5 + 1 + 1 + 4 + 1 scalars and
// the boundary after them), so the search window is bounded.
constexpr int kNumberAfterWindowUnits = 64;
constexpr int kNumberBeforeUnits = 8;

} // namespace

std::vector<Span> attachBuildingNumbers(const UTF16Text &text, std::vector<Span> spans) {
  Occupied occupied(spans);
  const std::size_t inputCount = spans.size();
  for (std::size_t i = 0; i < inputCount; ++i) {
    if (spans[i].label != "STREET_NAME")
      continue;
    const int start = spans[i].start;
    const int end = spans[i].end;
    if (auto m = bnumAfterRE().firstUTF16Match(text.view(end, end + kNumberAfterWindowUnits))) {
      if (auto candidate = group(*m, 1, std::max(end, 0));
          candidate && !occupied.overlapsAny(*candidate)) {
        spans.push_back({candidate->start, candidate->end, "BUILDING_NUMBER", 1.0});
        occupied.add(*candidate);
      }
    }
    const int lo = std::max(start - kNumberBeforeUnits, 0);
    if (auto m = bnumBeforeRE().firstUTF16Match(text.view(lo, start))) {
      if (auto candidate = group(*m, 1, lo); candidate && !occupied.overlapsAny(*candidate)) {
        spans.push_back({candidate->start, candidate->end, "BUILDING_NUMBER", 1.0});
        occupied.add(*candidate);
      }
    }
  }
  return finish(std::move(spans));
}

std::vector<Span> redactUsStreet(const UTF16Text &text, std::vector<Span> spans) {
  // The matches do not overlap, so no match cuts what an earlier one added: all cuts go in
  // one pass, then the matches' spans in order.
  std::vector<Range> cuts;
  std::vector<Span> found;
  for (const auto &m : usStreetRE().utf16Matches(text.view(0, text.count()))) {
    auto number = group(m, 1);
    auto street = group(m, 2);
    if (!number || !street)
      continue;
    cuts.push_back({number->start, street->end});
    found.push_back({number->start, number->end, "BUILDING_NUMBER", 1.0});
    found.push_back({street->start, street->end, "STREET_NAME", 1.0});
  }
  cutAway(spans, {"STREET_NAME", "BUILDING_NUMBER"}, cuts);
  spans.insert(spans.end(), found.begin(), found.end());
  return finish(std::move(spans));
}

std::vector<Span> attachStateCodes(const UTF16Text &text, std::vector<Span> spans) {
  Occupied occupied(spans);
  for (const auto &m : stateZipRE().utf16Matches(text.view(0, text.count()))) {
    auto state = group(m, 1);
    auto zip = group(m, 2);
    if (!state || !zip || usStates().count(m[1].substring.value_or("")) == 0)
      continue;
    if (!occupied.overlapsAny(*state)) {
      spans.push_back({state->start, state->end, "STATE", 1.0});
      occupied.add(*state);
    }
    if (!occupied.overlapsAny(*zip)) {
      spans.push_back({zip->start, zip->end, "ZIP_CODE", 1.0});
      occupied.add(*zip);
    }
  }
  return finish(std::move(spans));
}

std::vector<Span> redactSecondaryAddress(const UTF16Text &text, std::vector<Span> spans) {
  std::vector<Range> cuts;
  for (const auto &m : secAddrRE().utf16Matches(text.view(0, text.count()))) {
    if (auto whole = group(m, 0))
      cuts.push_back(*whole);
  }
  cutAway(spans, {"SECONDARY_ADDRESS", "BUILDING_NUMBER"}, cuts);
  for (const Range &whole : cuts)
    spans.push_back({whole.start, whole.end, "SECONDARY_ADDRESS", 1.0});
  return finish(std::move(spans));
}

} // namespace vkl::Pipeline
