/*
 * Builds the description of a program's function and tests shapes against it. describe() derives
 * constraints from the header's input types, then lets the function's FlexibleShapeInformation
 * attribute refine them with defaults, ranges and enumerated shapes. The constraint methods then
 * judge one array's shape at a time, while checkShapeSet() judges the inputs of a call together,
 * so it belongs after the separate checks.
 */
#include "MLRuntime/Internal/Description.hpp"

#include "MLRuntime/Internal/Tensor.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::mlrt {

namespace {

using mil::DType;

ModelError error(ModelError::Kind kind, const std::string &message) {
  return ModelError(kind, message);
}

} // namespace

// Booleans cross the boundary as int32, since multi-arrays have no boolean type; describe() still
// refuses boolean inputs. Types without a counterpart give nullopt, which callers must turn into
// their own error.
std::optional<MultiArrayDataType> boundaryType(DType t) {
  switch (t) {
  case DType::fp16:
    return MultiArrayDataType::float16;
  case DType::fp32:
    return MultiArrayDataType::float32;
  case DType::int32:
  case DType::boolean:
    return MultiArrayDataType::int32;
  default:
    return std::nullopt;
  }
}

namespace {

// A dict's items alternate key, value, so the loop steps by two and a trailing key without a value
// is passed over. The first match wins, and the pointer returned lives inside `dict`. A value that
// is not a dict acts as one without the key.
const mil::Value *dictEntry(const mil::Value &dict, std::string_view key) {
  if (dict.kind != mil::Value::Kind::dict)
    return nullptr;
  for (size_t k = 0; k + 1 < dict.items.size(); k += 2)
    if (!dict.items[k].strings.empty() && dict.items[k].strings[0] == key)
      return &dict.items[k + 1];
  return nullptr;
}

// Accepts both ways of writing a list of integers: a tensor, whose numbers are taken in stored
// order, or a list of scalar numbers. Fractions are cut toward zero; nullopt means some other
// form.
std::optional<std::vector<int64_t>> integerList(const mil::Value &v) {
  std::vector<int64_t> out;
  if (v.kind == mil::Value::Kind::tensor) {
    for (double d : v.numbers)
      out.push_back(static_cast<int64_t>(d));
    return out;
  }
  if (v.kind != mil::Value::Kind::list)
    return std::nullopt;
  for (const auto &item : v.items) {
    // The comparison is negated so that NaN fails too. The bound lies just under 2^53, up to which
    // a double holds whole numbers exactly.
    if (!item.isScalarNumber() || !(std::fabs(item.numbers[0]) < 9e15))
      return std::nullopt;
    out.push_back(static_cast<int64_t>(item.numbers[0]));
  }
  return out;
}

// The "EnumeratedShapes" entry: shape set name -> {input -> shape}. Each input gets the shapes
// the sets list for it (and its default); sets naming several inputs also bind them together.
void applyEnumeratedShapes(const mil::Value &sets, ModelDescription &d) {
  if (sets.kind != mil::Value::Kind::dict)
    throw error(ModelError::Kind::invalidModel,
                "function '" + d.functionName + "': EnumeratedShapes must map names to shapes");
  for (size_t k = 0; k + 1 < sets.items.size(); k += 2) {
    const mil::Value &set = sets.items[k + 1];
    std::map<std::string, std::vector<int64_t>, std::less<>> shapes;
    // A set that is not a dict skips this loop, leaves `shapes` empty and is reported below as an
    // empty set.
    for (size_t j = 0; set.kind == mil::Value::Kind::dict && j + 1 < set.items.size(); j += 2) {
      const mil::Value &key = set.items[j];
      auto shape = integerList(set.items[j + 1]);
      FeatureDescription *input = nullptr;
      for (auto &fd : d.inputs)
        if (!key.strings.empty() && fd.name == key.strings[0])
          input = &fd;
      if (!input || !shape || shape->size() != input->multiArrayConstraint.shape.size())
        throw error(ModelError::Kind::invalidModel,
                    "function '" + d.functionName +
                        "': an enumerated shape names no input or has the wrong rank");
      auto &listed = input->multiArrayConstraint.enumeratedShapes;
      // Two sets may give an input the same shape, say [1, 3]; it is listed once, while both sets
      // keep it.
      if (std::find(listed.begin(), listed.end(), *shape) == listed.end())
        listed.push_back(*shape);
      shapes.emplace(input->name, *shape);
    }
    if (shapes.empty())
      throw error(ModelError::Kind::invalidModel,
                  "function '" + d.functionName + "': an enumerated shape set is empty");
    d.enumeratedShapeSets.push_back(std::move(shapes));
  }
  // Runs after the sets are read, when the lists are complete. With default [1, 3] and sets giving
  // [1, 5] and [1, 7], the list becomes [1, 3], [1, 5], [1, 7]. Inputs that no set names keep
  // their ranges.
  for (auto &fd : d.inputs) {
    auto &c = fd.multiArrayConstraint;
    if (c.enumeratedShapes.empty())
      continue;
    // The default is always accepted; enumerated inputs have no ranges.
    if (std::find(c.enumeratedShapes.begin(), c.enumeratedShapes.end(), c.shape) ==
        c.enumeratedShapes.end())
      c.enumeratedShapes.insert(c.enumeratedShapes.begin(), c.shape);
    c.sizeRanges.clear();
  }
}

// The "DefaultShapes", "RangeDims" and "EnumeratedShapes" entries of a function's
// FlexibleShapeInformation, by input name. Entries of other forms are ignored: open dimensions
// then accept any size.
void applyFlexibleShapes(const mil::Function &f, ModelDescription &d) {
  std::vector<FeatureDescription> &inputs = d.inputs;
  const mil::Value *info = nullptr;
  for (const auto &[key, value] : f.attributes)
    if (key == "FlexibleShapeInformation")
      info = &value;
  if (!info || info->kind != mil::Value::Kind::tuple)
    return;
  // Kept aside until the loop ends, because the default added to each list must be the one
  // DefaultShapes sets, wherever that entry stands.
  const mil::Value *enumerated = nullptr;
  for (const auto &entry : info->items) {
    if (entry.kind != mil::Value::Kind::tuple || entry.items.size() != 2 ||
        entry.items[0].strings.empty())
      continue;
    const std::string &what = entry.items[0].strings[0];
    if (what == "EnumeratedShapes")
      enumerated = &entry.items[1];
    for (auto &input : inputs) {
      const mil::Value *v = dictEntry(entry.items[1], input.name);
      if (!v)
        continue;
      auto &c = input.multiArrayConstraint;
      if (what == "DefaultShapes") {
        // A default of another rank is ignored and the header's shape stays, so `shape` keeps the
        // rank the other checks compare with.
        auto shape = integerList(*v);
        if (shape && shape->size() == c.shape.size())
          c.shape = *shape;
      } else if (what == "RangeDims" && v->kind == mil::Value::Kind::list &&
                 v->items.size() == c.shape.size()) {
        // Collected apart and assigned once each pair has parsed, so an input does not end up with
        // fewer ranges than axes.
        std::vector<SizeRange> ranges;
        for (const auto &pair : v->items) {
          auto bounds = integerList(pair);
          if (!bounds || bounds->size() != 2)
            return;
          ranges.push_back({(*bounds)[0], (*bounds)[1]});
        }
        c.sizeRanges = ranges;
      }
    }
  }
  if (enumerated)
    applyEnumeratedShapes(*enumerated, d);
}

} // namespace

// Fills the names and the inputs; `outputs` is left empty here. Throws unsupported for inputs that
// are states, are not tensors or have an element type without a multi-array form.
ModelDescription describe(const mil::Program &program, const mil::Function &f,
                          const std::string &defaultName) {
  ModelDescription d;
  d.functionName = f.name;
  d.defaultFunctionName = defaultName;
  for (const auto &fn : program.functions)
    d.functionNames.push_back(fn.name);
  for (const auto &input : f.inputs) {
    if (input.type.kind == mil::Type::Kind::state)
      throw error(ModelError::Kind::unsupported,
                  "function '" + f.name + "': state input '" + input.name + "' is not supported");
    auto type =
        input.type.kind == mil::Type::Kind::tensor ? boundaryType(input.type.dtype) : std::nullopt;
    if (!type || input.type.dtype == DType::boolean)
      throw error(ModelError::Kind::unsupported, "function '" + f.name + "': input '" + input.name +
                                                     "' of type " + input.type.text() +
                                                     " is not supported");
    FeatureDescription fd;
    fd.name = input.name;
    fd.multiArrayConstraint.dataType = *type;
    bool open = false;
    // An open dimension defaults to 1. A header shape of [?, 3] gives shape [1, 3] with ranges 1
    // to unbounded and 3 to 3; a wholly fixed [2, 3] gets no ranges, which later means exact
    // comparison.
    for (const auto &dim : input.type.shape) {
      fd.multiArrayConstraint.shape.push_back(dim.isOpen() ? 1 : dim.size);
      open = open || dim.isOpen();
    }
    if (open)
      for (const auto &dim : input.type.shape)
        fd.multiArrayConstraint.sizeRanges.push_back(dim.isOpen() ? SizeRange{1, -1}
                                                                  : SizeRange{dim.size, dim.size});
    d.inputs.push_back(std::move(fd));
  }
  // Needs the inputs in place, as it finds them by name and compares ranks with their header
  // shapes.
  applyFlexibleShapes(f, d);
  return d;
}

// Inputs bound together by enumerated shape sets must match one set, or all be at their
// defaults; each input alone was already checked against its own list.
void checkShapeSet(const ModelDescription &d, const FeatureDictionary &inputs) {
  if (d.enumeratedShapeSets.empty())
    return;
  // Dereferences the lookup without a test, so the inputs asked for must already be known to be
  // present.
  auto shapeOf = [&](const std::string &name) { return inputs.find(name)->second.shape(); };
  auto matches = [&](const auto &set) {
    for (const auto &[name, shape] : set)
      if (shapeOf(name) != shape)
        return false;
    return true;
  };
  // Inputs without enumerated shapes take no part. Say a and b default to [1, 3] and [1, 4], and
  // the one set is a [1, 5], b [1, 6]: passing a [1, 5] with b [1, 4] satisfies both separate
  // lists, yet is neither all default nor a set, so it throws.
  bool allDefault = true;
  for (const auto &fd : d.inputs)
    if (!fd.multiArrayConstraint.enumeratedShapes.empty())
      allDefault = allDefault && shapeOf(fd.name) == fd.multiArrayConstraint.shape;
  if (allDefault)
    return;
  // The text for the error grows while the sets are searched and is dropped as soon as one
  // matches.
  std::string allowed;
  for (const auto &set : d.enumeratedShapeSets) {
    if (matches(set))
      return;
    std::string text;
    for (const auto &[name, shape] : set)
      text += (text.empty() ? "" : ", ") + name + " " + shapeText(shape);
    allowed += (allowed.empty() ? "" : " | ") + text;
  }
  std::string given;
  for (const auto &fd : d.inputs)
    if (!fd.multiArrayConstraint.enumeratedShapes.empty())
      given += (given.empty() ? "" : ", ") + fd.name + " " + shapeText(shapeOf(fd.name));
  throw error(ModelError::Kind::featureType,
              "inputs " + given + " match no enumerated shape set; the model accepts " + allowed);
}

// An enumerated list decides alone; otherwise the rank must agree, then each size equals the fixed
// one or lies within its range, bounds included.
bool MultiArrayConstraint::allows(const std::vector<int64_t> &candidate) const {
  if (!enumeratedShapes.empty())
    return std::find(enumeratedShapes.begin(), enumeratedShapes.end(), candidate) !=
           enumeratedShapes.end();
  if (candidate.size() != shape.size())
    return false;
  for (size_t k = 0; k < candidate.size(); ++k) {
    if (sizeRanges.empty()) {
      if (candidate[k] != shape[k])
        return false;
    } else {
      // Indexing by axis relies on `sizeRanges` being as long as `shape`, which describe() and the
      // RangeDims handling keep.
      const SizeRange &range = sizeRanges[k];
      if (candidate[k] < range.lower || (range.upper >= 0 && candidate[k] > range.upper))
        return false;
    }
  }
  return true;
}

// Follows the same precedence as allows(), so a message matches the test that failed. Ranges {1,
// -1} and {3, 3} read "[1..., 3...3]": an unbounded end is left blank and a fixed axis repeats its
// size.
std::string MultiArrayConstraint::allowedText() const {
  if (!enumeratedShapes.empty()) {
    std::string s;
    for (size_t k = 0; k < enumeratedShapes.size(); ++k)
      s += (k ? " | " : "") + shapeText(enumeratedShapes[k]);
    return s;
  }
  if (sizeRanges.empty())
    return shapeText(shape);
  std::string s = "[";
  for (size_t k = 0; k < sizeRanges.size(); ++k)
    s += (k ? ", " : "") + std::to_string(sizeRanges[k].lower) + "..." +
         (sizeRanges[k].upper < 0 ? "" : std::to_string(sizeRanges[k].upper));
  return s + "]";
}

// The pointer refers into `inputs`, so it lasts only as long as this description and its vector
// stay unchanged.
const FeatureDescription *ModelDescription::input(std::string_view name) const {
  for (const auto &f : inputs)
    if (f.name == name)
      return &f;
  return nullptr;
}

const FeatureDescription *ModelDescription::output(std::string_view name) const {
  for (const auto &f : outputs)
    if (f.name == name)
      return &f;
  return nullptr;
}

} // namespace vkl::mlrt
