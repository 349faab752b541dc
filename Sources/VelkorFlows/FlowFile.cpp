#include "VelkorFlows/FlowFile.hpp"

#include "VelkorFlows/YAMLNodes.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

namespace vkl::flows {

namespace {

using yaml::Document;
using yaml::NodeId;
using yaml::NodeKind;

// The values of the document's tree, each alias counted as the whole tree it stands for, or
// limit + 1 when there are more. Children come before their parents in the arena, so one pass
// in arena order sizes every node once, an alias by its anchor's size, without expanding it.
std::size_t countValues(const Document &document, std::size_t limit) {
  // Every node of the arena lies in the root's tree at least once.
  if (document.nodeCount() > limit)
    return limit + 1;
  const auto over = static_cast<std::uint32_t>(limit + 1);
  static_assert(FlowFile::kMaxNodes < std::numeric_limits<std::uint32_t>::max() / 2);
  std::vector<std::uint32_t> sizes(document.nodeCount(), 0);
  const auto add = [over](std::uint32_t a, std::uint32_t b) { return std::min(over, a + b); };
  for (NodeId id = 0; id < document.nodeCount(); ++id) {
    std::uint32_t size = 1;
    switch (document.kind(id)) {
    case NodeKind::scalar:
      break;
    case NodeKind::alias:
      size = sizes[document.resolved(id)];
      break;
    case NodeKind::sequence:
      for (const NodeId item : document.items(id))
        size = add(size, sizes[item]);
      break;
    case NodeKind::mapping:
      for (const yaml::Pair &pair : document.pairs(id))
        size = add(add(size, sizes[pair.key]), sizes[pair.value]);
      break;
    }
    // The root is at least as large as any node of its tree.
    if (size > limit)
      return over;
    sizes[id] = size;
  }
  return document.hasRoot() ? sizes[document.root()] : 0;
}

std::optional<std::string> scalarText(const Document &document, NodeId id) {
  const NodeId node = document.resolved(id);
  if (document.kind(node) != NodeKind::scalar)
    return std::nullopt;
  return std::string(document.text(node));
}

// The value of a mapping's key; the later occurrence when the key repeats.
std::optional<NodeId> member(const Document &document, NodeId mapping, std::string_view key) {
  std::optional<NodeId> found;
  for (const yaml::Pair &pair : document.pairs(mapping)) {
    const NodeId name = document.resolved(pair.key);
    if (document.kind(name) == NodeKind::scalar && document.text(name) == key)
      found = pair.value;
  }
  return found;
}

std::optional<NodeId> mappingMember(const Document &document, NodeId mapping,
                                    std::string_view key) {
  const auto value = member(document, mapping, key);
  if (!value || document.kind(document.resolved(*value)) != NodeKind::mapping)
    return std::nullopt;
  return document.resolved(*value);
}

std::string textMember(const Document &document, NodeId mapping, std::string_view key) {
  const auto value = member(document, mapping, key);
  return value ? scalarText(document, *value).value_or("") : "";
}

std::string position(std::size_t n) { return std::to_string(n); }

FlowFile::Raw readRaw(const Document &document, NodeId element, std::size_t index) {
  const NodeId step = document.resolved(element);
  if (document.kind(step) != NodeKind::mapping)
    throw FlowFile::ReadError("step " + position(index) + " is not a mapping.");
  FlowFile::Raw raw;
  raw.index = index;
  const auto typeNode = member(document, step, "type");
  const auto type = typeNode ? scalarText(document, *typeNode) : std::nullopt;
  if (!type || type->empty())
    throw FlowFile::ReadError("step " + position(index) + " has no type.");
  raw.type = *type;
  if (Steps::ignored().count(raw.type) != 0)
    return raw;
  if (const auto with = mappingMember(document, step, "with"))
    for (const yaml::Pair &pair : document.pairs(*with))
      raw.with[scalarText(document, pair.key).value_or("")] = Param::from(document, pair.value);
  if (const auto uses = mappingMember(document, step, "uses"))
    for (const yaml::Pair &pair : document.pairs(*uses))
      raw.uses.emplace_back(scalarText(document, pair.key).value_or(""),
                            scalarText(document, pair.value).value_or(""));
  const auto idNode = member(document, step, "id");
  if (auto id = idNode ? scalarText(document, *idNode) : std::nullopt; id && !id->empty())
    raw.id = std::move(*id);
  return raw;
}

// A source split at its first dot, empty pieces left out: ".a.b" gives a and b, "a.b.c" gives
// a and b.c, "a..b" gives a and .b.
std::vector<std::string> sourcePieces(std::string_view source) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '.')
      continue;
    if (i > start)
      pieces.emplace_back(source.substr(start, i - start));
    start = i + 1;
    if (!pieces.empty())
      break;
  }
  if (start < source.size())
    pieces.emplace_back(source.substr(start));
  return pieces;
}

std::vector<std::string> portNames(const std::vector<Port> &ports) {
  std::vector<std::string> names;
  for (const Port &port : ports)
    names.push_back(port.id);
  return names;
}

const FlowStep *stepWithId(std::span<const FlowStep> steps, std::string_view id) {
  for (const FlowStep &step : steps)
    if (step.id == id)
      return &step;
  return nullptr;
}

const StepDef *known(const StepDefs &defs, std::string_view type) {
  const auto found = defs.find(type);
  return found == defs.end() ? nullptr : found->second;
}

// Reads of the YAML text, before any flow check.
Document parseDocument(std::string_view text) {
  yaml::Stream stream;
  try {
    stream = yaml::parse(text);
  } catch (const yaml::ParseError &error) {
    throw FlowFile::ReadError(std::string("the flow file is not valid YAML: ") + error.what());
  }
  if (stream.documents.size() > 1) {
    const Document &second = stream.documents[1];
    const yaml::Mark mark = second.start(second.root());
    throw FlowFile::ReadError(
        "the flow file is not valid YAML: it holds a second document, at line " +
        std::to_string(mark.line) + ", column " + std::to_string(mark.column));
  }
  const std::string shape = "a flow file is a YAML mapping with `flow: 1` and `steps`.";
  if (stream.documents.empty())
    throw FlowFile::ReadError(shape);
  Document document = std::move(stream.documents.front());
  if (!document.hasRoot() || document.kind(document.resolved(document.root())) != NodeKind::mapping)
    throw FlowFile::ReadError(shape);
  return document;
}

void checkIds(const std::vector<FlowFile::Raw> &raws) {
  std::map<std::string, std::vector<std::string>> unnamed;
  for (const FlowFile::Raw &raw : raws)
    if (!raw.id)
      unnamed[raw.type].push_back(position(raw.index));
  for (const auto &[type, positions] : unnamed)
    if (positions.size() >= 2)
      throw FlowFile::ReadError("steps " + listPhrase(positions) + " are " + type +
                                " steps without an id. Give all but one of them an id.");
  std::set<std::string, std::less<>> seen;
  for (const FlowFile::Raw &raw : raws) {
    const std::string &id = raw.id ? *raw.id : raw.type;
    if (!seen.insert(id).second)
      throw FlowFile::ReadError("two steps have the id " + id + ". Each step needs its own.");
  }
}

// Moves the raw step's settings into the step.
FlowStep wire(FlowFile::Raw &raw, std::span<const FlowStep> before,
              const std::set<std::string, std::less<>> &ids, const StepDefs &defs,
              std::vector<FlowProblem> &problems) {
  FlowStep step{raw.id.value_or(raw.type), raw.type, raw.id.has_value(),
                std::move(raw.with),       {},       {}};
  const StepDef *def = known(defs, step.type);
  if (!def)
    problems.push_back({step.id, step.id + ": velkor has no " + step.type + " step."});
  else if (def->unavailable)
    problems.push_back({step.id, step.id + ": " + *def->unavailable + "."});

  auto uses = raw.uses;
  std::stable_sort(uses.begin(), uses.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[input, source] : uses) {
    const std::vector<std::string> pieces = sourcePieces(source);
    if (pieces.size() != 2)
      throw FlowFile::ReadError(step.id + " uses " + input + ": " + source +
                                ". A source is a step id and an output, as sayla.words.");
    const std::string &sourceId = pieces[0];
    const std::string &output = pieces[1];
    const std::string named = step.id + " uses " + sourceId + "." + output + ", and ";
    const FlowStep *from = stepWithId(before, sourceId);
    if (!from) {
      if (ids.count(sourceId) != 0)
        throw FlowFile::ReadError(named + sourceId +
                                  " comes later. A step can only use the steps before it.");
      throw FlowFile::ReadError(named + "the flow has no step " + sourceId + ".");
    }
    if (def && !def->input(input))
      throw FlowFile::ReadError(step.id + " has no input " + input + ". Its inputs are " +
                                listPhrase(portNames(def->inputs)) + ".");
    const StepDef *fromDef = known(defs, from->type);
    if (fromDef && !fromDef->output(output))
      throw FlowFile::ReadError(named + from->type + " has no output " + output +
                                ". Its outputs are " + listPhrase(portNames(fromDef->outputs)) +
                                ".");
    step.uses[input] = Wire{sourceId, output};
  }

  if (!def)
    return step;
  for (const Port &input : def->inputs) {
    if (step.uses.count(input.id) != 0)
      continue;
    const FlowFile::Implied found = FlowFile::implied(input, before, defs);
    switch (found.which) {
    case FlowFile::Implied::Case::wire:
      step.uses[input.id] = found.wires.front();
      step.implied.insert(input.id);
      break;
    case FlowFile::Implied::Case::ambiguous: {
      std::vector<std::string> sources;
      for (const Wire &candidate : found.wires)
        sources.push_back(candidate.step + "." + candidate.port);
      problems.push_back({step.id, step.id + ": its " + input.id + " could come from " +
                                       listPhrase(sources) + ". Name one in `uses`."});
      break;
    }
    case FlowFile::Implied::Case::none:
      if (!input.optional)
        problems.push_back({step.id, step.id + ": no step before it gives its " + input.id +
                                         ". Add a step that does, or name one in `uses`."});
      break;
    }
  }
  return step;
}

} // namespace

std::size_t Wire::hash() const noexcept {
  const std::size_t a = std::hash<std::string>()(step);
  return a ^ (std::hash<std::string>()(port) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const StepDef *FlowStep::def() const { return Steps::find(type); }

const FlowStep *Flow::input() const {
  for (const FlowStep &step : steps)
    if (const StepDef *def = step.def(); def && def->category == StepCategory::input)
      return &step;
  return nullptr;
}

const FlowStep *Flow::step(std::string_view id) const { return stepWithId(steps, id); }

std::string listPhrase(std::span<const std::string> items, ListWord word) {
  const std::string conjunction = word == ListWord::andWord ? "and" : "or";
  std::string phrase;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && items.size() == 2)
      phrase += " " + conjunction + " ";
    else if (i > 0)
      phrase += i + 1 == items.size() ? ", " + conjunction + " " : ", ";
    phrase += items[i];
  }
  return phrase;
}

Flow FlowFile::read(std::string_view text) { return read(text, Steps::byType()); }

Flow FlowFile::read(std::string_view text, const StepDefs &defs) {
  if (text.size() > kMaxBytes)
    throw ReadError("the flow file is over 8MB.");
  const Document document = parseDocument(text);
  if (countValues(document, kMaxNodes) > kMaxNodes)
    throw ReadError("the flow file holds over a million values.");
  const NodeId root = document.resolved(document.root());

  const auto version = member(document, root, "flow");
  if (!version)
    throw ReadError("the file has no `flow: 1` line, so it is not a flow file.");
  const auto versionText = scalarText(document, *version);
  if (!versionText || yaml::integerReading(*versionText) != std::optional<std::int64_t>(1))
    throw ReadError("this is a version " + versionText.value_or("?") +
                    " flow file, and velkor reads version 1.");

  const auto stepsNode = member(document, root, "steps");
  if (!stepsNode || document.kind(document.resolved(*stepsNode)) != NodeKind::sequence)
    throw ReadError("the flow file has no list of `steps`.");

  Flow flow;
  flow.title = textMember(document, root, "title");
  flow.description = textMember(document, root, "description");
  flow.summary = textMember(document, root, "summary");

  std::vector<Raw> raws;
  std::size_t index = 0;
  for (const NodeId element : document.items(document.resolved(*stepsNode))) {
    Raw raw = readRaw(document, element, ++index);
    if (Steps::ignored().count(raw.type) == 0)
      raws.push_back(std::move(raw));
  }
  checkIds(raws);

  std::set<std::string, std::less<>> ids;
  for (const Raw &raw : raws)
    ids.insert(raw.id.value_or(raw.type));
  flow.steps.reserve(raws.size());
  for (Raw &raw : raws)
    flow.steps.push_back(wire(raw, flow.steps, ids, defs, flow.problems));
  return flow;
}

FlowFile::Implied FlowFile::implied(const Port &input, std::span<const FlowStep> before,
                                    const StepDefs &defs) {
  for (auto step = before.rbegin(); step != before.rend(); ++step) {
    const StepDef *def = known(defs, step->type);
    if (!def)
      continue;
    const Port *same = def->output(input.id);
    if (same &&
        (same->type == input.type || same->type == PortType::any || input.type == PortType::any))
      return Implied::to(Wire{step->id, same->id});
  }
  if (input.optional)
    return Implied::nothing();
  for (auto step = before.rbegin(); step != before.rend(); ++step) {
    const StepDef *def = known(defs, step->type);
    if (!def)
      continue;
    std::vector<Wire> candidates;
    for (const Port &output : def->outputs)
      if (input.type == PortType::any || output.type == input.type)
        candidates.push_back(Wire{step->id, output.id});
    if (candidates.empty())
      continue;
    if (candidates.size() == 1 || candidates.front().port == def->outputs.front().id)
      return Implied::to(std::move(candidates.front()));
    return Implied::among(std::move(candidates));
  }
  return Implied::nothing();
}

} // namespace vkl::flows
