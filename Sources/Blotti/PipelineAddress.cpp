#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"
#include "Regex/Regex.hpp"

#include <algorithm>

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

bool overlapsAny(const std::vector<Range> &occupied, Range r) {
  return std::any_of(occupied.begin(), occupied.end(),
                     [&](const Range &o) { return overlaps(o.start, o.end, r.start, r.end); });
}

std::vector<Range> rangesOf(const std::vector<Span> &spans) {
  std::vector<Range> ranges;
  for (const auto &s : spans)
    ranges.push_back({s.start, s.end});
  return ranges;
}

// Takes lo ..< hi out of the spans of `labels` that overlap it. What such a span covered outside
// the range stays as spans of its own label and score: a pattern span that replaces a model span
// must not leave the rest of the model span's text unredacted.
void cutAway(std::vector<Span> &spans, std::initializer_list<std::string_view> labels, int lo,
             int hi) {
  std::vector<Span> out;
  for (auto &s : spans) {
    const bool named = std::find(labels.begin(), labels.end(), s.label) != labels.end();
    if (!named || !overlaps(s.start, s.end, lo, hi)) {
      out.push_back(std::move(s));
      continue;
    }
    if (s.start < lo)
      out.push_back({s.start, lo, s.label, s.score});
    if (hi < s.end)
      out.push_back({hi, s.end, s.label, s.score});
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
  std::vector<Range> occupied = rangesOf(spans);
  const std::size_t inputCount = spans.size();
  for (std::size_t i = 0; i < inputCount; ++i) {
    if (spans[i].label != "STREET_NAME")
      continue;
    const int start = spans[i].start;
    const int end = spans[i].end;
    if (auto m = bnumAfterRE().firstUTF16Match(text.view(end, end + kNumberAfterWindowUnits))) {
      if (auto candidate = group(*m, 1, std::max(end, 0));
          candidate && !overlapsAny(occupied, *candidate)) {
        spans.push_back({candidate->start, candidate->end, "BUILDING_NUMBER", 1.0});
        occupied.push_back(*candidate);
      }
    }
    const int lo = std::max(start - kNumberBeforeUnits, 0);
    if (auto m = bnumBeforeRE().firstUTF16Match(text.view(lo, start))) {
      if (auto candidate = group(*m, 1, lo); candidate && !overlapsAny(occupied, *candidate)) {
        spans.push_back({candidate->start, candidate->end, "BUILDING_NUMBER", 1.0});
        occupied.push_back(*candidate);
      }
    }
  }
  return finish(std::move(spans));
}

std::vector<Span> redactUsStreet(const UTF16Text &text, std::vector<Span> spans) {
  for (const auto &m : usStreetRE().utf16Matches(text.view(0, text.count()))) {
    auto number = group(m, 1);
    auto street = group(m, 2);
    if (!number || !street)
      continue;
    cutAway(spans, {"STREET_NAME", "BUILDING_NUMBER"}, number->start, street->end);
    spans.push_back({number->start, number->end, "BUILDING_NUMBER", 1.0});
    spans.push_back({street->start, street->end, "STREET_NAME", 1.0});
  }
  return finish(std::move(spans));
}

std::vector<Span> attachStateCodes(const UTF16Text &text, std::vector<Span> spans) {
  std::vector<Range> occupied = rangesOf(spans);
  for (const auto &m : stateZipRE().utf16Matches(text.view(0, text.count()))) {
    auto state = group(m, 1);
    auto zip = group(m, 2);
    if (!state || !zip || usStates().count(m[1].substring.value_or("")) == 0)
      continue;
    if (!overlapsAny(occupied, *state)) {
      spans.push_back({state->start, state->end, "STATE", 1.0});
      occupied.push_back(*state);
    }
    if (!overlapsAny(occupied, *zip)) {
      spans.push_back({zip->start, zip->end, "ZIP_CODE", 1.0});
      occupied.push_back(*zip);
    }
  }
  return finish(std::move(spans));
}

std::vector<Span> redactSecondaryAddress(const UTF16Text &text, std::vector<Span> spans) {
  for (const auto &m : secAddrRE().utf16Matches(text.view(0, text.count()))) {
    auto whole = group(m, 0);
    if (!whole)
      continue;
    cutAway(spans, {"SECONDARY_ADDRESS", "BUILDING_NUMBER"}, whole->start, whole->end);
    spans.push_back({whole->start, whole->end, "SECONDARY_ADDRESS", 1.0});
  }
  return finish(std::move(spans));
}

} // namespace vkl::Pipeline
