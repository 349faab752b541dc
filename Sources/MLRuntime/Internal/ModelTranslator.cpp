/*
 * Turns the bytes of a sound-classifier pipeline file into a program and a description of its
 * interface, or throws a ModelError that names what it cannot accept. Messages are read through
 * tables of field rules into plain records, and the pipeline's stage kinds are checked before a
 * stage is translated. The first stage becomes a fixed log-mel front end; the network layers after
 * it are then translated in file order. Stages and layers meet through a shared map from blob name
 * to program variable and shape, so a blob must be produced before it is read. The last stage also
 * supplies the class labels and the scores, which are reshaped into the program's output.
 */
#include "MLRuntime/Internal/ModelTranslator.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Internal/ProtoReader.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

namespace vkl::mlrt::compiler {
namespace {

namespace pw = programwriter;
using proto::Field;
using proto::Reader;
using Shape = std::vector<int64_t>;

// The VGGish front end: 975 ms at 16 kHz in, 96 frames of 64 log-mel bands out.
constexpr int64_t kWindowSamples = 15600;
constexpr double kSampleRate = 16000.0;
constexpr int64_t kFrameSamples = 400;
constexpr int64_t kFrameHop = 160;
constexpr int64_t kFftLength = 512;
// A real signal's spectrum is mirrored, so 512 / 2 + 1 = 257 bins carry the whole of it.
constexpr int64_t kSpectrumBins = kFftLength / 2 + 1;
// 1 + (15600 - 400) / 160 = 96 frames. The convolution in preprocessing() runs without padding, so
// its output length must come to the same number.
constexpr int64_t kFrames = 1 + (kWindowSamples - kFrameSamples) / kFrameHop;
constexpr int64_t kMelBands = 64;
constexpr double kMelLowHz = 125.0;
constexpr double kMelHighHz = 7500.0;
// Added to the mel energies before the logarithm, so silence gives log(0.01), about -4.6, and not
// minus infinity.
constexpr float kLogOffset = 0.01f;
// Compared with the data type the file declares for its input; another value is refused before the
// front end is built.
constexpr int64_t kFloat32Array = 65568;

// Bounds on what a file may ask for, far above any sound classifier's needs.
constexpr int64_t kMaxElements = int64_t{1} << 24;
// With both factors bounded by 65536, products such as (kernel - 1) * dilation stay near 2^32 and
// fit int64_t with ease.
constexpr int64_t kMaxExtent = int64_t{1} << 16;
constexpr std::size_t kMaxLayers = 4096;
constexpr std::size_t kMaxModels = 64;
constexpr std::size_t kMaxFeatures = 256;
constexpr std::size_t kMaxLabels = 65536;

// The program's own input and output names. They are fixed here, whatever the file calls its
// features.
constexpr const char *kInputName = "audioSamples";
constexpr const char *kOutputName = "classProbabilities";

// For files that may be well formed but ask for something this translator does not handle;
// invalid() is for files that contradict themselves or break a limit. Neither returns, so callers
// need no return statement after them.
[[noreturn]] void unsupported(const std::string &what) {
  throw ModelError(ModelError::Kind::unsupported, "unsupported in a sound classifier: " + what);
}
[[noreturn]] void invalid(const std::string &what) {
  throw ModelError(ModelError::Kind::invalidModel, "invalid model file: " + what);
}

struct Named {
  std::uint32_t number;
  const char *name;
};

// These names serve messages alone. Which kinds are accepted is decided by number in translate(),
// and a number missing here is still reported, as "kind N".
constexpr Named kModelKinds[] = {
    {200, "pipelineClassifier"},
    {201, "pipelineRegressor"},
    {202, "pipeline"},
    {300, "glmRegressor"},
    {301, "supportVectorRegressor"},
    {302, "treeEnsembleRegressor"},
    {303, "neuralNetworkRegressor"},
    {304, "bayesianProbitRegressor"},
    {400, "glmClassifier"},
    {401, "supportVectorClassifier"},
    {402, "treeEnsembleClassifier"},
    {403, "neuralNetworkClassifier"},
    {404, "kNearestNeighborsClassifier"},
    {500, "neuralNetwork"},
    {501, "itemSimilarityRecommender"},
    {502, "mlProgram"},
    {555, "customModel"},
    {556, "linkedModel"},
    {560, "classConfidenceThresholding"},
    {600, "oneHotEncoder"},
    {601, "imputer"},
    {602, "featureVectorizer"},
    {603, "dictVectorizer"},
    {604, "scaler"},
    {606, "categoricalMapping"},
    {607, "normalizer"},
    {609, "arrayFeatureExtractor"},
    {610, "nonMaximumSuppression"},
    {900, "identity"},
    {2000, "textClassifier"},
    {2001, "wordTagger"},
    {2002, "visionFeaturePrint"},
    {2003, "soundAnalysisPreprocessing"},
    {2004, "gazetteer"},
    {2005, "wordEmbedding"},
    {2006, "audioFeaturePrint"},
    {3000, "serializedModel"},
};

// How an activation's parameters become the arguments of its op.
enum class ActivationArgs { none, alpha, alphaAndBeta };

// Rows without an op are there so that the refusal can name the activation.
struct ActivationKind {
  std::uint32_t number;
  const char *name;
  const char *op = nullptr; // none: refused
  ActivationArgs args = ActivationArgs::none;
};

constexpr ActivationKind kActivations[] = {
    {5, "linear", "linear_activation", ActivationArgs::alphaAndBeta},
    {10, "ReLU", "relu"},
    {15, "leakyReLU", "leaky_relu", ActivationArgs::alpha},
    {20, "thresholdedReLU", "thresholded_relu", ActivationArgs::alpha},
    {25, "PReLU"},
    {30, "tanh", "tanh"},
    {31, "scaledTanh", "scaled_tanh", ActivationArgs::alphaAndBeta},
    {40, "sigmoid", "sigmoid"},
    {41, "sigmoidHard", "sigmoid_hard", ActivationArgs::alphaAndBeta},
    {50, "ELU", "elu", ActivationArgs::alpha},
    {60, "softsign", "softsign"},
    {70, "softplus", "softplus"},
    {71, "parametricSoftplus"},
};

// The row of `number`, or null.
template <class Row, std::size_t N> const Row *rowOf(const Row (&table)[N], std::uint32_t number) {
  // Works for any row type with a `number` member, and so serves the name tables, the field rules
  // and the layer kinds. The pointer leads into the table itself; the first matching row wins.
  for (const Row &row : table)
    if (row.number == number)
      return &row;
  return nullptr;
}

template <class Row, std::size_t N>
std::string nameOf(const Row (&table)[N], std::uint32_t number) {
  const Row *row = rowOf(table, number);
  return row ? std::string(row->name) : "kind " + std::to_string(number);
}

bool isUTF8(const std::string &text) {
  std::size_t k = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  while (k < text.size()) {
    const unsigned char c = s[k];
    // The lead byte tells how many continuation bytes follow; 9 marks a byte that cannot start a
    // character.
    const std::size_t extra = c < 0x80         ? 0
                              : (c >> 5) == 6  ? 1
                              : (c >> 4) == 14 ? 2
                              : (c >> 3) == 30 ? 3
                                               : 9;
    // A sequence must end inside the text: with 2 bytes in all, a two-byte lead at k = 1 gives 1 +
    // 1 >= 2 and is refused. The (extra == 0) term lets a plain ASCII byte in the last position
    // pass.
    if (extra == 9 || c == 0xC0 || c == 0xC1 || c > 0xF4 || k + extra >= text.size() + (extra == 0))
      return false;
    // Keeps the payload bits of the lead byte: five, four or three for one, two or three
    // continuation bytes. E2 82 AC starts as 2, then becomes 130 and at last 8364, which is
    // U+20AC.
    uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (std::size_t j = 1; j <= extra; ++j) {
      if ((s[k + j] & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (s[k + j] & 0x3F);
    }
    // Refuses characters written with more bytes than they need, code points past U+10FFFF and the
    // surrogate range. Overlong two-byte forms were already stopped by the test for C0 and C1.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    k += extra + 1;
  }
  return true;
}

// Text from the file passes through here before it is stored, because jsonText() later copies
// bytes from 0x80 up unchanged and relies on their being valid UTF-8.
std::string checkedText(const Field &field, const std::string &what) {
  std::string text = field.text();
  if (!isUTF8(text))
    invalid(what + " is not UTF-8 text");
  return text;
}

// The number of elements in a shape, 1 for an empty one. Also called just for its check, with the
// result dropped.
int64_t product(const Shape &dims, const std::string &what) {
  int64_t n = 1;
  for (int64_t d : dims) {
    // Dividing the limit keeps the multiplication from overflowing: with n = 4096 and d = 8192,
    // the limit divided by d is 2048, which is less than n, so the shape is refused before n
    // grows.
    if (d < 1 || d > kMaxElements || n > kMaxElements / d)
      invalid(what + " has a size outside 1 to " + std::to_string(kMaxElements));
    n *= d;
  }
  return n;
}

std::string shapeText(const Shape &shape) {
  std::string s = "[";
  for (std::size_t k = 0; k < shape.size(); ++k)
    s += (k ? ", " : "") + std::to_string(shape[k]);
  return s + "]";
}

// ---- messages read through tables of their fields ----------------------------------------------

// One field of a message being read: the message's reader (the parent of anything nested in the
// field) and the name that errors give the whole.
struct FieldAt {
  // These references hold for one call of a rule. readFields() reuses the same Field for the next
  // one, so a rule that needs a field later has to store a copy.
  const Reader &message;
  const Field &field;
  const std::string &what;
};

// What the field of one number does to the record its message is read into.
template <class Record> struct FieldRule {
  std::uint32_t number;
  // The rule tables hold std::function objects and are filled during static initialisation, so
  // translateModel() must not be called from the static initialiser of another source file.
  std::function<void(Record &, const FieldAt &)> read;
};

// Reads the fields in file order, each through the rule of its number; fields without a rule are
// skipped, as newer writers add some.
template <class Record, std::size_t N>
void readFields(Reader reader, Record &into, const FieldRule<Record> (&rules)[N],
                const std::string &what = {}) {
  // A number that occurs twice runs its rule twice. Rules made by stored() then keep the last
  // value, while those made by extentsField() append, unless the rule around them clears the list
  // first.
  Field field;
  while (reader.next(field))
    if (const FieldRule<Record> *rule = rowOf(rules, field.number))
      rule->read(into, {reader, field, what});
}

// A field stored in `member` as `decode` reads it.
template <class Record, class T, class Decode>
FieldRule<Record> stored(std::uint32_t number, T Record::*member, Decode decode) {
  // std::invoke lets `decode` be a member function such as &Field::int64, a lambda, or
  // std::identity, which keeps the undecoded Field itself for a later step.
  return {number, [member, decode](Record &record, const FieldAt &at) {
            record.*member = std::invoke(decode, at.field);
          }};
}

// Sizes and counts are capped just past the largest accepted, so the checks after reading
// refuse them by name.
int64_t cappedCount(const Field &field) {
  // The minimum is taken while the value is still unsigned; a huge one would otherwise turn
  // negative in the cast. A count of 2^40 comes out as 16777217, one past the limit.
  return static_cast<int64_t>(std::min<std::uint64_t>(field.uint64(), kMaxElements + 1));
}

// The returned lambda keeps the bare pointer, and the rule tables keep the lambda, so `what` has
// to be a string literal or something that lives as long.
auto textOf(const char *what) {
  return [what](const Field &field) { return checkedText(field, what); };
}

std::vector<int64_t> readExtents(const Field &field, std::vector<int64_t> &into,
                                 const std::string &what) {
  proto::appendInt64s(field, into, 4);
  // Zero passes here because the same reader serves padding amounts, where 0 is legal. Kernel
  // sizes, strides and dilations get their lower bound of 1 in pair().
  for (int64_t v : into)
    if (v < 0 || v > kMaxExtent)
      invalid(what + " holds " + std::to_string(v));
  return into;
}

// Kernel sizes, strides and the like; errors name them as the layer's `label`.
template <class Record>
FieldRule<Record> extentsField(std::uint32_t number, std::vector<int64_t> Record::*member,
                               const char *label) {
  return {number, [member, label](Record &record, const FieldAt &at) {
            readExtents(at.field, record.*member, at.what + label);
          }};
}

// A feature we do not translate, refused when the file turns it on.
template <class Record>
FieldRule<Record> refusedWhenSet(std::uint32_t number, const char *feature) {
  // A file that spells out the default, false, is accepted, since nothing is then asked for.
  return {number, [feature](Record &, const FieldAt &at) {
            if (at.field.boolean())
              unsupported(at.what + ": " + feature);
          }};
}

// A feature we do not translate, refused wherever it stands.
template <class Record> FieldRule<Record> refused(std::uint32_t number, const char *feature) {
  // Mere presence is enough here, because these fields stand for data that would be lost if they
  // were skipped.
  return {number,
          [feature](Record &, const FieldAt &at) { unsupported(at.what + ": " + feature); }};
}

// ---- description ----------------------------------------------------------------------------

const FieldRule<SourceFeature> kArrayTypeFields[] = {
    {1, [](SourceFeature &f, const FieldAt &at) { proto::appendInt64s(at.field, f.shape, 8); }},
    stored(2, &SourceFeature::dataType, &Field::int64),
};

// The number of the field is the whole information; its payload is not looked at.
FieldRule<SourceFeature> featureKind(std::uint32_t number, SourceFeature::Kind kind) {
  return {number, [kind](SourceFeature &f, const FieldAt &) { f.kind = kind; }};
}

const FieldRule<SourceFeature> kFeatureTypeFields[] = {
    featureKind(1, SourceFeature::Kind::int64),
    featureKind(2, SourceFeature::Kind::double_),
    featureKind(3, SourceFeature::Kind::string),
    featureKind(4, SourceFeature::Kind::image),
    {5,
     [](SourceFeature &f, const FieldAt &at) {
       f.kind = SourceFeature::Kind::multiArray;
       // Sizes are appended as they are read, so a repeated array type would turn [15600] into
       // [15600, 15600] without this.
       f.shape.clear();
       readFields(at.message.message(at.field, "ArrayFeatureType"), f, kArrayTypeFields);
     }},
    featureKind(6, SourceFeature::Kind::dictionary),
    featureKind(7, SourceFeature::Kind::sequence),
};

const FieldRule<SourceFeature> kFeatureFields[] = {
    stored(1, &SourceFeature::name, textOf("a feature name")),
    {3,
     [](SourceFeature &f, const FieldAt &at) {
       readFields(at.message.message(at.field, "FeatureType"), f, kFeatureTypeFields);
     }},
};

struct MetadataEntry {
  std::string key, value;
};

const FieldRule<MetadataEntry> kMetadataEntryFields[] = {
    stored(1, &MetadataEntry::key, textOf("a metadata key")),
    stored(2, &MetadataEntry::value, textOf("a metadata value")),
};

FieldRule<SourceDescription> metadataText(std::uint32_t number, const char *key) {
  return {number, [key](SourceDescription &d, const FieldAt &at) {
            d.metadata[key] = checkedText(at.field, "a metadata text");
          }};
}

const FieldRule<SourceDescription> kMetadataFields[] = {
    metadataText(1, "shortDescription"),
    metadataText(2, "versionString"),
    metadataText(3, "author"),
    metadataText(4, "license"),
    {100,
     [](SourceDescription &d, const FieldAt &at) {
       if (d.userDefined.size() >= kMaxFeatures)
         invalid("too many user-defined metadata entries");
       // A new entry for each field, so that a missing key or value is empty and not left over
       // from the one before. A repeated key keeps its last value.
       MetadataEntry entry;
       readFields(at.message.message(at.field, "metadata entry"), entry, kMetadataEntryFields);
       d.userDefined[entry.key] = entry.value;
     }},
};

FieldRule<SourceDescription> featureList(std::uint32_t number,
                                         std::vector<SourceFeature> SourceDescription::*list) {
  // The pointer to member lets inputs and outputs share this rule, with the limit applied to each
  // list by itself.
  return {number, [list](SourceDescription &d, const FieldAt &at) {
            if ((d.*list).size() >= kMaxFeatures)
              invalid("too many features in the description");
            SourceFeature feature;
            readFields(at.message.message(at.field, "FeatureDescription"), feature, kFeatureFields);
            (d.*list).push_back(std::move(feature));
          }};
}

const FieldRule<SourceDescription> kDescriptionFields[] = {
    featureList(1, &SourceDescription::inputs),
    featureList(10, &SourceDescription::outputs),
    stored(11, &SourceDescription::predictedFeatureName, textOf("predictedFeatureName")),
    stored(12, &SourceDescription::predictedProbabilitiesName,
           textOf("predictedProbabilitiesName")),
    {20, [](SourceDescription &,
            const FieldAt &) { unsupported("a description with several functions"); }},
    {100,
     [](SourceDescription &d, const FieldAt &at) {
       readFields(at.message.message(at.field, "Metadata"), d, kMetadataFields);
     }},
};

// One Model message: its version, description and the payload of its kind.
struct ModelRecord {
  int64_t specificationVersion = 0;
  SourceDescription description;
  // 0 means that no model field was found, which translate() reports as a file without a model.
  std::uint32_t kind = 0;
  // Kept undecoded, so that translate() can check the kinds of the whole pipeline before it opens
  // the contents of a stage.
  Field payload;
  std::optional<Reader> reader; // over the whole message, for nested readers' depth
};

ModelRecord readModel(Reader reader) {
  ModelRecord model;
  Field field;
  while (reader.next(field)) {
    if (field.number == 1) {
      model.specificationVersion = field.int64();
    } else if (field.number == 2) {
      // A second description replaces the first; without the reset its features would be added to
      // the earlier lists.
      model.description = {};
      readFields(reader.message(field, "ModelDescription"), model.description, kDescriptionFields);
    } else if (field.number >= 200) {
      // The payload is opened as a nested message later, so another wire type has to be refused
      // here. If several kinds occur, the last one stands.
      if (field.type != proto::WireType::bytes)
        invalid("the model kind " + nameOf(kModelKinds, field.number) + " is not a message");
      model.kind = field.number;
      model.payload = field;
    }
  }
  model.reader = reader;
  return model;
}

// ---- weights --------------------------------------------------------------------------------

// The values of one WeightParams, up to the count its layer needs.
struct WeightValues {
  int64_t expected = 0;
  std::vector<float> values;
  bool seen = false;
};

// Appends half-precision weights, stored as two bytes with the low byte first: 00 3C is read as
// 0x3C00, which is 1.0.
void appendHalves(WeightValues &w, const FieldAt &at) {
  const auto &bytes = at.field.payload;
  if (at.field.type != proto::WireType::bytes)
    invalid(at.what + ": float16 weights are not bytes");
  // Compared with the room still left, before anything is appended, so the vector cannot outgrow
  // its layer. With 10 expected and 8 present, 6 bytes are 3 values for 2 places and are refused.
  if (static_cast<int64_t>(bytes.size() / 2) > w.expected - static_cast<int64_t>(w.values.size()) ||
      bytes.size() % 2 != 0)
    invalid(at.what + ": float16 weights hold " + std::to_string(bytes.size()) +
            " bytes, expected " + std::to_string(2 * w.expected));
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
    w.values.push_back(halfToFloat(static_cast<std::uint16_t>(bytes[k] | (bytes[k + 1] << 8))));
  w.seen = true;
}

// Fields 1 and 2 fill the same vector, so a message that uses both must reach the expected count
// with the two together.
const FieldRule<WeightValues> kWeightFields[] = {
    {1,
     [](WeightValues &w, const FieldAt &at) {
       proto::appendFloats(at.field, w.values, static_cast<std::size_t>(w.expected));
       w.seen = true;
     }},
    {2, appendHalves},
    refused<WeightValues>(30, "quantized weights"),
    refused<WeightValues>(31, "quantized weights"),
    refused<WeightValues>(40, "quantized weights"),
};

// Decodes a weights field that must hold exactly `expected` values. `parent` has to be the reader
// of the message that contained the field, and `what` should read as a plural, as in "layer 'a'
// weights".
std::vector<float> readWeights(const Reader &parent, const Field &field, int64_t expected,
                               const std::string &what) {
  WeightValues weights;
  weights.expected = expected;
  readFields(parent.message(field, "WeightParams"), weights, kWeightFields, what);
  // `seen` separates a message without weight data from one whose data has the wrong length, so
  // that the error can say which it is.
  if (!weights.seen && expected > 0)
    invalid(what + " are missing");
  if (static_cast<int64_t>(weights.values.size()) != expected)
    invalid(what + " hold " + std::to_string(weights.values.size()) + " values, expected " +
            std::to_string(expected));
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // vector would be copied.
  return std::move(weights.values);
}

// [top, bottom, left, right] from BorderAmounts (`[H, W]` edge sizes).
std::vector<int64_t> readBorders(const Reader &parent, const Field &field,
                                 const std::string &what) {
  // Edges that the file leaves out stay 0.
  std::vector<int64_t> pad(4, 0);
  Reader reader = parent.message(field, "padding");
  Field p;
  while (reader.next(p)) {
    if (p.number != 1)
      continue;
    Reader borders = reader.message(p, "BorderAmounts");
    Field b;
    std::size_t axis = 0;
    while (borders.next(b)) {
      if (b.number != 10)
        continue;
      // A third entry would write past the four elements of `pad`.
      if (axis >= 2)
        invalid(what + " has more than two border amounts");
      Reader edges = borders.message(b, "EdgeSizes");
      Field e;
      while (edges.next(e)) {
        if (e.number == 1 || e.number == 2) {
          const std::uint64_t v = e.uint64();
          // Compared while still unsigned, so that a value above the int64_t range cannot pass as
          // a negative one.
          if (v > static_cast<std::uint64_t>(kMaxExtent))
            invalid(what + " pads by " + std::to_string(v));
          // Field 1 is the edge before and field 2 the edge after: on the second axis, field 2
          // lands at 2 * 1 + 1 = 3, the right side.
          pad[2 * axis + (e.number - 1)] = static_cast<int64_t>(v);
        }
      }
      // Position decides the axis, height first. An entry counts even if it holds no edges, so the
      // width amounts stay in their place.
      ++axis;
    }
  }
  return pad;
}

// Where a sliding window's padding comes from.
struct WindowPadding {
  // A layer without a padding field keeps `valid` with zero borders, which means no padding at
  // all. When several padding fields occur, the last one sets the kind.
  enum class Kind { valid, same, includeLastPixel } kind = Kind::valid;
  std::vector<int64_t> borders = std::vector<int64_t>(4, 0); // valid: top, bottom, left, right
  bool topLeftHeavy = false;                                 // same
  std::vector<int64_t> complete;                             // includeLastPixel: H, W
};

// 1 puts the odd padding element at the top or left; other values, or none, leave it at the bottom
// or right.
const FieldRule<WindowPadding> kSamePaddingFields[] = {
    {1, [](WindowPadding &p, const FieldAt &at) { p.topLeftHeavy = at.field.uint64() == 1; }},
};

const FieldRule<WindowPadding> kCompletePaddingFields[] = {
    extentsField(10, &WindowPadding::complete, " padding"),
};

template <class Record>
FieldRule<Record> bordersField(std::uint32_t number, WindowPadding Record::*padding) {
  return {number, [padding](Record &record, const FieldAt &at) {
            (record.*padding).kind = WindowPadding::Kind::valid;
            (record.*padding).borders = readBorders(at.message, at.field, at.what);
          }};
}

template <class Record>
FieldRule<Record> samePaddingField(std::uint32_t number, WindowPadding Record::*padding) {
  return {number, [padding](Record &record, const FieldAt &at) {
            (record.*padding).kind = WindowPadding::Kind::same;
            readFields(at.message.message(at.field, "SamePadding"), record.*padding,
                       kSamePaddingFields, at.what);
          }};
}

// ---- layer parameters -----------------------------------------------------------------------

struct ConvolutionParams {
  // One group is the default, and the rule for field 10 raises an explicit 0 to 1 as well.
  int64_t outputChannels = 0, kernelChannels = 0, groups = 1;
  std::vector<int64_t> kernel, stride, dilation;
  WindowPadding padding;
  bool hasBias = false;
  // Kept undecoded while the parameters are read, because the number of weights follows from
  // channels and kernel size, and the file may hold those later.
  std::optional<Field> weights, bias;
};

const FieldRule<ConvolutionParams> kConvolutionFields[] = {
    stored(1, &ConvolutionParams::outputChannels, cappedCount),
    stored(2, &ConvolutionParams::kernelChannels, cappedCount),
    {10,
     [](ConvolutionParams &p, const FieldAt &at) {
       // At least 1, so that convolution() can take a remainder by it, and at most 65537, so that
       // it fits the int32_t passed to the op.
       p.groups = std::max<int64_t>(
           1, static_cast<int64_t>(std::min<std::uint64_t>(at.field.uint64(), kMaxExtent + 1)));
     }},
    extentsField(20, &ConvolutionParams::kernel, " kernel size"),
    extentsField(30, &ConvolutionParams::stride, " stride"),
    extentsField(40, &ConvolutionParams::dilation, " dilation"),
    bordersField(50, &ConvolutionParams::padding),
    samePaddingField(51, &ConvolutionParams::padding),
    refusedWhenSet<ConvolutionParams>(60, "deconvolution"),
    stored(70, &ConvolutionParams::hasBias, &Field::boolean),
    stored(90, &ConvolutionParams::weights, std::identity()),
    stored(91, &ConvolutionParams::bias, std::identity()),
};

struct PoolingParams {
  std::uint64_t type = 0; // max, average, L2
  std::vector<int64_t> kernel, stride;
  WindowPadding padding;
  bool excludePadding = false, global = false;
};

const FieldRule<PoolingParams> kPoolingFields[] = {
    stored(1, &PoolingParams::type, &Field::uint64),
    extentsField(10, &PoolingParams::kernel, " kernel size"),
    extentsField(20, &PoolingParams::stride, " stride"),
    bordersField(30, &PoolingParams::padding),
    samePaddingField(31, &PoolingParams::padding),
    {32,
     [](PoolingParams &p, const FieldAt &at) {
       p.padding.kind = WindowPadding::Kind::includeLastPixel;
       // Amounts are appended, so a repeated padding message has to start from an empty list.
       p.padding.complete.clear();
       readFields(at.message.message(at.field, "ValidCompletePadding"), p.padding,
                  kCompletePaddingFields, at.what);
     }},
    stored(50, &PoolingParams::excludePadding, &Field::boolean),
    stored(60, &PoolingParams::global, &Field::boolean),
};

struct InnerProductParams {
  int64_t in = 0, out = 0;
  bool hasBias = false;
  std::optional<Field> weights, bias;
};

const FieldRule<InnerProductParams> kInnerProductFields[] = {
    stored(1, &InnerProductParams::in, cappedCount),
    stored(2, &InnerProductParams::out, cappedCount),
    stored(10, &InnerProductParams::hasBias, &Field::boolean),
    stored(20, &InnerProductParams::weights, std::identity()),
    stored(21, &InnerProductParams::bias, std::identity()),
    refusedWhenSet<InnerProductParams>(22, "int8 dynamic quantization"),
};

struct BatchnormParams {
  int64_t channels = 0;
  // 0 stands for not given; batchnorm() then uses 1e-5.
  float epsilon = 0;
  std::optional<Field> gamma, beta, mean, variance;
};

const FieldRule<BatchnormParams> kBatchnormFields[] = {
    stored(1, &BatchnormParams::channels, cappedCount),
    refusedWhenSet<BatchnormParams>(5, "batch norm computing its own mean and variance"),
    refusedWhenSet<BatchnormParams>(6, "batch norm computing its own mean and variance"),
    stored(10, &BatchnormParams::epsilon, &Field::float32),
    stored(15, &BatchnormParams::gamma, std::identity()),
    stored(16, &BatchnormParams::beta, std::identity()),
    stored(17, &BatchnormParams::mean, std::identity()),
    stored(18, &BatchnormParams::variance, std::identity()),
};

// Framing, window and the real DFT are one strided convolution: each output channel is one
// windowed cosine (the first 257) or sine (the next 257) of a spectrum bin. Built once.
const std::vector<float> &dftWeights() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // layout is [514, 1, 400]: output channel, input channel, sample.
  static const std::vector<float> weights = [] {
    const std::vector<float> window = hannWindow();
    std::vector<float> dft(static_cast<std::size_t>(2 * kSpectrumBins * kFrameSamples));
    for (int64_t k = 0; k < kSpectrumBins; ++k)
      for (int64_t n = 0; n < kFrameSamples; ++n) {
        // The cosine repeats every 512 steps, so reducing k * n as an integer loses nothing and
        // keeps the angle within one turn, where it is most exact. For k = 256 and n = 399, 102144
        // % 512 = 256, which is an angle of pi. The period is 512 although a frame has 400
        // samples, which equals padding the frame with zeros.
        const double angle =
            2.0 * std::numbers::pi * static_cast<double>((k * n) % kFftLength) / kFftLength;
        const double w = window[static_cast<std::size_t>(n)];
        dft[static_cast<std::size_t>(k * kFrameSamples + n)] =
            static_cast<float>(w * std::cos(angle));
        // The minus sign is that of the forward transform. The magnitude taken later squares it
        // away.
        dft[static_cast<std::size_t>((kSpectrumBins + k) * kFrameSamples + n)] =
            static_cast<float>(-w * std::sin(angle));
      }
    return dft;
  }();
  return weights;
}

// The mel weights as linear takes them: [band, bin]. Built once.
const std::vector<float> &melByBand() {
  static const std::vector<float> weights = [] {
    // melWeights() returns [bin, band]. Band 3 of bin 2 moves from 2 * 64 + 3 = 131 to 3 * 257 + 2
    // = 773.
    const std::vector<float> mel = melWeights();
    std::vector<float> byBand(mel.size());
    for (int64_t b = 0; b < kSpectrumBins; ++b)
      for (int64_t m = 0; m < kMelBands; ++m)
        byBand[static_cast<std::size_t>(m * kSpectrumBins + b)] =
            mel[static_cast<std::size_t>(b * kMelBands + m)];
    return byBand;
  }();
  return weights;
}

// ---- the program ----------------------------------------------------------------------------

struct Value {
  // A variable of the program with its shape. The shape is tracked here because the builders check
  // sizes and derive their output shapes from it.
  std::string var;
  Shape shape;
};

// One layer as its builder sees it: the layer's reader, the field of its kind and its inputs.
struct LayerCall {
  // References into the locals of layer(), valid while the builder runs.
  const Reader &reader;
  const Field &kind;
  const std::vector<Value> &inputs;
  const std::string &what;
  // layer() refuses a layer without inputs before it calls a builder, so there is a first one.
  const Value &x() const { return inputs.front(); }
};

// The layer's parameter message read into `into` by `rules`; the reader stays for its weights.
template <class Record, std::size_t N>
Reader readLayer(const LayerCall &call, const char *message, Record &into,
                 const FieldRule<Record> (&rules)[N]) {
  // The caller needs this reader as the parent when it later opens the weight fields that it kept
  // undecoded.
  Reader reader = call.reader.message(call.kind, message);
  readFields(reader, into, rules, call.what);
  return reader;
}

class Translator {
public:
  // `f_` refers to a function inside out.program, so `out` has to outlive the translator.
  explicit Translator(TranslatedModel &out) : out_(out), f_(out.program.function("main")) {}

  void translate(std::span<const std::uint8_t> bytes);

private:
  // A layer kind: its name in messages and the builder that translates it (none: refused).
  struct LayerKind {
    // To support another kind, give its row a builder, and set `severalInputs` if it takes more
    // than one blob; layer() enforces both. A builder has to return a shape of rank 4.
    std::uint32_t number;
    const char *name;
    Value (Translator::*build)(const LayerCall &) = nullptr;
    bool severalInputs = false;
  };
  static const LayerKind kLayerKinds[];

  // One network stage being read.
  struct Stage {
    Translator &translator;
    // Labels and the name of the probability blob are taken from the classifier stage alone.
    bool classifier = false;
    std::size_t layers = 0;
  };
  static const FieldRule<Stage> kNetworkFields[];
  static void readLabels(Stage &stage, const FieldAt &at);

  // The running number keeps names apart when stems repeat, as in v3_weight and v9_weight. Layer
  // and blob names from the file are not used, so they cannot collide or contain characters that
  // the program does not allow.
  std::string fresh(const std::string &stem) { return "v" + std::to_string(next_++) + "_" + stem; }

  // Adds one op and returns its result with `shape`, which the caller has worked out. The
  // arguments are evaluated before the call, so the constants made by ints(), floats() and
  // scalar() are requested ahead of the op that refers to them.
  Value op(const std::string &type, std::vector<std::pair<std::string, pw::Arg>> args,
           const std::string &stem, const Shape &shape, const std::string &name = {}) {
    // Called for its check. As each op result holds at most 2^24 elements, builders can multiply
    // the sizes of a blob without overflow.
    product(shape, "the result of " + type);
    const std::string var =
        f_.op(type, std::move(args), name.empty() ? fresh(stem) : name, pw::fp32(shape));
    return {var, shape};
  }
  std::string ints(const std::string &stem, const std::vector<int64_t> &values) {
    std::vector<int32_t> v;
    for (int64_t x : values) {
      // The program takes 32-bit integers; a larger value is refused here, where the cast below
      // would silently change it.
      if (x < INT32_MIN || x > INT32_MAX)
        invalid("a parameter outside 32 bits");
      v.push_back(static_cast<int32_t>(x));
    }
    return f_.intConstant(fresh(stem), pw::int32({static_cast<int64_t>(v.size())}), v);
  }
  std::string floats(const std::string &stem, const Shape &shape, const std::vector<float> &v) {
    return f_.constant(fresh(stem), pw::fp32(shape), v);
  }
  std::string scalar(const std::string &stem, float v) { return f_.scalar(fresh(stem), v); }
  std::string scalar(const std::string &stem, int32_t v) { return f_.scalar(fresh(stem), v); }
  std::string scalar(const std::string &stem, bool v) { return f_.scalar(fresh(stem), v); }
  // Without this overload a string literal would convert to bool, a standard conversion that is
  // preferred over the one to std::string.
  std::string scalar(const std::string &stem, const char *v) {
    return f_.scalar(fresh(stem), std::string(v));
  }
  // Does not compare element counts; callers have to make sure that both shapes hold the same
  // number.
  Value reshape(const Value &x, const Shape &shape) {
    return op("reshape", {{"x", x.var}, {"shape", ints("shape", shape)}}, "reshape", shape);
  }
  // Output axis k is input axis perm[k]: [1, 8, 4, 6] with {0, 2, 3, 1} becomes [1, 4, 6, 8]. The
  // entries of `perm` must be valid axes of `x`.
  Value transpose(const Value &x, const std::vector<int64_t> &perm) {
    Shape shape;
    for (int64_t p : perm)
      shape.push_back(x.shape[static_cast<std::size_t>(p)]);
    return op("transpose", {{"x", x.var}, {"perm", ints("perm", perm)}}, "transpose", shape);
  }

  void preprocessing(const ModelRecord &model);
  void network(const ModelRecord &model, bool classifier);
  void layer(const Reader &network, const Field &field);
  Value convolution(const LayerCall &call);
  Value pooling(const LayerCall &call);
  Value activation(const LayerCall &call);
  Value innerProduct(const LayerCall &call);
  Value batchnorm(const LayerCall &call);
  Value softmax(const LayerCall &call);
  // These two wrappers give the shared elementwise() the signature that LayerKind::build points
  // to.
  Value add(const LayerCall &call) { return elementwise(call, true); }
  Value multiply(const LayerCall &call) { return elementwise(call, false); }
  Value elementwise(const LayerCall &call, bool add);
  Value reshapeLayer(const LayerCall &call);
  Value flatten(const LayerCall &call);
  Value permute(const LayerCall &call);
  Value concat(const LayerCall &call);

  // The place where the order of layers is enforced: a name that is not yet in the map is an
  // error, whether it is misspelt or produced later in the file.
  const Value &blob(const std::string &name, const std::string &what) const {
    const auto found = blobs_.find(name);
    if (found == blobs_.end())
      invalid(what + " reads '" + name + "', which nothing before it produces");
    return found->second;
  }

  TranslatedModel &out_;
  pw::Function &f_;
  // Keyed by the file's blob names and kept across stages, which is how one stage's output reaches
  // the next.
  std::map<std::string, Value> blobs_;
  // The output of the latest layer. It holds the scores when the classifier names no probability
  // blob.
  std::string lastOutput_;
  std::string probabilityBlob_;
  int next_ = 0;
};

const Translator::LayerKind Translator::kLayerKinds[] = {
    {100, "convolution", &Translator::convolution},
    {120, "pooling", &Translator::pooling},
    {130, "activation", &Translator::activation},
    {140, "innerProduct", &Translator::innerProduct},
    {150, "embedding"},
    {160, "batchnorm", &Translator::batchnorm},
    {165, "mvn"},
    {170, "l2normalize"},
    {175, "softmax", &Translator::softmax},
    {180, "lrn"},
    {190, "crop"},
    {200, "padding"},
    {210, "upsample"},
    {211, "resizeBilinear"},
    {212, "cropResize"},
    {220, "unary"},
    {230, "add", &Translator::add, true},
    {231, "multiply", &Translator::multiply, true},
    {240, "average"},
    {245, "scale"},
    {250, "bias"},
    {260, "max"},
    {261, "min"},
    {270, "dot"},
    {280, "reduce"},
    {290, "loadConstant"},
    {300, "reshape", &Translator::reshapeLayer},
    {301, "flatten", &Translator::flatten},
    {310, "permute", &Translator::permute},
    {320, "concat", &Translator::concat, true},
    {330, "split"},
    {340, "sequenceRepeat"},
    {345, "reorganizeData"},
    {350, "slice"},
    {400, "simpleRecurrent"},
    {410, "gru"},
    {420, "uniDirectionalLSTM"},
    {430, "biDirectionalLSTM"},
    {500, "custom"},
    {950, "softmaxND"},
    {980, "concatND"},
    {985, "transpose"},
    {1045, "batchedMatmul"},
    {1120, "squeeze"},
    {1125, "expandDims"},
    {1130, "flattenTo2D"},
    {1140, "reshapeStatic"},
    {1155, "constantPad"},
    {1260, "reduceMax"},
    {1265, "reduceMin"},
    {1270, "reduceSum"},
    {1280, "reduceMean"},
    {1465, "pooling3d"},
    {1471, "convolution3d"},
};

const FieldRule<Translator::Stage> Translator::kNetworkFields[] = {
    {1,
     [](Stage &stage, const FieldAt &at) {
       // Counted per stage, since network() starts a new Stage for each. The layer is translated
       // at once, while the file is still being read.
       if (++stage.layers > kMaxLayers)
         invalid("too many layers");
       stage.translator.layer(at.message, at.field);
     }},
    {2, [](Stage &, const FieldAt &) { unsupported("image preprocessing in a network"); }},
    {100, readLabels},
    {101, readLabels},
    {200,
     [](Stage &stage, const FieldAt &at) {
       if (stage.classifier)
         stage.translator.probabilityBlob_ = checkedText(at.field, "labelProbabilityLayerName");
     }},
};

// Checks the pipeline and its input, then builds the front end, the networks and the output in
// that order. Because failures throw, the model being filled is incomplete after one.
void Translator::translate(std::span<const std::uint8_t> bytes) {
  ModelRecord top = readModel(Reader(bytes, "Model"));
  out_.description = top.description;
  // The version belongs to the model message and not to its description, so it is set after the
  // copy, which would overwrite it.
  out_.description.specificationVersion = top.specificationVersion;
  // Two wrappings are accepted: 202 is a pipeline itself, and 200 holds one in its field 1.
  if (top.kind != 200 && top.kind != 202)
    unsupported(top.kind ? "the model kind " + nameOf(kModelKinds, top.kind)
                         : std::string("a file without a model"));
  Reader pipelineReader = top.reader->message(top.payload, nameOf(kModelKinds, top.kind));
  if (top.kind == 200) {
    Field field;
    std::optional<Reader> inner;
    while (pipelineReader.next(field))
      if (field.number == 1)
        inner = pipelineReader.message(field, "Pipeline");
    if (!inner)
      invalid("the pipeline classifier holds no pipeline");
    // From here on both wrappings look the same, as a message whose field 1 repeats the stages.
    pipelineReader = *inner;
  }
  std::vector<ModelRecord> models;
  Field field;
  while (pipelineReader.next(field)) {
    if (field.number != 1)
      continue;
    if (models.size() >= kMaxModels)
      invalid("too many models in the pipeline");
    models.push_back(readModel(pipelineReader.message(field, "Model")));
  }
  // Two stages at least, so that the front and back checked below are different models.
  if (models.size() < 2)
    unsupported("a pipeline of " + std::to_string(models.size()) +
                " models (a sound classifier has a preprocessing stage and a classifier)");
  if (models.front().kind != 2003)
    unsupported("a pipeline that starts with " + nameOf(kModelKinds, models.front().kind));
  if (models.back().kind != 403)
    unsupported("a pipeline that ends with " + nameOf(kModelKinds, models.back().kind));
  // Stages between the first and the last have to be plain networks. With two models this loop
  // does not run.
  for (std::size_t k = 1; k + 1 < models.size(); ++k)
    if (models[k].kind != 500)
      unsupported("the pipeline stage " + nameOf(kModelKinds, models[k].kind));

  // The input declared by the outer model, which must match the window that preprocessing() is
  // built for.
  const auto &inputs = out_.description.inputs;
  if (inputs.size() != 1 || inputs[0].kind != SourceFeature::Kind::multiArray ||
      inputs[0].shape != Shape{kWindowSamples} || inputs[0].dataType != kFloat32Array)
    unsupported("a classifier input other than one float32 array of 15600 samples");

  // Has to come first, because it puts the blob into `blobs_` that the networks start from.
  preprocessing(models.front());
  // The last stage is translated as the classifier; with 3 models that is k = 2.
  for (std::size_t k = 1; k < models.size(); ++k)
    network(models[k], k + 1 == models.size());

  const std::string probabilities = probabilityBlob_.empty() ? lastOutput_ : probabilityBlob_;
  const Value &scores = blob(probabilities, "the classifier");
  const int64_t labels = static_cast<int64_t>(out_.classifier.classLabels.size());
  if (labels == 0)
    invalid("the classifier has no class labels");
  // Labels belong to scores by position, so the counts must agree. [1, 10, 1, 1] holds 10 values
  // and needs 10 labels.
  if (product(scores.shape, "the class scores") != labels)
    invalid("the class scores " + shapeText(scores.shape) + " do not hold " +
            std::to_string(labels) + " values");
  // Goes to op() directly, as reshape() would choose a fresh name and the output has to carry the
  // fixed one.
  const Value output = op("reshape", {{"x", scores.var}, {"shape", ints("shape", {labels})}},
                          "probabilities", {labels}, kOutputName);
  f_.output(output.var);
  out_.classifier.inputName = kInputName;
  out_.classifier.probabilitiesName = kOutputName;
  out_.classifier.windowSamples = kWindowSamples;
  out_.classifier.sampleRate = kSampleRate;
}

// Checks that the stage asks for the vggish front end, then emits it: framing and DFT as a
// convolution, magnitude, mel bands and logarithm.
void Translator::preprocessing(const ModelRecord &model) {
  Reader reader = model.reader->message(model.payload, "SoundAnalysisPreprocessing");
  Field field;
  bool vggish = false;
  while (reader.next(field)) {
    if (field.number == 20)
      vggish = true;
    else
      unsupported("the sound analysis preprocessing " + std::to_string(field.number));
  }
  if (!vggish)
    unsupported("a sound analysis preprocessing other than vggish");
  const auto &outputs = model.description.outputs;
  // The name of this output becomes the blob name under which the first network reads the frames,
  // so exactly one is needed.
  if (outputs.size() != 1 || outputs[0].kind != SourceFeature::Kind::multiArray)
    invalid("the preprocessing stage declares no single array output");

  f_.input(kInputName, pw::fp32({kWindowSamples}));
  const Value audio{kInputName, {kWindowSamples}};
  // The convolution expects batch, channel and length.
  const Value rows = reshape(audio, {1, 1, kWindowSamples});
  // Each stride of 160 samples yields one frame, and the 514 output channels hold the real parts
  // followed by the imaginary parts.
  const Value spectrum =
      op("conv",
         {{"x", rows.var},
          {"weight", floats("dft", {2 * kSpectrumBins, 1, kFrameSamples}, dftWeights())},
          {"strides", ints("strides", {kFrameHop})},
          {"pad_type", scalar("pad_type", "valid")},
          {"pad", ints("pad", {0, 0})},
          {"dilations", ints("dilations", {1})},
          {"groups", scalar("groups", int32_t{1})}},
         "dft", {1, 2 * kSpectrumBins, kFrames});
  // Cuts 257 channels out of the spectrum from `from` on; the end index is exclusive, so the
  // halves are 0 to 257 and 257 to 514.
  const auto half = [&](int64_t from, const std::string &stem) {
    return op("slice_by_index",
              {{"x", spectrum.var},
               {"begin", ints("begin", {0, from, 0})},
               {"end", ints("end", {1, from + kSpectrumBins, kFrames})}},
              stem, {1, kSpectrumBins, kFrames});
  };
  const Value re = half(0, "real");
  const Value im = half(kSpectrumBins, "imaginary");
  const Shape bins{1, kSpectrumBins, kFrames};
  const Value re2 = op("square", {{"x", re.var}}, "real2", bins);
  const Value im2 = op("square", {{"x", im.var}}, "imaginary2", bins);
  const Value power = op("add", {{"x", re2.var}, {"y", im2.var}}, "power", bins);
  // The mel bands are sums of magnitudes and not of powers, hence the square root.
  const Value magnitude = op("sqrt", {{"x", power.var}}, "magnitude", bins);
  // linear works along the last axis, so the bins move there: [1, 257, 96] becomes [1, 96, 257].
  const Value frames = transpose(magnitude, {0, 2, 1});
  const Value bands =
      op("linear",
         {{"x", frames.var},
          {"weight", floats("mel", {kMelBands, kSpectrumBins}, melByBand())},
          {"bias", floats("mel_bias", {kMelBands}, std::vector<float>(kMelBands, 0.0f))}},
         "mel", {1, kFrames, kMelBands});
  const Value offset = op("add", {{"x", bands.var}, {"y", scalar("log_offset", kLogOffset)}},
                          "mel_offset", {1, kFrames, kMelBands});
  const Value logMel = op("log", {{"x", offset.var}}, "log_mel", {1, kFrames, kMelBands});
  // [1, 96, 64] is channel 1, height 96 (frames), width 64 (bands) to the networks.
  blobs_[outputs[0].name] = reshape(logMel, {1, 1, kFrames, kMelBands});
}

void Translator::network(const ModelRecord &model, bool classifier) {
  Stage stage{*this, classifier};
  readFields(model.reader->message(model.payload, nameOf(kModelKinds, model.kind)), stage,
             kNetworkFields);
  // The description carries the labels as well. Stages before the classifier copy a list that is
  // still empty.
  out_.description.classLabels = out_.classifier.classLabels;
}

// Text labels (field 100) or integer ones (101); only the classifier stage's count.
void Translator::readLabels(Stage &stage, const FieldAt &at) {
  if (!stage.classifier)
    return;
  Reader labels = at.message.message(at.field, "class labels");
  Field l;
  auto &out = stage.translator.out_.classifier.classLabels;
  // A repeated label field replaces the earlier list.
  out.clear();
  while (labels.next(l)) {
    if (l.number != 1)
      continue;
    // Text labels come one to a field, while a single field can hold several packed integers.
    if (at.field.number == 100) {
      if (out.size() >= kMaxLabels)
        invalid("too many class labels");
      out.push_back(checkedText(l, "a class label"));
    } else {
      std::vector<int64_t> values;
      // Passes on the room still left under the label limit. The numbers are stored as decimal
      // text, so 7 becomes "7".
      proto::appendInt64s(l, values, kMaxLabels - out.size());
      for (int64_t v : values)
        out.push_back(std::to_string(v));
    }
  }
}

// Reads one layer, resolves its inputs by name, and lets the builder for its kind add the ops. The
// conditions that builders rely on are checked here: a single output, a suitable number of inputs
// and rank 4.
void Translator::layer(const Reader &network, const Field &field) {
  Reader reader = network.message(field, "NeuralNetworkLayer");
  std::string name;
  std::vector<std::string> inputs, outputs;
  std::optional<Field> kind;
  Field f;
  while (reader.next(f)) {
    // The size tests are part of the conditions for fields 2 and 3, so one name too many falls
    // through to the branch that refuses it.
    if (f.number == 1)
      name = checkedText(f, "a layer name");
    else if (f.number == 2 && inputs.size() < kMaxFeatures)
      inputs.push_back(checkedText(f, "a layer input"));
    else if (f.number == 3 && outputs.size() < kMaxFeatures)
      outputs.push_back(checkedText(f, "a layer output"));
    else if (f.number == 2 || f.number == 3)
      invalid("too many blobs in one layer");
    else if (f.number >= 100)
      kind = f;
  }
  const std::string what = "layer '" + name + "'";
  if (!kind)
    invalid(what + " has no kind");
  if (kind->type != proto::WireType::bytes)
    invalid(what + " has a kind that is not a message");
  if (outputs.size() != 1)
    unsupported(what + " with " + std::to_string(outputs.size()) + " outputs");
  std::vector<Value> values;
  for (const std::string &input : inputs)
    values.push_back(blob(input, what));
  // May be null for a number that is not in the table, so the messages below take their name from
  // nameOf().
  const LayerKind *known = rowOf(kLayerKinds, kind->number);
  if (values.empty() || (values.size() != 1 && !(known && known->severalInputs)))
    unsupported(what + " (" + nameOf(kLayerKinds, kind->number) + ") with " +
                std::to_string(values.size()) + " inputs");
  // Builders index shape[1] to shape[3] without a check of their own. elementwise() and concat()
  // also count on four axes in the further inputs, which holds because each builder returns a
  // shape of rank 4.
  if (values.front().shape.size() != 4)
    invalid(what + " reads a blob of rank " + std::to_string(values.front().shape.size()));
  if (!known || !known->build)
    unsupported(what + ": the layer kind " + nameOf(kLayerKinds, kind->number));
  // The right side is evaluated first, so a layer may write to the name that it reads; later
  // layers then see the new value.
  blobs_[outputs.front()] = (this->*known->build)({reader, *kind, values, what});
  lastOutput_ = outputs.front();
}

// Output size and [before, after] padding of one spatial axis.
struct Axis {
  int64_t out = 0, before = 0, after = 0;
};

// Padding for an output of in / stride, rounded up. With in = 96, kernel = 3 and stride = 2, out
// is 48 and the total is 47 * 2 + 3 - 96 = 1, which goes after the input, or before it when
// topLeftHeavy is set.
Axis samePadding(int64_t in, int64_t kernel, int64_t stride, bool topLeftHeavy) {
  Axis a;
  a.out = (in + stride - 1) / stride;
  // Negative when the stride skips past the end, as with kernel 1 and stride 2 on 96 elements; no
  // padding is needed then.
  const int64_t total = std::max<int64_t>(0, (a.out - 1) * stride + kernel - in);
  if (topLeftHeavy) {
    a.after = total / 2;
    a.before = total - a.after;
  } else {
    a.before = total / 2;
    a.after = total - a.before;
  }
  return a;
}

// Explicit padding with the output rounded down: 96 elements, padding 1 and 1, kernel 3 and stride
// 2 give (98 - 3) / 2 + 1 = 48. Both padding functions divide by `stride`, which pair() has made 1
// or more.
Axis validPadding(int64_t in, int64_t kernel, int64_t stride, int64_t before, int64_t after,
                  const std::string &what) {
  const int64_t padded = in + before + after;
  // Integer division rounds toward zero, so without this test (2 - 3) / 2 + 1 would claim one
  // output for a window that does not fit.
  if (padded < kernel)
    invalid(what + ": the kernel is larger than its input");
  return {(padded - kernel) / stride + 1, before, after};
}

// Height and width of a window parameter. An absent list means the fallback for both axes; a given
// one must have two values of 1 or more.
std::vector<int64_t> pair(std::vector<int64_t> values, int64_t fallback, const std::string &what) {
  if (values.empty())
    return {fallback, fallback};
  if (values.size() != 2)
    invalid(what + " needs two values");
  for (int64_t v : values)
    if (v < 1)
      invalid(what + " must be 1 or more");
  return values;
}

// Channel counts are checked and the padding is worked out before the weights are decoded, since
// these sizes say how many weights to expect.
Value Translator::convolution(const LayerCall &call) {
  ConvolutionParams p;
  const Reader reader = readLayer(call, "ConvolutionLayerParams", p, kConvolutionFields);
  const std::string &what = call.what;
  const Value &x = call.x();
  const std::vector<int64_t> kernel = pair(p.kernel, 3, what + " kernel size");
  const std::vector<int64_t> stride = pair(p.stride, 1, what + " stride");
  const std::vector<int64_t> dilation = pair(p.dilation, 1, what + " dilation");
  const int64_t C = x.shape[1];
  // The kernel covers the input channels of one group: 32 channels in 32 groups need
  // kernelChannels = 1. The output channels must also divide evenly among the groups.
  if (p.outputChannels < 1 || p.groups > C || p.kernelChannels * p.groups != C ||
      p.outputChannels % p.groups != 0)
    invalid(what + ": " + std::to_string(p.outputChannels) + " output and " +
            std::to_string(p.kernelChannels) + " kernel channels in " + std::to_string(p.groups) +
            " groups do not fit " + std::to_string(C) + " input channels");
  Axis axes[2];
  for (int k = 0; k < 2; ++k) {
    const int64_t in = x.shape[2 + k];
    // The span of a dilated kernel: size 3 with dilation 2 reaches over (3 - 1) * 2 + 1 = 5
    // elements.
    const int64_t effective = (kernel[k] - 1) * dilation[k] + 1;
    // Two kinds are enough here, because the convolution rules cannot set includeLastPixel.
    axes[k] = p.padding.kind == WindowPadding::Kind::same
                  ? samePadding(in, effective, stride[k], p.padding.topLeftHeavy)
                  : validPadding(in, effective, stride[k], p.padding.borders[2 * k],
                                 p.padding.borders[2 * k + 1], what);
  }
  const Shape weightShape{p.outputChannels, p.kernelChannels, kernel[0], kernel[1]};
  if (!p.weights)
    invalid(what + " has no weights");
  const std::vector<float> w =
      readWeights(reader, *p.weights, product(weightShape, what + " weights"), what + " weights");
  // The padding is passed as explicit amounts, top, bottom, left, right, so the op uses the same
  // numbers from which the output shape was computed.
  std::vector<std::pair<std::string, pw::Arg>> args = {
      {"x", x.var},
      {"weight", floats("weight", weightShape, w)},
      {"strides", ints("strides", stride)},
      {"pad_type", scalar("pad_type", "custom")},
      {"pad", ints("pad", {axes[0].before, axes[0].after, axes[1].before, axes[1].after})},
      {"dilations", ints("dilations", dilation)},
      {"groups", scalar("groups", static_cast<int32_t>(p.groups))}};
  // The flag decides: a bias that is present without it is ignored, and the flag without a bias is
  // an error.
  if (p.hasBias) {
    if (!p.bias)
      invalid(what + " has no bias");
    args.emplace_back("bias",
                      floats("bias", {p.outputChannels},
                             readWeights(reader, *p.bias, p.outputChannels, what + " bias")));
  }
  return op("conv", std::move(args), "conv",
            {x.shape[0], p.outputChannels, axes[0].out, axes[1].out});
}

Value Translator::pooling(const LayerCall &call) {
  PoolingParams p;
  readFields(call.reader.message(call.kind, "PoolingLayerParams"), p, kPoolingFields, call.what);
  const std::string &what = call.what;
  const Value &x = call.x();
  // The type indexes `names` further down, so it has to be bounded first.
  if (p.type > 2)
    invalid(what + ": pooling type " + std::to_string(p.type));
  // One value per channel over height and width; kernel, stride and padding do not matter then.
  if (p.global) {
    if (p.type == 2)
      unsupported(what + ": global L2 pooling");
    const char *reduction = p.type == 0 ? "reduce_max" : "reduce_mean";
    return op(reduction,
              {{"x", x.var}, {"axes", ints("axes", {2, 3})}, {"keep_dims", scalar("keep", true)}},
              "global_pool", {x.shape[0], x.shape[1], 1, 1});
  }
  const std::vector<int64_t> kernel = pair(p.kernel, 3, what + " kernel size");
  const std::vector<int64_t> stride = pair(p.stride, 1, what + " stride");
  const WindowPadding &padding = p.padding;
  Axis axes[2];
  for (int k = 0; k < 2; ++k) {
    const int64_t in = x.shape[2 + k];
    if (padding.kind == WindowPadding::Kind::same) {
      axes[k] = samePadding(in, kernel[k], stride[k], padding.topLeftHeavy);
    } else if (padding.kind == WindowPadding::Kind::valid) {
      axes[k] = validPadding(in, kernel[k], stride[k], padding.borders[2 * k],
                             padding.borders[2 * k + 1], what);
    } else {
      if (!padding.complete.empty() && padding.complete.size() != 2)
        invalid(what + " needs two padding amounts");
      // The same amount on both sides of the axis.
      const int64_t pad = padding.complete.empty() ? 0 : padding.complete[k];
      if (in + 2 * pad < kernel[k])
        invalid(what + ": the kernel is larger than its input");
      // Rounds up, so that a last, partial window still covers the final elements: in = 6, kernel
      // 3, stride 2 and no padding give (3 + 1) / 2 + 1 = 3, where rounding down would give 2.
      int64_t out = (in + 2 * pad - kernel[k] + stride[k] - 1) / stride[k] + 1;
      // Drops a last window that would start beyond the input, inside the end padding. With in =
      // 4, kernel 2, stride 3 and pad 1, out is 3 at first; the third window starts at 6, past 4 +
      // 1, so 2 remain.
      if (pad > 0 && (out - 1) * stride[k] >= in + pad)
        --out;
      // The last window may reach past the symmetric padding; it pads the rest at the end.
      axes[k] = {out, pad, std::max<int64_t>(pad, (out - 1) * stride[k] + kernel[k] - in - pad)};
      // Extra cells at the end do not change a maximum, but they can change an average or L2
      // result, so those types are accepted only while the padding stays symmetric.
      if (p.type != 0 && axes[k].after != pad)
        unsupported(what + ": an averaging pool whose last window passes the padding");
    }
  }
  // ceil_mode stays off because the rounding is already contained in the end padding: 6 elements
  // with one more at the end give (7 - 3) / 2 + 1 = 3.
  std::vector<std::pair<std::string, pw::Arg>> args = {
      {"x", x.var},
      {"kernel_sizes", ints("kernel", kernel)},
      {"strides", ints("strides", stride)},
      {"pad_type", scalar("pad_type", "custom")},
      {"pad", ints("pad", {axes[0].before, axes[0].after, axes[1].before, axes[1].after})},
      {"ceil_mode", scalar("ceil", false)}};
  // The one argument that just the average pool gets.
  if (p.type == 1)
    args.emplace_back("exclude_padding_from_average", scalar("exclude", p.excludePadding));
  static const char *const names[] = {"max_pool", "avg_pool", "l2_pool"};
  return op(names[p.type], std::move(args), "pool",
            {x.shape[0], x.shape[1], axes[0].out, axes[1].out});
}

Value Translator::activation(const LayerCall &call) {
  Reader reader = call.reader.message(call.kind, "ActivationParams");
  // The number of this nested field is the activation's kind; if there are several, the last one
  // counts.
  std::optional<Field> member;
  Field f;
  while (reader.next(f))
    member = f;
  if (!member)
    invalid(call.what + " names no activation");
  float alpha = 0, beta = 0;
  {
    Reader params = reader.message(*member, "activation parameters");
    Field p;
    while (params.next(p)) {
      // The wire type is checked because the kind is looked up only afterwards, and field 1 of a
      // kind that will be refused need not be a float. Parameters that are missing stay 0.
      if (p.number == 1 && p.type == proto::WireType::fixed32)
        alpha = p.float32();
      else if (p.number == 2 && p.type == proto::WireType::fixed32)
        beta = p.float32();
    }
  }
  const ActivationKind *kind = rowOf(kActivations, member->number);
  if (!kind || !kind->op)
    unsupported(call.what + ": the activation " + nameOf(kActivations, member->number));
  std::vector<std::pair<std::string, pw::Arg>> args = {{"x", call.x().var}};
  if (kind->args != ActivationArgs::none)
    args.emplace_back("alpha", scalar("alpha", alpha));
  if (kind->args == ActivationArgs::alphaAndBeta)
    args.emplace_back("beta", scalar("beta", beta));
  return op(kind->op, std::move(args), kind->op, call.x().shape);
}

// Flattens the blob to rows, applies linear, and returns to rank 4.
Value Translator::innerProduct(const LayerCall &call) {
  InnerProductParams p;
  const Reader reader = readLayer(call, "InnerProductLayerParams", p, kInnerProductFields);
  const std::string &what = call.what;
  const Value &x = call.x();
  // The blob is flattened with channels outermost, so the weights have to be in the order channel,
  // height, width. [1, 8, 4, 6] gives 192 features.
  const int64_t features = x.shape[1] * x.shape[2] * x.shape[3];
  if (p.in != features || p.out < 1)
    invalid(what + " takes " + std::to_string(p.in) + " inputs, its input holds " +
            std::to_string(features));
  if (!p.weights)
    invalid(what + " has no weights");
  const std::vector<float> w =
      readWeights(reader, *p.weights, product({p.out, p.in}, what + " weights"), what + " weights");
  // linear gets a bias in either case; it is zero for a layer without one.
  std::vector<float> b(static_cast<std::size_t>(p.out), 0.0f);
  if (p.hasBias) {
    if (!p.bias)
      invalid(what + " has no bias");
    b = readWeights(reader, *p.bias, p.out, what + " bias");
  }
  const Value rows = reshape(x, {x.shape[0], p.in});
  const Value y = op("linear",
                     {{"x", rows.var},
                      {"weight", floats("weight", {p.out, p.in}, w)},
                      {"bias", floats("bias", {p.out}, b)}},
                     "inner_product", {x.shape[0], p.out});
  // Later layers expect rank 4, so the outputs become channels of a 1 by 1 image.
  return reshape(y, {x.shape[0], p.out, 1, 1});
}

Value Translator::batchnorm(const LayerCall &call) {
  BatchnormParams p;
  const Reader reader = readLayer(call, "BatchnormLayerParams", p, kBatchnormFields);
  const std::string &what = call.what;
  const Value &x = call.x();
  if (p.channels != x.shape[1])
    invalid(what + " normalises " + std::to_string(p.channels) + " channels of " +
            std::to_string(x.shape[1]));
  // The order here fixes the indices into `vars` that the op below uses: gamma 0, beta 1, mean 2,
  // variance 3. Change both together.
  const std::pair<const char *, const std::optional<Field> *> statistics[] = {
      {"gamma", &p.gamma}, {"beta", &p.beta}, {"mean", &p.mean}, {"variance", &p.variance}};
  std::string vars[4];
  for (int k = 0; k < 4; ++k) {
    const auto &[name, field] = statistics[k];
    if (!*field)
      invalid(what + " has no " + name);
    vars[k] =
        floats(name, {p.channels}, readWeights(reader, **field, p.channels, what + " " + name));
  }
  return op("batch_norm",
            {{"x", x.var},
             {"mean", vars[2]},
             {"variance", vars[3]},
             {"gamma", vars[0]},
             {"beta", vars[1]},
             {"epsilon", scalar("epsilon", p.epsilon == 0 ? 1e-5f : p.epsilon)}},
            "batch_norm", x.shape);
}

// Axis 1 holds the channels, which is where innerProduct() and flatten() leave their values.
Value Translator::softmax(const LayerCall &call) {
  return op("softmax", {{"x", call.x().var}, {"axis", scalar("axis", int32_t{1})}}, "softmax",
            call.x().shape);
}

// Reads the small messages that consist of one number and, if `values` is given, a list of sizes
// or axes. The result is 0 when the number is absent, so 0 has to be the default meaning for the
// caller.
std::uint64_t modeOf(const Reader &r, const Field &kind, std::uint32_t number, const char *what,
                     std::vector<int64_t> *values = nullptr, std::uint32_t valuesNumber = 0) {
  Reader reader = r.message(kind, what);
  std::uint64_t mode = 0;
  Field f;
  while (reader.next(f)) {
    if (f.number == number && number != valuesNumber)
      mode = f.uint64();
    else if (values && f.number == valuesNumber)
      proto::appendInt64s(f, *values, 4);
  }
  return mode;
}

Value Translator::flatten(const LayerCall &call) {
  const Value &x = call.x();
  const std::uint64_t mode = modeOf(call.reader, call.kind, 1, "FlattenLayerParams");
  const int64_t features = x.shape[1] * x.shape[2] * x.shape[3];
  // Mode 1 flattens with the channels innermost. The number of features is the same, but a
  // following inner product sees them in another order.
  const Value ordered = mode == 1 ? transpose(x, {0, 2, 3, 1}) : x;
  return reshape(ordered, {x.shape[0], features, 1, 1});
}

Value Translator::reshapeLayer(const LayerCall &call) {
  const std::string &what = call.what;
  const Value &x = call.x();
  std::vector<int64_t> target;
  const std::uint64_t mode = modeOf(call.reader, call.kind, 2, "ReshapeLayerParams", &target, 1);
  // Four sizes start with the sequence length, which has to be 1; what remains is channels, height
  // and width.
  if (target.size() == 4) {
    if (target[0] != 1)
      unsupported(what + ": a reshape into several sequence steps");
    target.erase(target.begin());
  }
  if (target.size() != 3)
    invalid(what + " needs a target shape of three or four sizes");
  // product() also refuses sizes below 1, so a target of two negative sizes cannot match the input
  // by accident.
  if (product(target, what + " target") != x.shape[1] * x.shape[2] * x.shape[3])
    invalid(what + ": " + shapeText(target) + " does not hold the input " + shapeText(x.shape));
  if (mode != 1)
    return reshape(x, {x.shape[0], target[0], target[1], target[2]});
  // Mode 1 fills the target with channels innermost. For a target of [2, 3, 4], the channel-last
  // input is reshaped to [N, 3, 4, 2], and the transpose below makes it [N, 2, 3, 4].
  const Value last =
      reshape(transpose(x, {0, 2, 3, 1}), {x.shape[0], target[1], target[2], target[0]});
  return transpose(last, {0, 3, 1, 2});
}

Value Translator::permute(const LayerCall &call) {
  std::vector<int64_t> axis;
  modeOf(call.reader, call.kind, 0, "PermuteLayerParams", &axis, 1);
  std::vector<int64_t> sorted = axis;
  std::sort(sorted.begin(), sorted.end());
  // Comparing the sorted list catches missing, repeated and out-of-range axes at once, and makes
  // the indexing below valid.
  if (sorted != std::vector<int64_t>{0, 1, 2, 3})
    invalid(call.what + " is not a permutation of four axes");
  if (axis[0] != 0)
    unsupported(call.what + ": a permutation that moves the sequence axis");
  return transpose(call.x(), {0, axis[1], axis[2], axis[3]});
}

// Shared by the add and multiply layers. A single input is combined with the constant alpha; with
// several inputs alpha is not used.
Value Translator::elementwise(const LayerCall &call, bool add) {
  Reader reader = call.reader.message(call.kind, add ? "AddLayerParams" : "MultiplyLayerParams");
  float alpha = 0;
  Field f;
  while (reader.next(f))
    if (f.number == 1)
      alpha = f.float32();
  const std::vector<Value> &inputs = call.inputs;
  const char *type = add ? "add" : "mul";
  if (inputs.size() == 1)
    return op(type, {{"x", inputs[0].var}, {"y", scalar("alpha", alpha)}}, type, inputs[0].shape);
  // Folds the inputs from left to right, and holds a running product when `add` is false.
  Value sum = inputs[0];
  for (std::size_t k = 1; k < inputs.size(); ++k) {
    Shape shape(4);
    for (std::size_t d = 0; d < 4; ++d) {
      const int64_t a = sum.shape[d], b = inputs[k].shape[d];
      // Sizes must be equal, or one of them 1, on each axis; then the larger is the result. [1, 8,
      // 4, 6] with [1, 8, 1, 1] gives [1, 8, 4, 6].
      if (a != b && a != 1 && b != 1)
        invalid(call.what + ": " + shapeText(sum.shape) + " and " + shapeText(inputs[k].shape) +
                " do not broadcast");
      shape[d] = std::max(a, b);
    }
    sum = op(type, {{"x", sum.var}, {"y", inputs[k].var}}, type, shape);
  }
  return sum;
}

Value Translator::concat(const LayerCall &call) {
  if (modeOf(call.reader, call.kind, 100, "ConcatLayerParams") != 0)
    unsupported(call.what + ": a concatenation along the sequence axis");
  const std::vector<Value> &inputs = call.inputs;
  // No op is needed: the layer's output name becomes a second name for the same variable.
  if (inputs.size() == 1)
    return inputs[0];
  Shape shape = inputs[0].shape;
  shape[1] = 0;
  std::vector<std::string> vars;
  for (const Value &v : inputs) {
    if (v.shape[0] != shape[0] || v.shape[2] != shape[2] || v.shape[3] != shape[3])
      invalid(call.what + " joins blobs of different sizes");
    // Tested before each addition, so the sum cannot run away over many inputs; op() checks the
    // finished shape.
    if (shape[1] > kMaxElements)
      invalid(call.what + " is too large");
    shape[1] += v.shape[1];
    vars.push_back(v.var);
  }
  return op("concat",
            {{"values", pw::Arg::tuple(vars)},
             {"axis", scalar("axis", int32_t{1})},
             {"interleave", scalar("interleave", false)}},
            "concat", shape);
}

std::string jsonText(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed; bytes from 0x80 up would then count as below 0x20 and index `hex` with a
    // negative number.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// std::map iterates in key order, so equal entries give equal text.
std::string jsonObject(const std::map<std::string, std::string> &entries) {
  std::string out = "{";
  bool first = true;
  for (const auto &[key, value] : entries) {
    out += (first ? "" : ", ") + jsonText(key) + ": " + jsonText(value);
    first = false;
  }
  return out + "}";
}

} // namespace

// The periodic form of the window, divided by 400 and not by 399: it starts at 0 and reaches 1 at
// sample 200.
std::vector<float> hannWindow() {
  std::vector<float> window(static_cast<std::size_t>(kFrameSamples));
  for (int64_t n = 0; n < kFrameSamples; ++n)
    window[static_cast<std::size_t>(n)] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFrameSamples));
  return window;
}

// Triangular mel filters as [bin, band], 257 by 64. melByBand() transposes them for the program.
std::vector<float> melWeights() {
  const auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double low = mel(kMelLowHz), high = mel(kMelHighHz);
  // Band k rises from edge k to edge k + 1 and falls to edge k + 2, so 64 bands need 66 edges,
  // spaced evenly on the mel scale.
  double edges[kMelBands + 2];
  for (int64_t k = 0; k < kMelBands + 2; ++k)
    edges[k] = low + (high - low) * static_cast<double>(k) / (kMelBands + 1);
  std::vector<float> weights(static_cast<std::size_t>(kSpectrumBins * kMelBands), 0.0f);
  // The DC bin stays 0.
  for (int64_t b = 1; b < kSpectrumBins; ++b) {
    // Bins are 8000 / 256 = 31.25 Hz apart, so bin 32 lies at 1000 Hz, which is about 1000 mel.
    const double m = mel(static_cast<double>(b) * (kSampleRate / 2) / (kSpectrumBins - 1));
    for (int64_t k = 0; k < kMelBands; ++k) {
      // The two slopes of the triangle. The smaller one counts, with a peak of 1 at the middle
      // edge, and the clamp to 0 below cuts off bins outside the band.
      const double lower = (m - edges[k]) / (edges[k + 1] - edges[k]);
      const double upper = (edges[k + 2] - m) / (edges[k + 2] - edges[k + 1]);
      weights[static_cast<std::size_t>(b * kMelBands + k)] =
          static_cast<float>(std::max(0.0, std::min(lower, upper)));
    }
  }
  return weights;
}

// The translator is a temporary with references into `*model`, gone before the result is returned.
// If it throws, the half-filled model is freed with it.
std::unique_ptr<TranslatedModel> translateModel(std::span<const std::uint8_t> bytes) {
  auto model = std::make_unique<TranslatedModel>();
  Translator(*model).translate(bytes);
  return model;
}

// Describes a translated model for its users, with the classifier's fixed names and window beside
// the texts taken from the file. The strings pass through jsonText().
std::string interfaceJSON(const TranslatedModel &model) {
  const ClassifierInterface &c = model.classifier;
  const SourceDescription &d = model.description;
  std::string labels = "[";
  for (std::size_t k = 0; k < c.classLabels.size(); ++k)
    labels += (k ? ", " : "") + jsonText(c.classLabels[k]);
  labels += "]";
  // The sample rate is written as an integer, 16000, because std::to_string on a double would add
  // six decimals.
  return "{\n  \"inputName\": " + jsonText(c.inputName) +
         ",\n  \"probabilitiesName\": " + jsonText(c.probabilitiesName) +
         ",\n  \"windowSamples\": " + std::to_string(c.windowSamples) +
         ",\n  \"sampleRate\": " + std::to_string(static_cast<int64_t>(c.sampleRate)) +
         ",\n  \"classLabels\": " + labels +
         ",\n  \"predictedFeatureName\": " + jsonText(d.predictedFeatureName) +
         ",\n  \"predictedProbabilitiesName\": " + jsonText(d.predictedProbabilitiesName) +
         ",\n  \"metadata\": " + jsonObject(d.metadata) +
         ",\n  \"userDefined\": " + jsonObject(d.userDefined) + "\n}\n";
}

} // namespace vkl::mlrt::compiler
