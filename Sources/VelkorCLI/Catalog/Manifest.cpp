/*
 * Turns the catalog's JSON text into a Manifest and back, and answers look-ups on the result.
 * Decoding parses the text into an ordered JSON tree and walks it with Reader, which carries the
 * path of the object it stands on so that a failure names the exact spot; encode and encodeModel
 * write the same fields in the other direction. An EnumTable per enum serves both ways.
 * Manifest::shared decodes the embedded text on first use and keeps the result for the life of the
 * process, and a decode failure there aborts instead of throwing.
 */
#include "VelkorCLI/Catalog/Manifest.hpp"

#include "JSON/JSON.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vkl::catalog {
namespace {

using Json = nlohmann::ordered_json;

// Pairs enumerators with their JSON texts, so one table drives both decoding and encoding. Both
// look-ups scan the rows in order and compare texts exactly, including letter case.
template <typename E, std::size_t N> struct EnumTable {
  std::array<std::pair<E, std::string_view>, N> rows;

  std::string_view text(E value) const {
    for (const auto &row : rows)
      if (row.first == value)
        return row.second;
    return "other";
  }
  // Unknown text is not an error: the caller's fallback is returned, so a catalog with a newer
  // word still decodes. For example, "alpha" as a lifecycle becomes Lifecycle::other.
  E decode(std::string_view text, E fallback) const {
    for (const auto &row : rows)
      if (row.second == text)
        return row.first;
    return fallback;
  }
};

constexpr EnumTable<Lifecycle, 6> kLifecycle{{{{Lifecycle::stable, "stable"},
                                               {Lifecycle::beta, "beta"},
                                               {Lifecycle::experimental, "experimental"},
                                               {Lifecycle::deprecated, "deprecated"},
                                               {Lifecycle::other, "other"},
                                               {Lifecycle::closedBeta, "closed-beta"}}}};
// Ties the row count to the enum's numbering: closedBeta must have the value 5 for six rows. An
// enumerator inserted before it shifts that value and stops the build until the table is brought
// into line. The asserts below do the same for their enums.
static_assert(static_cast<int>(Lifecycle::closedBeta) + 1 == 6);
constexpr EnumTable<Visibility, 3> kVisibility{{{{Visibility::public_, "public"},
                                                 {Visibility::internal, "internal"},
                                                 {Visibility::other, "other"}}}};
static_assert(static_cast<int>(Visibility::other) + 1 == 3);
constexpr EnumTable<SDKStatus, 4> kSDKStatus{{{{SDKStatus::live, "live"},
                                               {SDKStatus::planned, "planned"},
                                               {SDKStatus::none, "none"},
                                               {SDKStatus::other, "other"}}}};
static_assert(static_cast<int>(SDKStatus::other) + 1 == 4);
constexpr EnumTable<Platform, 7> kPlatform{{{{Platform::apple, "apple"},
                                             {Platform::android, "android"},
                                             {Platform::linux, "linux"},
                                             {Platform::windows, "windows"},
                                             {Platform::web, "web"},
                                             {Platform::node, "node"},
                                             {Platform::other, "other"}}}};
static_assert(static_cast<int>(Platform::other) + 1 == 7);
constexpr EnumTable<Runtime, 5> kRuntime{{{{Runtime::coreml, "coreml"},
                                           {Runtime::litert, "litert"},
                                           {Runtime::mlx, "mlx"},
                                           {Runtime::pure, "pure"},
                                           {Runtime::other, "other"}}}};
static_assert(static_cast<int>(Runtime::other) + 1 == 5);
constexpr EnumTable<WeightsSource, 4> kWeightsSource{{{{WeightsSource::hub, "hub"},
                                                       {WeightsSource::bundled, "bundled"},
                                                       {WeightsSource::none, "none"},
                                                       {WeightsSource::other, "other"}}}};
static_assert(static_cast<int>(WeightsSource::other) + 1 == 4);
// Unlike the other enums here, this table has no row for "other", so reading a group from text
// goes through groupFromText, which can return none, and not through decodeEnum, which needs
// E::other.
constexpr EnumTable<Group, 3> kGroup{
    {{{Group::audio, "audio"}, {Group::text, "text"}, {Group::vision, "vision"}}}};
static_assert(static_cast<int>(Group::vision) + 1 == 3);

const char *typeName(const Json &value) {
  if (value.is_null())
    return "null";
  if (value.is_boolean())
    return "a boolean";
  if (value.is_number())
    return "a number";
  if (value.is_string())
    return "a string";
  if (value.is_array())
    return "an array";
  return "an object";
}

// One object being decoded, with the path that failure messages name.
class Reader {
public:
  // The element type follows from what the callback returns: one returning std::string gives a
  // vector of strings, one returning Model gives a vector of models.
  template <typename F>
  using Elements = std::vector<std::invoke_result_t<F, const Json &, const std::string &>>;

  Reader(const Json &object, std::string path) : object_(object), path_(std::move(path)) {}

  // The root has an empty path, so a top-level key is reported by its bare name, while a failure
  // on the document itself says "the document".
  static Reader root(const Json &value) {
    if (!value.is_object())
      fail("the document", "an object", value);
    return Reader(value, "");
  }

  std::string string(const char *key) const { return asString(required(key), at(key)); }
  std::optional<std::string> optionalString(const char *key) const {
    const Json *value = optional(key);
    if (!value)
      return std::nullopt;
    return asString(*value, at(key));
  }
  std::int64_t integer(const char *key) const { return asInteger(required(key), at(key)); }
  // Absence gives none, but a value that is present with the wrong type still fails. The other
  // optional reads follow the same rule.
  std::optional<std::int64_t> optionalInteger(const char *key) const {
    const Json *value = optional(key);
    if (!value)
      return std::nullopt;
    return asInteger(*value, at(key));
  }
  bool boolean(const char *key) const {
    const Json &value = required(key);
    if (!value.is_boolean())
      fail(at(key), "a boolean", value);
    return value.get<bool>();
  }
  Reader object(const char *key) const { return asObject(required(key), at(key)); }
  std::optional<Reader> optionalObject(const char *key) const {
    const Json *value = optional(key);
    if (!value)
      return std::nullopt;
    return asObject(*value, at(key));
  }
  template <typename F> Elements<F> array(const char *key, F element) const {
    return asArray(required(key), at(key), element);
  }
  template <typename F> std::optional<Elements<F>> optionalArray(const char *key, F element) const {
    const Json *value = optional(key);
    if (!value)
      return std::nullopt;
    return asArray(*value, at(key), element);
  }
  std::vector<std::string> strings(const char *key) const {
    return array(key, [](const Json &v, const std::string &p) { return asString(v, p); });
  }
  std::optional<std::vector<std::string>> optionalStrings(const char *key) const {
    return optionalArray(key, [](const Json &v, const std::string &p) { return asString(v, p); });
  }
  const Json &json() const { return object_; }
  const std::string &path() const { return path_; }

  // Being noreturn lets the checking functions end in a call to it without a return value. A
  // message reads, for example, "models[0].weights.source: expected a string, found a number".
  [[noreturn]] static void fail(const std::string &where, const char *expected, const Json &found) {
    throw ManifestDecodeError(where + ": expected " + expected + ", found " + typeName(found));
  }

  static std::string asString(const Json &value, const std::string &where) {
    if (!value.is_string())
      fail(where, "a string", value);
    return value.get<std::string>();
  }
  static std::int64_t asInteger(const Json &value, const std::string &where) {
    if (const auto integer = signed64(value))
      return *integer;
    if (value.is_number_float()) {
      // A number written with a fraction part is still an integer when it is a whole one.
      const double d = value.get<double>();
      // Accepts 3.0 as 3 and rejects 3.5. The lower bound is -2^63, which fits a signed 64-bit
      // integer; the upper literal rounds to 2^63, which does not, hence "<" there and ">=" below.
      // Without the range test the cast of a larger value would be undefined behaviour.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18)
        return static_cast<std::int64_t>(d);
    }
    fail(where, "an integer", value);
  }
  static Reader asObject(const Json &value, const std::string &where) {
    if (!value.is_object())
      fail(where, "an object", value);
    return Reader(value, where);
  }
  // Calls the callback with each element and its indexed path, such as "models[2]", keeping the
  // array's order. An empty array gives an empty vector, and the first element that fails ends the
  // whole decode.
  template <typename F>
  static Elements<F> asArray(const Json &value, const std::string &where, F element) {
    if (!value.is_array())
      fail(where, "an array", value);
    Elements<F> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
      out.push_back(element(value[i], where + "[" + std::to_string(i) + "]"));
    return out;
  }

private:
  std::string at(const char *key) const { return path_.empty() ? key : path_ + "." + key; }
  // Tells a missing key from a null value in the message, since the two are mended differently in
  // the catalog. The reference points into the parsed document.
  const Json &required(const char *key) const {
    const auto it = object_.find(key);
    if (it == object_.end())
      throw ManifestDecodeError(at(key) + ": required key is missing");
    if (it->is_null())
      throw ManifestDecodeError(at(key) + ": required value is null");
    return *it;
  }
  // A missing key and an explicit null both count as absent. The pointer leads into the parsed
  // document and is not owned by the caller.
  const Json *optional(const char *key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null())
      return nullptr;
    return &*it;
  }

  // Held by reference, so the parsed document must outlive its Readers. Manifest::decode keeps the
  // document in a local that lives until decoding ends, and the decoded structs receive copies of
  // the values.
  const Json &object_;
  std::string path_;
};

// Fails when the value is not a string, but maps an unknown string to E::other. It therefore works
// only for enums that have that enumerator.
template <typename E, std::size_t N>
E decodeEnum(const EnumTable<E, N> &table, const Json &value, const std::string &where) {
  return table.decode(Reader::asString(value, where), E::other);
}

Model::SDK decodeSDK(const Reader &r) {
  Model::SDK sdk;
  sdk.status = kSDKStatus.decode(r.string("status"), SDKStatus::other);
  sdk.package = r.optionalString("package");
  sdk.platforms = r.optionalArray(
      "platforms", [](const Json &v, const std::string &p) { return decodeEnum(kPlatform, v, p); });
  sdk.version = r.optionalString("version");
  return sdk;
}

// Reads the required fields through calls that throw, so a model is either complete or not
// returned at all. Keys it does not ask for are ignored.
Model decodeModel(const Reader &r) {
  Model m;
  m.id = r.string("id");
  m.name = r.string("name");
  m.tagline = r.string("tagline");
  m.summary = r.string("summary");
  m.category = r.string("category");
  m.lifecycle = kLifecycle.decode(r.string("lifecycle"), Lifecycle::other);
  m.visibility = kVisibility.decode(r.string("visibility"), Visibility::other);
  m.home = r.optionalString("home");

  // The "sdks" object must be present but may be empty. Its keys are data rather than fixed names,
  // so they are iterated and kept in document order, and the path is extended by hand to give, for
  // example, "models[0].sdks.swift".
  const Reader sdks = r.object("sdks");
  for (const auto &[key, value] : sdks.json().items())
    m.sdks.emplace_back(key, decodeSDK(Reader::asObject(value, sdks.path() + "." + key)));

  const Reader w = r.object("weights");
  m.weights.source = kWeightsSource.decode(w.string("source"), WeightsSource::other);
  m.weights.repo = w.optionalString("repo");
  m.weights.url = w.optionalString("url");
  m.weights.revision = w.optionalString("revision");
  m.weights.license = w.optionalString("license");

  m.runtime = r.array(
      "runtime", [](const Json &v, const std::string &p) { return decodeEnum(kRuntime, v, p); });
  m.variants = r.array("variants", [](const Json &v, const std::string &p) {
    const Reader vr = Reader::asObject(v, p);
    return Model::Variant{vr.string("id"), vr.boolean("default"), vr.optionalString("note")};
  });

  const Reader h = r.object("hub");
  m.hub.tags = h.strings("tags");
  m.hub.pipelineTag = h.optionalString("pipelineTag");
  m.hub.libraryName = h.optionalString("libraryName");

  // The block itself may be absent, but once it is there "basis" is required while the other three
  // fields stay optional.
  if (const auto l = r.optionalObject("languages")) {
    Model::Languages languages;
    languages.count = l->optionalInteger("count");
    languages.codes = l->optionalStrings("codes");
    languages.basis = l->string("basis");
    languages.source = l->optionalString("source");
    m.languages = std::move(languages);
  }
  if (const auto d = r.optionalObject("demo"))
    m.demo = Model::Demo{d->optionalString("space"), d->optionalString("embed"),
                         d->optionalString("page")};
  return m;
}

std::string lowercased(std::string_view text) {
  // Ids are ASCII: ICU's root-locale lowering of ASCII is A-Z to a-z, without ICU's start-up.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower(text);
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Leaves the key out when the value is absent instead of writing null. A present but empty list is
// still written, as [], so the difference survives a round trip.
template <typename T> void put(Json &object, const char *key, const std::optional<T> &value) {
  if (value)
    object[key] = *value;
}

template <typename E, std::size_t N>
Json texts(const EnumTable<E, N> &table, const std::vector<E> &values) {
  Json out = Json::array();
  for (const E value : values)
    out.push_back(std::string(table.text(value)));
  return out;
}

// Writes the keys in the order of these statements, because ordered_json keeps insertion order;
// moving a line changes the output text. An enum that was decoded from an unknown word comes out
// as "other", not as the word first read.
Json encodeModel(const Model &m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["tagline"] = m.tagline;
  j["summary"] = m.summary;
  j["category"] = m.category;
  j["lifecycle"] = std::string(textValue(m.lifecycle));
  j["visibility"] = std::string(textValue(m.visibility));
  put(j, "home", m.home);
  Json sdks = Json::object();
  for (const auto &[key, sdk] : m.sdks) {
    Json s = Json::object();
    s["status"] = std::string(textValue(sdk.status));
    put(s, "package", sdk.package);
    if (sdk.platforms)
      s["platforms"] = texts(kPlatform, *sdk.platforms);
    put(s, "version", sdk.version);
    sdks[key] = std::move(s);
  }
  j["sdks"] = std::move(sdks);
  Json w = Json::object();
  w["source"] = std::string(textValue(m.weights.source));
  put(w, "repo", m.weights.repo);
  put(w, "url", m.weights.url);
  put(w, "revision", m.weights.revision);
  put(w, "license", m.weights.license);
  j["weights"] = std::move(w);
  j["runtime"] = texts(kRuntime, m.runtime);
  Json variants = Json::array();
  for (const auto &v : m.variants) {
    Json o = Json::object();
    o["id"] = v.id;
    o["default"] = v.isDefault;
    put(o, "note", v.note);
    variants.push_back(std::move(o));
  }
  j["variants"] = std::move(variants);
  Json h = Json::object();
  h["tags"] = m.hub.tags;
  put(h, "pipelineTag", m.hub.pipelineTag);
  put(h, "libraryName", m.hub.libraryName);
  j["hub"] = std::move(h);
  if (m.languages) {
    Json l = Json::object();
    put(l, "count", m.languages->count);
    put(l, "codes", m.languages->codes);
    l["basis"] = m.languages->basis;
    put(l, "source", m.languages->source);
    j["languages"] = std::move(l);
  }
  // A demo with none of its fields is written as an empty object, which decodes again to a present
  // but empty demo. Skipping it would turn it into an absent one.
  if (m.demo) {
    Json d = Json::object();
    put(d, "space", m.demo->space);
    put(d, "embed", m.demo->embed);
    put(d, "page", m.demo->page);
    j["demo"] = std::move(d);
  }
  return j;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal:
// "im" does not start with "image".
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string_view textValue(Lifecycle value) { return kLifecycle.text(value); }
std::string_view textValue(Visibility value) { return kVisibility.text(value); }
std::string_view textValue(SDKStatus value) { return kSDKStatus.text(value); }
std::string_view textValue(Platform value) { return kPlatform.text(value); }
std::string_view textValue(Runtime value) { return kRuntime.text(value); }
std::string_view textValue(WeightsSource value) { return kWeightsSource.text(value); }
std::string_view textValue(Group value) { return kGroup.text(value); }

// Matches the exact lower-case text, so "Audio" gives none. Nothing is substituted for an unknown
// group; the caller has to handle the empty result.
std::optional<Group> groupFromText(std::string_view text) {
  for (const auto &row : kGroup.rows)
    if (row.second == text)
      return row.first;
  return std::nullopt;
}

// Returns a pointer into this model's own list, or null when the key is not there. It is valid
// only while the model lives and its list is unchanged, so do not call it on a temporary such as
// the result of Manifest::model.
const Model::SDK *Model::sdk(std::string_view key) const {
  for (const auto &entry : sdks)
    if (entry.first == key)
      return &entry.second;
  return nullptr;
}

// One live SDK is enough; planned ones do not count, and a model without SDKs gives false.
bool Model::ships() const {
  return std::any_of(sdks.begin(), sdks.end(),
                     [](const auto &entry) { return entry.second.status == SDKStatus::live; });
}

// Only the parse is wrapped, turning the library's exception into ManifestDecodeError. After that
// Reader checks each value's type before extracting it and throws the same error type itself, so
// callers have one type to catch for bad input.
Manifest Manifest::decode(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception &error) {
    throw ManifestDecodeError(std::string("the document is not valid JSON: ") + error.what());
  }
  const Reader r = Reader::root(document);
  Manifest m;
  m.schemaVersion = r.integer("schemaVersion");
  m.sdkVersion = r.string("sdkVersion");
  const Reader org = r.object("org");
  m.org = Org{org.string("name"), org.string("site"),     org.string("github"),
              org.string("hub"),  org.string("npmScope"), org.string("mavenGroup")};
  const Reader license = r.object("license");
  m.license = License{license.string("id"), license.string("url")};
  m.models = r.array("models", [](const Json &v, const std::string &p) {
    return decodeModel(Reader::asObject(v, p));
  });
  return m;
}

Manifest Manifest::decodeOrStop(std::string_view text) {
  try {
    return decode(text);
  } catch (const ManifestDecodeError &error) {
    // A broken embedded catalog is a defect of this build, not of anything the user did.
    std::fprintf(stderr, "embedded manifest did not decode: %s\n", error.what());
    // abort is not required to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
}

// The function-local static is initialised once even when several threads arrive together, and
// later calls return the same object. The reference stays good until static objects are destroyed
// at exit.
const Manifest &Manifest::shared() {
  static const Manifest manifest = decodeOrStop(embeddedManifestText());
  return manifest;
}

// Only the requested id is lowered, so "PIKTO" finds "pikto", while an id stored with capitals
// would never match. The first match is returned as a copy, independent of the manifest.
std::optional<Model> Manifest::model(std::string_view id) const {
  const std::string wanted = lowercased(id);
  for (const auto &m : models)
    if (m.id == wanted)
      return m;
  return std::nullopt;
}

// Sorts a copy, leaving models in document order. The comparison is by bytes, not by number, so
// "a-10" comes before "a-2"; equal ids keep their document order.
std::vector<Model> Manifest::byID() const {
  std::vector<Model> sorted = models;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Model &a, const Model &b) { return a.id < b.id; });
  return sorted;
}

std::string encode(const Manifest &manifest) {
  Json j = Json::object();
  j["schemaVersion"] = manifest.schemaVersion;
  j["sdkVersion"] = manifest.sdkVersion;
  // Each inner pair starts with a string, which makes the library build an object from the list
  // rather than an array of arrays.
  j["org"] = Json{{"name", manifest.org.name},         {"site", manifest.org.site},
                  {"github", manifest.org.github},     {"hub", manifest.org.hub},
                  {"npmScope", manifest.org.npmScope}, {"mavenGroup", manifest.org.mavenGroup}};
  j["license"] = Json{{"id", manifest.license.id}, {"url", manifest.license.url}};
  Json models = Json::array();
  for (const auto &m : manifest.models)
    models.push_back(encodeModel(m));
  j["models"] = std::move(models);
  // Indents by two spaces and adds no final newline. With its default settings dump throws on a
  // string that is not valid UTF-8.
  return j.dump(2);
}

// A pipeline tag, when present, decides alone and the hub tags are not looked at. Audio pipelines
// are matched whole and vision ones by prefix, so "image-classification" is vision and
// "text-classification" falls through to text.
Group groupOf(const Model &model) {
  if (const auto &tag = model.hub.pipelineTag) {
    static const std::set<std::string, std::less<>> audioPipelines = {
        "audio-classification", "audio-to-audio", "automatic-speech-recognition",
        "voice-activity-detection", "text-to-speech"};
    if (audioPipelines.count(*tag) != 0)
      return Group::audio;
    for (const std::string_view prefix : {"image", "video", "object-detection", "depth"})
      if (startsWith(*tag, prefix))
        return Group::vision;
    return Group::text;
  }
  // Reached only without a pipeline tag. Tags must match a listed word exactly, and audio is
  // tested first, so a model tagged both "video" and "audio" is audio. No match, or no tags, gives
  // text.
  const auto has = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(model.hub.tags.begin(), model.hub.tags.end(), [&](const std::string &tag) {
      return std::find(wanted.begin(), wanted.end(), tag) != wanted.end();
    });
  };
  if (has({"audio", "speech"}))
    return Group::audio;
  if (has({"image", "video", "vision", "face", "nsfw"}))
    return Group::vision;
  return Group::text;
}

} // namespace vkl::catalog
