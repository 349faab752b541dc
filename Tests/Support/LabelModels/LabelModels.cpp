/*
 * Builds a small sound-classifier model file in the protocol-buffer wire format. ProtoMessage
 * appends each field to its own buffer, and nesting a message copies the child's bytes at that
 * moment, so a child has to be finished before it is handed to its parent. tinyLabelModel works
 * out the weights and layers, soundClassifier wraps them in a three-stage pipeline, and
 * writeTinyLabelModel puts the bytes on disk. Layers are joined by blob name, so the name has to
 * match between the layer that writes a blob and the one that reads it.
 */
#include "LabelModels/LabelModels.hpp"

#include "MLRuntime/Float16.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vkl::testsupport {

// Emits seven bits per byte, lowest first, with the top bit set on each byte but the last. The
// value 300 becomes 0xAC 0x02, and 0 skips the loop and still gives one zero byte.
void ProtoMessage::putVarint(std::uint64_t value) {
  while (value >= 0x80) {
    data_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  data_.push_back(static_cast<std::uint8_t>(value));
}

// Field 403 with wire type 2 gives 3226, which takes two bytes, 0x9A 0x19.
void ProtoMessage::tag(std::uint32_t field, int wireType) {
  putVarint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType));
}

ProtoMessage &ProtoMessage::varint(std::uint32_t field, std::uint64_t value) {
  tag(field, 0);
  putVarint(value);
  return *this;
}

ProtoMessage &ProtoMessage::float32(std::uint32_t field, float value) {
  tag(field, 5);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  for (int k = 0; k < 4; ++k)
    data_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  return *this;
}

ProtoMessage &ProtoMessage::text(std::uint32_t field, std::string_view value) {
  return bytes(field,
               std::span(reinterpret_cast<const std::uint8_t *>(value.data()), value.size()));
}

ProtoMessage &ProtoMessage::bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
  tag(field, 2);
  putVarint(value.size());
  data_.insert(data_.end(), value.begin(), value.end());
  return *this;
}

// An empty message still writes its tag and a zero length. soundClassifier relies on this to mark
// a choice that carries no parameters, such as field 20, stored as A2 01 00.
ProtoMessage &ProtoMessage::message(std::uint32_t field, const ProtoMessage &value) {
  return bytes(field, value.data());
}

ProtoMessage &ProtoMessage::packedFloats(std::uint32_t field, std::span<const float> values) {
  std::vector<std::uint8_t> packed;
  for (float v : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int k = 0; k < 4; ++k)
      packed.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  return bytes(field, packed);
}

// The scratch message serves as a plain varint buffer without tags, because packed values share
// one tag and one length. The shape {96, 1} becomes the payload 60 01, and a negative value would
// take ten bytes.
ProtoMessage &ProtoMessage::packedInts(std::uint32_t field,
                                       const std::vector<std::int64_t> &values) {
  ProtoMessage packed;
  for (std::int64_t v : values)
    packed.putVarint(static_cast<std::uint64_t>(v));
  return bytes(field, packed.data());
}

ProtoMessage &ProtoMessage::raw(std::span<const std::uint8_t> value) {
  data_.insert(data_.end(), value.begin(), value.end());
  return *this;
}

// kind is itself the field number that params is stored under, so it alone selects the layer type;
// empty params still leave that field present.
ProtoMessage layer(std::string_view name, const std::vector<std::string> &inputs,
                   const std::vector<std::string> &outputs, std::uint32_t kind,
                   const ProtoMessage &params) {
  ProtoMessage m;
  m.text(1, name);
  for (const std::string &input : inputs)
    m.text(2, input);
  for (const std::string &output : outputs)
    m.text(3, output);
  return m.message(kind, params);
}

ProtoMessage weights(const std::vector<float> &values, bool float16) {
  ProtoMessage m;
  if (!float16)
    return m.packedFloats(1, values);
  std::vector<std::uint8_t> halves;
  for (float v : values) {
    const std::uint16_t h = mlrt::floatToHalf(v);
    halves.push_back(static_cast<std::uint8_t>(h));
    halves.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return m.bytes(2, halves);
}

namespace {

constexpr std::int64_t kFloat32 = 65568;

ProtoMessage arrayFeature(std::string_view name, const std::vector<std::int64_t> &shape) {
  ProtoMessage array;
  array.packedInts(1, shape).varint(2, kFloat32);
  return ProtoMessage().text(1, name).message(3, ProtoMessage().message(5, array));
}

ProtoMessage description(const std::vector<ProtoMessage> &inputs,
                         const std::vector<ProtoMessage> &outputs) {
  ProtoMessage d;
  for (const ProtoMessage &input : inputs)
    d.message(1, input);
  for (const ProtoMessage &output : outputs)
    d.message(10, output);
  return d;
}

} // namespace

ProtoMessage soundClassifier(const std::vector<ProtoMessage> &featureLayers,
                             const std::vector<ProtoMessage> &classifierLayers,
                             const std::vector<std::string> &labels,
                             std::string_view probabilityBlob) {
  const ProtoMessage samples = arrayFeature("audioSamples", {15600});
  const ProtoMessage features = arrayFeature(preprocessedBlob, {1, 96, 64});

  ProtoMessage preprocessing;
  preprocessing.varint(1, 4)
      .message(2, description({samples}, {features}))
      .message(2003, ProtoMessage().message(20, ProtoMessage()));

  ProtoMessage network;
  for (const ProtoMessage &l : featureLayers)
    network.message(1, l);
  ProtoMessage featureModel;
  featureModel.varint(1, 4).message(2, description({features}, {})).message(500, network);

  ProtoMessage classifier;
  for (const ProtoMessage &l : classifierLayers)
    classifier.message(1, l);
  ProtoMessage labelList;
  for (const std::string &label : labels)
    labelList.text(1, label);
  classifier.message(100, labelList).text(200, probabilityBlob);
  const ProtoMessage label =
      ProtoMessage().text(1, "classLabel").message(3, ProtoMessage().message(3, ProtoMessage()));
  const ProtoMessage probabilities =
      ProtoMessage()
          .text(1, "classLabelProbs")
          .message(3, ProtoMessage().message(6, ProtoMessage().message(2, ProtoMessage())));
  ProtoMessage classifierModel;
  classifierModel.varint(1, 4)
      .message(2, description({}, {label, probabilities}))
      .message(403, classifier);

  ProtoMessage pipeline;
  // The repeated field keeps the stages in the order added, which is the order the data flows:
  // samples to features, features to band values, band values to probabilities.
  pipeline.message(1, preprocessing).message(1, featureModel).message(1, classifierModel);

  ProtoMessage metadata;
  metadata.text(1, "Tiny sound classifier for tests").text(3, "velkor tests");
  ProtoMessage top;
  ProtoMessage topDescription = description({samples}, {label, probabilities});
  topDescription.text(11, "classLabel").text(12, "classLabelProbs").message(100, metadata);
  top.varint(1, 4).message(2, topDescription).message(200, ProtoMessage().message(1, pipeline));
  return top;
}

std::vector<std::uint8_t> tinyLabelModel(const TinyLabelModel &model) {
  if (model.labels.size() != model.toneHz.size())
    throw std::invalid_argument("one tone per label");
  // The 64 centres divide 125 to 7500 Hz, about 185 to 2773 mel, into 65 equal steps of about 39.8
  // mel, so dividing by 40 below measures distance in bands. A tone of 800 Hz is about 859 mel and
  // weighs band 16 (centre near 862) most, with a weight near 0.99 before scaling.
  const auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double low = mel(125.0), high = mel(7500.0);
  const std::int64_t labels = static_cast<std::int64_t>(model.labels.size());
  // Each label averages the log mel bands within about one band of its tone.
  std::vector<float> w;
  for (double hz : model.toneHz) {
    std::vector<double> row(64);
    double sum = 0;
    for (int band = 0; band < 64; ++band) {
      const double centre = low + (high - low) * (band + 1) / 65.0;
      const double d = (centre - mel(hz)) / 40.0;
      row[static_cast<std::size_t>(band)] = std::exp(-d * d);
      sum += row[static_cast<std::size_t>(band)];
    }
    // Dividing by the sum makes each row add up to 1, so a score is a weighted mean and labels
    // stay comparable wherever their tone falls. Rows follow label order, 64 weights each.
    for (double v : row)
      w.push_back(static_cast<float>(v / sum));
  }
  ProtoMessage pool;
  // The 96 by 1 window spans the whole time axis of the 1 × 96 × 64 input, leaving one mean per
  // band.
  pool.varint(1, 1).packedInts(10, {96, 1}).packedInts(20, {1, 1}).message(30, ProtoMessage());
  const std::vector<ProtoMessage> featureLayers = {
      layer("bandMeans", {preprocessedBlob}, {"bandMeans"}, 120, pool),
      layer("bandVector", {"bandMeans"}, {"bandVector"}, 301, ProtoMessage()),
  };
  ProtoMessage inner;
  // The 64 inputs and the label count have to agree with the number of weights and biases stored
  // below. The biases are zero and stay float32 even when the weights are halves.
  inner.varint(1, 64)
      .varint(2, static_cast<std::uint64_t>(labels))
      .varint(10, 1)
      .message(20, weights(w, model.float16Weights))
      .message(21, weights(std::vector<float>(static_cast<std::size_t>(labels), 0.0f)));
  const std::vector<ProtoMessage> classifierLayers = {
      layer("scores", {"bandVector"}, {"scores"}, 140, inner),
      layer("labelProbs", {"scores"}, {"labelProbs"}, 175, ProtoMessage()),
  };
  return soundClassifier(featureLayers, classifierLayers, model.labels, "labelProbs").data();
}

void writeBytes(const std::filesystem::path &file, std::span<const std::uint8_t> bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers a path that
  // cannot be created.
  if (!out)
    throw std::runtime_error("cannot write " + file.string());
}

void writeTinyLabelModel(const std::filesystem::path &file, const TinyLabelModel &model) {
  writeBytes(file, tinyLabelModel(model));
}

} // namespace vkl::testsupport
