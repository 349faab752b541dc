#pragma once

#include "VelkorFlows/Value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The operation of a `list` step.
enum class ListOp { desc, asc, most, firstN, lastN, item, count, unique, sort, reverse, compact };

// The name of each case, which is also what the `op` setting holds.
std::string_view textValue(ListOp op) noexcept;
// The case with exactly this name; none for any other text.
std::optional<ListOp> listOpFrom(std::string_view text) noexcept;

// The operation over `items` (gaps included; only the present ones take part): a `list` for
// every collection result, the item itself for `item` (none when n is outside 1 ... count), a
// number for `count`. Sorts order by `by`'s item at the same position, or by the item itself
// when `by` is none; they are stable, equal keys keeping their input order. `most` and `unique`
// tell items apart by their text form, letter case included, canonically equal texts alike.
// Thread-safe.
std::optional<Value> run(ListOp op, const std::vector<Value::Item> &items, std::int64_t n,
                         const std::optional<std::vector<Value::Item>> &by);

// -1, 0 or 1: finite numbers (`Value.asNumber`) by value, anything else by its text form (no
// value: the empty text) in the order file browsers use, where letter case is a minor
// difference and runs of digits compare by their value ("file2" before "file10"). The order is
// that of the collation locale: the first set of LC_ALL, LC_COLLATE and LANG, "C" and "POSIX"
// counting as none, else the root locale. Thread-safe.
int compare(const std::optional<Value> &lhs, const std::optional<Value> &rhs);

// The locale texts are ordered in: the name the environment gives as above without its
// encoding and modifier ("sv_SE" for "sv_SE.UTF-8"), or "" for the root locale.
std::string collationLocale();

} // namespace vkl::flows
