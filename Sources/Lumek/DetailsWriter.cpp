/*
 * Writes the details as a flat run of numbers, strings and float arrays. The stream names no
 * field, so a reader must follow the same order, and adding, removing or moving a write changes
 * the format. Each optional section opens with a u32 of 1 or 0, and maps, detections, landmarks
 * and faces are preceded by their count. `Lumek::run` appends this block to the buffer that
 * already holds the JSON summary.
 */
#include "FFIBuffer/FFIBuffer.hpp"
#include "Lumek/Records.hpp"

#include <string>

namespace vkl::lumek {
namespace {

// std::map keeps its keys in byte order, which is code-point order for UTF-8.
void writeScores(FFIWriter &writer, const ScoreMap &map) {
  writer.u32(static_cast<std::int64_t>(map.size()));
  for (const auto &[key, value] : map) {
    writer.string(key);
    writer.f64(value);
  }
}

// Keys in numeric order (0, 90, 180, 270), not in the order of their text.
void writeRotation(FFIWriter &writer, const std::map<std::int64_t, double> &map) {
  // The layout matches `writeScores`, with 90 written as the string "90"; order by text would give
  // 0, 180, 270, 90.
  writer.u32(static_cast<std::int64_t>(map.size()));
  for (const auto &[key, value] : map) {
    writer.string(std::to_string(key));
    writer.f64(value);
  }
}

void writeDetections(FFIWriter &writer, const std::vector<Detection> &detections) {
  writer.u32(static_cast<std::int64_t>(detections.size()));
  for (const Detection &d : detections) {
    writer.string(d.label);
    // The confidence comes before the box here, but after it in `writeFace` and in the crops.
    for (double v : {d.confidence, d.box.x0, d.box.y0, d.box.x1, d.box.y1})
      writer.f64(v);
  }
}

void writePhoto(FFIWriter &writer, const Photo &photo) {
  writer.f32Array(photo.embedding);
  writeScores(writer, photo.type);
  writeScores(writer, photo.reject);
  writeScores(writer, photo.sensitive);
  writeScores(writer, photo.scenes);
  writeRotation(writer, photo.rotation);
  writer.f64(photo.aesthetic);
  writeScores(writer, photo.aestheticAttributes);
  writer.f64(photo.keeper);
  writer.f64(photo.cover);
  writeScores(writer, photo.blur);
  writer.f64(photo.bokeh);
  writeScores(writer, photo.pet);
  writeScores(writer, photo.peak);
}

void writeLayout(FFIWriter &writer, const Details::Layout &layout) {
  // The sizes go first so that a reader can shape the flat values that follow.
  writer.u32(layout.attention.width);
  writer.u32(layout.attention.height);
  writer.f32Array(layout.attention.values);
  writeDetections(writer, layout.people);
  writeDetections(writer, layout.pets);
  writeScores(writer, layout.shot);
  // Crops become one float array of five values each, box then score, narrowed from double: two
  // crops give ten values.
  std::vector<float> crops;
  for (const Crop &crop : layout.crops)
    for (double v : {crop.box.x0, crop.box.y0, crop.box.x1, crop.box.y1, crop.score})
      crops.push_back(static_cast<float>(v));
  writer.f32Array(crops);
}

void writeFace(FFIWriter &writer, const FaceDetails &face) {
  for (double v : {face.box.x0, face.box.y0, face.box.x1, face.box.y1, face.confidence})
    writer.f64(v);
  // The count makes face records vary in length, so a reader must read it to find where the next
  // field starts.
  writer.u32(static_cast<std::int64_t>(face.landmarks.size()));
  for (const Point &point : face.landmarks) {
    writer.f64(point.x);
    writer.f64(point.y);
  }
  for (double v : {face.isFace, face.isReal, face.eyesOpen})
    writer.f64(v);
  writeScores(writer, face.blink);
  writer.f64(face.smile);
  writeScores(writer, face.mouth);
  writeScores(writer, face.expression);
  writer.f64(face.looking);
  writeScores(writer, face.occlusion);
  writer.f64(face.sharp);
  writeScores(writer, face.lighting);
  writer.f64(face.keepsake);
  for (double v : {face.pose.yaw, face.pose.pitch, face.pose.roll})
    writer.f64(v);
  writer.f64(face.quality);
}

} // namespace

void Details::write(FFIWriter &writer) const {
  writer.u32(photo ? 1 : 0);
  if (photo)
    writePhoto(writer, *photo);
  writer.u32(layout ? 1 : 0);
  if (layout)
    writeLayout(writer, *layout);
  // An absent list writes only 0, while an empty one writes 1 and then a count of 0, which keeps
  // the two apart.
  writer.u32(faces ? 1 : 0);
  if (faces) {
    writer.u32(static_cast<std::int64_t>(faces->size()));
    for (const FaceDetails &face : *faces)
      writeFace(writer, face);
  }
  writer.u32(sharpness ? 1 : 0);
  if (sharpness) {
    writer.f64(sharpness->score);
    writer.u32(sharpness->blurMap.width);
    writer.u32(sharpness->blurMap.height);
    writer.f32Array(sharpness->blurMap.values);
  }
}

} // namespace vkl::lumek
