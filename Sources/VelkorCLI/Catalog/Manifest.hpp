#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PlatformSupport/MessageError.hpp"

// The model catalog compiled into the program: its records, its one-time decoding and the
// queries the commands ask of it. Kept in its own namespace, apart from the model store's
// per-snapshot manifest.
namespace vkl::catalog {

// Each enumeration decodes a string it does not know to `other`; `textValue` gives the raw value.
enum class Lifecycle { stable, beta, experimental, deprecated, other, closedBeta };
// `public_`: the case named "public", which is a keyword here.
enum class Visibility { public_, internal, other };
enum class SDKStatus { live, planned, none, other };
enum class Platform { apple, android, linux, windows, web, node, other };
enum class Runtime { coreml, litert, mlx, pure, other };
enum class WeightsSource { hub, bundled, none, other };

std::string_view textValue(Lifecycle value);
std::string_view textValue(Visibility value);
std::string_view textValue(SDKStatus value);
std::string_view textValue(Platform value);
std::string_view textValue(Runtime value);
std::string_view textValue(WeightsSource value);

struct Model {
  struct SDK {
    SDKStatus status = SDKStatus::other;
    std::optional<std::string> package;
    std::optional<std::vector<Platform>> platforms;
    std::optional<std::string> version;
    bool operator==(const SDK &) const = default;
  };
  struct Weights {
    WeightsSource source = WeightsSource::other;
    std::optional<std::string> repo;
    std::optional<std::string> url;
    std::optional<std::string> revision;
    std::optional<std::string> license;
    bool operator==(const Weights &) const = default;
  };
  struct Variant {
    std::string id;
    bool isDefault = false; // the key "default"
    std::optional<std::string> note;
    bool operator==(const Variant &) const = default;
  };
  struct Hub {
    std::vector<std::string> tags;
    std::optional<std::string> pipelineTag;
    std::optional<std::string> libraryName;
    bool operator==(const Hub &) const = default;
  };
  struct Languages {
    std::optional<std::int64_t> count;
    std::optional<std::vector<std::string>> codes;
    std::string basis;
    std::optional<std::string> source;
    bool operator==(const Languages &) const = default;
  };
  struct Demo {
    std::optional<std::string> space;
    std::optional<std::string> embed;
    std::optional<std::string> page;
    bool operator==(const Demo &) const = default;
  };

  std::string id;
  std::string name;
  std::string tagline;
  std::string summary;
  std::string category;
  Lifecycle lifecycle = Lifecycle::other;
  Visibility visibility = Visibility::other;
  std::optional<std::string> home;
  // In document order (a key written twice keeps its last value, at its first place).
  std::vector<std::pair<std::string, SDK>> sdks;
  Weights weights;
  std::vector<Runtime> runtime;
  std::vector<Variant> variants;
  Hub hub;
  std::optional<Languages> languages;
  std::optional<Demo> demo;

  // The SDK entry under `key`, or null.
  const SDK *sdk(std::string_view key) const;
  // True when some SDK, under any key, is live.
  bool ships() const;

  bool operator==(const Model &) const = default;
};

// The document did not match the schema; what() is the decoder's description of the failure.
class ManifestDecodeError : public MessageError {
public:
  using MessageError::MessageError;
};

struct Manifest {
  struct Org {
    std::string name;
    std::string site;
    std::string github;
    std::string hub;
    std::string npmScope;
    std::string mavenGroup;
    bool operator==(const Org &) const = default;
  };
  struct License {
    std::string id;
    std::string url;
    bool operator==(const License &) const = default;
  };

  std::int64_t schemaVersion = 0;
  std::string sdkVersion;
  Org org;
  License license;
  std::vector<Model> models;

  // The embedded catalog, decoded on the first call from any thread (concurrent first callers
  // wait for the one decoding) and immutable afterwards. A document that does not decode is a
  // build defect: the process stops with "embedded manifest did not decode: " and the reason.
  static const Manifest &shared();

  // Decodes a catalog document strictly. Throws ManifestDecodeError. Thread-safe.
  static Manifest decode(std::string_view json);

  // decode(), stopping the process as shared() does when the document is broken.
  static Manifest decodeOrStop(std::string_view json);

  // The first model whose id equals `id` after full Unicode lower-casing (nothing trimmed).
  std::optional<Model> model(std::string_view id) const;

  // The models sorted by id, stable; the catalog keeps its document order.
  std::vector<Model> byID() const;

  bool operator==(const Manifest &) const = default;
};

// The JSON text of the document compiled into the program.
std::string_view embeddedManifestText();
// Its "sdkVersion", and the "summary" of its first model with exactly this id (nothing when no
// model has it), taken from the document at build time: start-up needs them without decoding it.
std::string_view embeddedSDKVersion();
std::optional<std::string_view> embeddedSummary(std::string_view id);

// The records written back under the same keys: optional fields without a value are left out,
// enumerations become their raw values. Pretty-printed with two-space indentation.
std::string encode(const Manifest &manifest);

enum class Group { audio, text, vision };
inline constexpr std::array<Group, 3> allGroups = {Group::audio, Group::text, Group::vision};
std::string_view textValue(Group value);
// The group whose raw value is exactly `text`, as a command-line value.
std::optional<Group> groupFromText(std::string_view text);
// The model's group: from its pipeline tag when it has one, else from its hub tags.
Group groupOf(const Model &model);

} // namespace vkl::catalog
