#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::flows {

// The number as a 64-bit integer when it is finite, of magnitude below 1e15 and integral (-0
// gives 0); otherwise none. Decides where numbers are written as whole numbers.
std::optional<std::int64_t> whole(double value);

// The one type that passes between flow steps. Immutable: every value is one shared box, so
// copies are cheap and share it. Safe to read from several threads at once.
class Value {
public:
  enum class Case { text, number, boolean, audio, video, image, file, record, list, stream };

  // A field of a record; should a key repeat, every lookup takes the first field with it.
  using Field = std::pair<std::string, Value>;
  // An item of a list or stream: a value, or a gap (no value at that position).
  using Item = std::optional<Value>;

  static Value text(std::string text);
  static Value number(double number);
  static Value boolean(bool value);
  // Path texts as the producing step formed them; nothing here touches the file system.
  static Value audio(std::string path);
  static Value video(std::string path);
  static Value image(std::string path);
  static Value file(std::string path);
  static Value record(std::vector<Field> fields);
  static Value list(std::vector<Item> items);
  static Value stream(std::vector<Item> items);

  // A stream of exactly these items, gaps included, when at least one is present; none when
  // every item is a gap or there are none.
  static std::optional<Value> sparse(std::vector<Item> items);

  Case which() const noexcept;

  // The payload of one case, none (or null) for every other case.
  const std::string *ifText() const noexcept;
  std::optional<double> ifNumber() const noexcept;
  std::optional<bool> ifBoolean() const noexcept;
  // The path of an audio, video, image or file value.
  const std::string *ifPath() const noexcept;
  const std::vector<Field> *ifRecord() const noexcept;
  // The items of a list or a stream.
  const std::vector<Item> *ifItems() const noexcept;

  // For a list or stream its items in order without the gaps; otherwise the value alone.
  std::vector<Value> present() const;

  // The text form: a number whole as an integer, else with "%.3f" ("nan" for a not-a-number);
  // a path its last component; a collection its present items joined by ", "; a record its
  // field "name", else "label", else "emoji", else "text", else its compact JSON. Throws
  // vkl::JSONEncodingError only for such a record holding text that is not UTF-8.
  std::string asText() const;

  // The numeric form: a text with its tabs and Unicode space separators trimmed, read whole by
  // C's strtod in the C locale and refused when it starts with white space (a line break); a
  // Boolean 1 or 0; any other case its text form read the same way, untrimmed.
  std::optional<double> asNumber() const;

  // The value of a record's first field with this key; none for every other case.
  std::optional<Value> operator[](std::string_view key) const;

  // The word that names the case in step messages: "list" for a stream too.
  std::string_view kind() const noexcept;

  // The JSON form: a whole number as an integer, a not-a-number or infinite number as null; a
  // path as {"audio": path} (and so on); a record as an object (a repeated key keeps its first
  // field); a collection as an array with null for each gap.
  nlohmann::json encoded() const;

  // The JSON text, keys sorted, "/" unescaped; pretty as the command-line program's documents.
  // Throws vkl::JSONEncodingError for text that is not UTF-8.
  std::string json(bool pretty) const;

private:
  struct Box;
  explicit Value(std::shared_ptr<const Box> box) : box_(std::move(box)) {}
  std::shared_ptr<const Box> box_;
};

// For the output layer: encodes as `Value::encoded`.
void to_json(nlohmann::json &json, const Value &value);

// Any JSON document as a Value: an object a record with its members sorted by code point and
// null members dropped; an array a list with a gap for each null; a Boolean, number (always a
// double) or string its case; a top-level null none.
struct JSONValue {
  std::optional<Value> value;

  // Throws vkl::MessageError for a binary or discarded nlohmann value.
  static JSONValue from(const nlohmann::json &document);
  // Parses JSON text first; throws nlohmann::json::parse_error for text that is not JSON.
  static JSONValue decode(std::string_view text);
};

} // namespace vkl::flows
