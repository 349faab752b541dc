/*
 * Applies one list operation to a sequence of optional values and supplies the ordering that sorts
 * and single comparisons share. Most operations work on a gap-free copy of the items, but sorts
 * take the raw sequence, since their keys are matched by position. A sort pairs each present item
 * with a key, merge sorts the pairs and cuts the result to the wanted count. Both sorting and
 * comparing build keys the same way and fetch the collator for the environment's locale, so their
 * answers agree. Collators are cached per thread and never removed from the cache.
 */
#include "VelkorFlows/ListOp.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace vkl::flows {

namespace {

constexpr std::array<std::string_view, 11> kListOpTexts{"desc",  "asc",     "most",   "firstN",
                                                        "lastN", "item",    "count",  "unique",
                                                        "sort",  "reverse", "compact"};
// The texts are indexed by the enum's value, so they must stand in the order of its cases. This
// catches a missing text, not two swapped ones.
static_assert(kListOpTexts.size() == static_cast<std::size_t>(ListOp::compact) + 1);

// One collator per locale and thread: ICU's collators are not shared across threads here.
const icu::Collator *collator(const std::string &locale) {
  // Entries are never erased, so a returned pointer stays valid until its thread ends.
  thread_local std::map<std::string, std::unique_ptr<icu::Collator>> collators;
  auto found = collators.find(locale);
  if (found == collators.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(
        locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !made) {
      // ICU calls do nothing when handed a failed status, so it must be cleared before the root
      // locale is tried.
      status = U_ZERO_ERROR;
      made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (made) {
      // Letter case stays a tertiary difference; digits compare as numbers.
      made->setStrength(icu::Collator::TERTIARY);
      made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // A null result is stored too: the locale is not tried again on this thread, and compareKeys
    // falls back to comparing bytes.
    found = collators.emplace(locale, std::move(made)).first;
  }
  return found->second.get();
}

// What a sort compares of one value: its finite number, else its text.
struct Key {
  // Set only for a finite number. The text is filled beside it, because a number meeting a
  // non-number is compared by text.
  std::optional<double> number;
  std::string text;
};

Key keyOf(const std::optional<Value> &value) {
  Key key;
  if (!value)
    return key;
  // NaN and the infinities are left to the text comparison; a NaN taken as a number would come out
  // equal to every number.
  if (const auto number = value->asNumber(); number && std::isfinite(*number))
    key.number = number;
  key.text = value->asText();
  return key;
}

// Numbers decide only when both sides have one: 2 and 10 compare by value, while 10 and "apple"
// compare as texts.
int compareKeys(const Key &lhs, const Key &rhs, const icu::Collator *by) {
  if (lhs.number && rhs.number)
    return *lhs.number < *rhs.number ? -1 : (*lhs.number > *rhs.number ? 1 : 0);
  // Without a collator the order is that of the raw bytes, so upper case ASCII letters come before
  // lower case ones.
  if (by == nullptr)
    return lhs.text < rhs.text ? -1 : (lhs.text > rhs.text ? 1 : 0);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = by->compareUTF8(
      icu::StringPiece(lhs.text.data(), static_cast<std::int32_t>(lhs.text.size())),
      icu::StringPiece(rhs.text.data(), static_cast<std::int32_t>(rhs.text.size())), status);
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

struct Pair {
  Value item;
  Key key;
};

// A bottom-up merge sort: stable, and safe even where mixing numbers and texts makes the
// order intransitive (std::stable_sort may then read past its range).
void mergeSort(std::vector<Pair> &pairs, bool descending, const icu::Collator *by) {
  // Descending flips the test instead of reversing the finished list, so equal keys keep their
  // input order in both directions.
  const auto before = [&](const Pair &x, const Pair &y) {
    const int c = compareKeys(x.key, y.key, by);
    return descending ? c == 1 : c == -1;
  };
  std::vector<Pair> spare;
  spare.reserve(pairs.size());
  // Each pass merges neighbouring sorted runs of `width` pairs into runs twice as long. Five pairs
  // take three passes, with widths 1, 2 and 4.
  for (std::size_t width = 1; width < pairs.size(); width *= 2) {
    spare.clear();
    for (std::size_t start = 0; start < pairs.size(); start += 2 * width) {
      // The last runs may be short or missing. With five pairs, width 2 and start 4, middle and
      // end are both 5, so the lone pair is just moved across.
      const std::size_t middle = std::min(start + width, pairs.size());
      const std::size_t end = std::min(start + 2 * width, pairs.size());
      std::size_t i = start, j = middle;
      // The right run gives its pair only when that comes strictly first; a tie takes the left
      // one, which is what keeps the sort stable.
      while (i < middle && j < end)
        spare.push_back(std::move(before(pairs[j], pairs[i]) ? pairs[j++] : pairs[i++]));
      while (i < middle)
        spare.push_back(std::move(pairs[i++]));
      while (j < end)
        spare.push_back(std::move(pairs[j++]));
    }
    // By now `spare` holds every pair, and what it gets back are moved-from ones, cleared at the
    // start of the next pass.
    pairs.swap(spare);
  }
}

std::vector<Value> presentOf(const std::vector<Value::Item> &items) {
  std::vector<Value> present;
  for (const Value::Item &item : items)
    if (item)
      present.push_back(*item);
  return present;
}

Value listOf(std::vector<Value> values) {
  return Value::list(std::vector<Value::Item>(values.begin(), values.end()));
}

Value sorted(const std::vector<Value::Item> &items, std::int64_t n,
             const std::optional<std::vector<Value::Item>> &by, bool descending) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i])
      continue;
    std::optional<Value> key = *items[i];
    // The key is looked up at the item's place in the sequence with gaps, so gaps must not be
    // closed before this. A `by` that is too short or has a gap here gives an empty key, not the
    // item itself.
    if (by)
      key = i < by->size() ? (*by)[i] : std::nullopt;
    pairs.push_back(Pair{*items[i], keyOf(key)});
  }
  mergeSort(pairs, descending, collator(collationLocale()));
  std::vector<Value> values;
  for (Pair &pair : pairs) {
    // An n below 1 means no limit here, whereas `most` and `firstN` give an empty list for it.
    if (n >= 1 && values.size() >= static_cast<std::size_t>(n))
      break;
    values.push_back(std::move(pair.item));
  }
  return listOf(std::move(values));
}

// What `most` and `unique` tell items apart by: the text form, canonically equal texts alike
// (composed), letter case kept.
std::string textKey(const Value &value) { return nfc(value.asText()); }

// Counts items by text and returns the first item seen of each of the n most frequent texts. For
// a, b, b, a, c and n = 2 the counts are 2, 2 and 1, and the tie leaves a before b.
Value most(const std::vector<Value> &present, std::int64_t n) {
  struct Entry {
    std::size_t first; // position among the present items
    std::size_t count = 0;
  };
  std::map<std::string, Entry> byText;
  // Iterators into a std::map survive later insertions, so they can be collected while the map
  // still grows.
  std::vector<std::map<std::string, Entry>::iterator> order;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // try_emplace leaves an existing entry alone, so `first` stays the position of the first
    // appearance.
    auto [found, added] = byText.try_emplace(textKey(present[i]), Entry{i});
    if (added)
      order.push_back(found);
    ++found->second.count;
  }
  // Keys are in order of first appearance, so a stable sort by count leaves ties in that order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto &x, const auto &y) { return x->second.count > y->second.count; });
  std::vector<Value> values;
  for (const auto &entry : order) {
    if (n < 1 || values.size() >= static_cast<std::size_t>(n))
      break;
    values.push_back(present[entry->second.first]);
  }
  return listOf(std::move(values));
}

} // namespace

std::string_view textValue(ListOp op) noexcept {
  // Indexes without a range check, so `op` must be one of the declared cases.
  return kListOpTexts[static_cast<std::size_t>(op)];
}

std::optional<ListOp> listOpFrom(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kListOpTexts.size(); ++i)
    if (kListOpTexts[i] == text)
      return static_cast<ListOp>(i);
  return std::nullopt;
}

std::optional<Value> run(ListOp op, const std::vector<Value::Item> &items, std::int64_t n,
                         const std::optional<std::vector<Value::Item>> &by) {
  const std::vector<Value> present = presentOf(items);
  // Negative counts become 0 before the conversion to an unsigned type, where -1 would turn into a
  // huge count.
  const std::size_t count = n < 1 ? 0 : static_cast<std::size_t>(n);
  switch (op) {
  case ListOp::asc:
  case ListOp::sort:
    return sorted(items, n, by, false);
  case ListOp::desc:
    return sorted(items, n, by, true);
  case ListOp::most:
    return most(present, n);
  case ListOp::firstN:
    // The count is capped at the number of present items, which keeps the iterators in range: n =
    // 9 over five items gives all five.
    return listOf({present.begin(), present.begin() + std::min(count, present.size())});
  case ListOp::lastN:
    return listOf({present.end() - std::min(count, present.size()), present.end()});
  case ListOp::item:
    // Positions start at 1, so n = 1 is the first present item and n = 0 gives none.
    if (count < 1 || count > present.size())
      return std::nullopt;
    return present[count - 1];
  case ListOp::count:
    return Value::number(static_cast<double>(present.size()));
  case ListOp::unique: {
    // insert reports whether the text was new, so the first item of each text stays and later ones
    // are dropped.
    std::set<std::string> seen;
    std::vector<Value> values;
    for (const Value &value : present)
      if (seen.insert(textKey(value)).second)
        values.push_back(value);
    return listOf(std::move(values));
  }
  case ListOp::reverse:
    return listOf({present.rbegin(), present.rend()});
  // Gaps are gone already; this also drops present values whose text is empty once trimmed.
  case ListOp::compact: {
    std::vector<Value> values;
    for (const Value &value : present)
      if (!internal::trimBlanks(value.asText()).empty())
        values.push_back(value);
    return listOf(std::move(values));
  }
  }
  return std::nullopt;
}

std::string collationLocale() {
  // The first variable that is set and not empty ends the search, even when it names "C": LC_ALL=C
  // gives the root locale although LANG may name another.
  for (const char *variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char *set = std::getenv(variable);
    if (set == nullptr || *set == '\0')
      continue;
    std::string name(set);
    // The cut comes before the test for "C", so "C.UTF-8" counts as "C" too.
    name = name.substr(0, name.find_first_of(".@"));
    return name == "C" || name == "POSIX" ? std::string() : name;
  }
  return {};
}

int compare(const std::optional<Value> &lhs, const std::optional<Value> &rhs) {
  return compareKeys(keyOf(lhs), keyOf(rhs), collator(collationLocale()));
}

} // namespace vkl::flows
