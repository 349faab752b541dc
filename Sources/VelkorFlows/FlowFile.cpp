#include "VelkorFlows/FlowFile.hpp"

#include "VelkorFlows/YAMLNodes.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>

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

std::string textMember(const Document &document, NodeId mapping, std::string_view key) {
  const auto value = member(document, mapping, key);
  return value ? scalarText(document, *value).value_or("") : "";
}

std::string position(std::size_t n) { return std::to_string(n); }

// The values of a step's keys, the later occurrence where a key repeats: one walk over the step
// for all four.
struct StepKeys {
  std::optional<NodeId> type, id, with, uses;
};

StepKeys stepKeys(const Document &document, NodeId step) {
  StepKeys keys;
  for (const yaml::Pair &pair : document.pairs(step)) {
    const NodeId name = document.resolved(pair.key);
    if (document.kind(name) != NodeKind::scalar)
      continue;
    const std::string_view key = document.text(name);
    if (key == "type")
      keys.type = pair.value;
    else if (key == "id")
      keys.id = pair.value;
    else if (key == "with")
      keys.with = pair.value;
    else if (key == "uses")
      keys.uses = pair.value;
  }
  return keys;
}

std::optional<NodeId> asMapping(const Document &document, std::optional<NodeId> value) {
  if (!value || document.kind(document.resolved(*value)) != NodeKind::mapping)
    return std::nullopt;
  return document.resolved(*value);
}

// What the steps' reading keeps beside the steps until they are wired, in one list each rather
// than one record per step: a flow at the limits has hundreds of thousands of steps.
struct AsWritten {
  // Each step's 1-based position among the file's steps, `note` steps counted.
  std::vector<std::size_t> positions;
  // The explicit wires, (input, source) in file order: step i's are the range from
  // usesBegin[i] to usesBegin[i + 1].
  std::vector<std::pair<std::string, std::string>> uses;
  std::vector<std::size_t> usesBegin{0};

  std::span<std::pair<std::string, std::string>> usesOf(std::size_t step) {
    return std::span(uses).subspan(usesBegin[step], usesBegin[step + 1] - usesBegin[step]);
  }
};

// Reads one element of `steps` into the flow's steps, its id, type and settings; a `note` step
// is checked, then left out.
void readStep(const Document &document, NodeId element, std::size_t index,
              std::vector<FlowStep> &steps, AsWritten &written) {
  const NodeId node = document.resolved(element);
  if (document.kind(node) != NodeKind::mapping)
    throw FlowFile::ReadError("step " + position(index) + " is not a mapping.");
  const StepKeys keys = stepKeys(document, node);
  const NodeId type = keys.type ? document.resolved(*keys.type) : 0;
  if (!keys.type || document.kind(type) != NodeKind::scalar || document.text(type).empty())
    throw FlowFile::ReadError("step " + position(index) + " has no type.");
  if (Steps::ignored().count(document.text(type)) != 0)
    return;
  FlowStep &step = steps.emplace_back();
  step.type = document.text(type);
  if (const auto with = asMapping(document, keys.with))
    for (const yaml::Pair &pair : document.pairs(*with))
      step.with[scalarText(document, pair.key).value_or("")] = Param::from(document, pair.value);
  if (const auto uses = asMapping(document, keys.uses))
    for (const yaml::Pair &pair : document.pairs(*uses))
      written.uses.emplace_back(scalarText(document, pair.key).value_or(""),
                                scalarText(document, pair.value).value_or(""));
  written.usesBegin.push_back(written.uses.size());
  written.positions.push_back(index);
  const NodeId id = keys.id ? document.resolved(*keys.id) : 0;
  step.named = keys.id && document.kind(id) == NodeKind::scalar && !document.text(id).empty();
  step.id = step.named ? document.text(id) : std::string_view(step.type);
}

// A source split at its first dot, empty pieces left out: ".a.b" gives a and b, "a.b.c" gives
// a and b.c, "a..b" gives a and .b. None unless that makes two pieces.
std::optional<std::pair<std::string_view, std::string_view>> sourcePieces(std::string_view source) {
  std::array<std::string_view, 2> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '.')
      continue;
    if (i > start)
      pieces[count++] = source.substr(start, i - start);
    start = i + 1;
    if (count != 0)
      break;
  }
  if (start < source.size())
    pieces[count++] = source.substr(start);
  if (count != 2)
    return std::nullopt;
  return std::pair(pieces[0], pieces[1]);
}

std::vector<std::string> portNames(const std::vector<Port> &ports) {
  std::vector<std::string> names;
  for (const Port &port : ports)
    names.push_back(port.id);
  return names;
}

const StepDef *known(const StepDefs &defs, std::string_view type) {
  const auto found = defs.find(type);
  return found == defs.end() ? nullptr : found->second;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};

// Each step's position by its id: views of the ids of the steps being read, which outlive it.
using Positions = std::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>>;

constexpr std::size_t kPortTypes = static_cast<std::size_t>(PortType::any) + 1;

std::size_t slot(PortType type) { return static_cast<std::size_t>(type); }

// The steps wired so far, with what a later step's wiring asks of them kept in tables as each
// step is added: the step with an id, and for implicit wiring the nearest step with an output
// of a name or a type. Each question then costs the same however many steps come before it.
// It keeps views of the steps' ids and types: the steps must outlive it, unmoved.
class Wiring {
public:
  struct Entry {
    std::string_view id;
    std::string_view type;
    const StepDef *def;
  };

  // For this many steps, whose ids `positions` places; they must outlive the wiring.
  Wiring(std::size_t steps, const Positions *positions) : positions_(positions) {
    entries_.reserve(steps);
  }

  // Adds the step that now comes last, of this built-in type (null for none).
  void add(const FlowStep &step, const StepDef *def) {
    const std::size_t position = entries_.size();
    entries_.push_back(Entry{step.id, step.type, def});
    if (!def)
      return;
    for (const Port &output : def->outputs) {
      // By name, the first output of that name counts, as `StepDef::output` finds it.
      if (def->output(output.id) == &output)
        byName_.try_emplace(output.id).first->second[slot(output.type)] = position;
      byType_[slot(output.type)] = position;
      anyOutput_ = position;
    }
  }

  // The added step with this id; null when there is none.
  const Entry *step(std::string_view id) const {
    const auto found = positions_->find(id);
    return found == positions_->end() || found->second >= entries_.size()
               ? nullptr
               : &entries_[found->second];
  }

  FlowFile::Implied implied(const Port &input) const {
    if (const auto named = byName_.find(input.id); named != byName_.end()) {
      std::optional<std::size_t> nearest;
      for (std::size_t t = 0; t < kPortTypes; ++t) {
        const auto type = static_cast<PortType>(t);
        const bool fits =
            type == input.type || type == PortType::any || input.type == PortType::any;
        if (fits && named->second[t] && (!nearest || *named->second[t] > *nearest))
          nearest = named->second[t];
      }
      if (nearest)
        return FlowFile::Implied::to(Wire{std::string(entries_[*nearest].id), input.id});
    }
    if (input.optional)
      return FlowFile::Implied::nothing();
    const std::optional<std::size_t> decides =
        input.type == PortType::any ? anyOutput_ : byType_[slot(input.type)];
    if (!decides)
      return FlowFile::Implied::nothing();
    const Entry &entry = entries_[*decides];
    std::vector<Wire> candidates;
    for (const Port &output : entry.def->outputs)
      if (input.type == PortType::any || output.type == input.type)
        candidates.push_back(Wire{std::string(entry.id), output.id});
    if (candidates.size() == 1 || candidates.front().port == entry.def->outputs.front().id)
      return FlowFile::Implied::to(std::move(candidates.front()));
    return FlowFile::Implied::among(std::move(candidates));
  }

private:
  using Nearest = std::array<std::optional<std::size_t>, kPortTypes>;

  std::vector<Entry> entries_;
  const Positions *positions_;
  // By output name: the last step whose output of that name has each type.
  std::unordered_map<std::string_view, Nearest, TextHash, std::equal_to<>> byName_;
  // The last step with an output of each type, and with any output at all.
  Nearest byType_;
  std::optional<std::size_t> anyOutput_;
};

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

// Every step's effective id, once each: the first repeated one is refused.
Positions checkIds(const std::vector<FlowStep> &steps, const std::vector<std::size_t> &positions) {
  std::map<std::string_view, std::vector<std::string>> unnamed;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!steps[i].named)
      unnamed[steps[i].type].push_back(position(positions[i]));
  for (const auto &[type, found] : unnamed)
    if (found.size() >= 2)
      throw FlowFile::ReadError("steps " + listPhrase(found) + " are " + std::string(type) +
                                " steps without an id. Give all but one of them an id.");
  Positions seen;
  seen.reserve(steps.size());
  for (const FlowStep &step : steps)
    if (!seen.try_emplace(step.id, seen.size()).second)
      throw FlowFile::ReadError("two steps have the id " + step.id + ". Each step needs its own.");
  return seen;
}

// Fills the step's wires: the explicit ones as written, then the implied ones.
void wire(FlowStep &step, const StepDef *def,
          std::span<std::pair<std::string, std::string>> written, const Wiring &before,
          const Positions &ids, std::vector<FlowProblem> &problems) {
  if (!def)
    problems.push_back({step.id, step.id + ": velkor has no " + step.type + " step."});
  else if (def->unavailable)
    problems.push_back({step.id, step.id + ": " + *def->unavailable + "."});

  std::stable_sort(written.begin(), written.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[input, source] : written) {
    const auto pieces = sourcePieces(source);
    if (!pieces)
      throw FlowFile::ReadError(step.id + " uses " + input + ": " + source +
                                ". A source is a step id and an output, as sayla.words.");
    const std::string_view sourceId = pieces->first;
    const std::string_view output = pieces->second;
    const auto named = [&] {
      return step.id + " uses " + std::string(sourceId) + "." + std::string(output) + ", and ";
    };
    const Wiring::Entry *from = before.step(sourceId);
    if (!from) {
      if (ids.count(sourceId) != 0)
        throw FlowFile::ReadError(named() + std::string(sourceId) +
                                  " comes later. A step can only use the steps before it.");
      throw FlowFile::ReadError(named() + "the flow has no step " + std::string(sourceId) + ".");
    }
    if (def && !def->input(input))
      throw FlowFile::ReadError(step.id + " has no input " + input + ". Its inputs are " +
                                listPhrase(portNames(def->inputs)) + ".");
    const StepDef *fromDef = from->def;
    if (fromDef && !fromDef->output(output))
      throw FlowFile::ReadError(named() + std::string(from->type) + " has no output " +
                                std::string(output) + ". Its outputs are " +
                                listPhrase(portNames(fromDef->outputs)) + ".");
    step.uses.insert_or_assign(input, Wire{std::string(sourceId), std::string(output)});
  }

  if (!def)
    return;
  for (const Port &input : def->inputs) {
    if (step.uses.count(input.id) != 0)
      continue;
    FlowFile::Implied found = before.implied(input);
    switch (found.which) {
    case FlowFile::Implied::Case::wire:
      step.uses.insert_or_assign(input.id, std::move(found.wires.front()));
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

const FlowStep *Flow::step(std::string_view id) const {
  for (const FlowStep &step : steps)
    if (step.id == id)
      return &step;
  return nullptr;
}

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

namespace {

// Reading checks 1 to 8: the flow's texts and its steps, not yet wired, into `flow`, with what
// wiring them takes into `written`. The YAML document goes when this returns, before the steps
// are wired: at the limits it is the largest thing a read holds.
void readDocument(std::string_view text, Flow &flow, AsWritten &written) {
  if (text.size() > FlowFile::kMaxBytes)
    throw FlowFile::ReadError("the flow file is over 8MB.");
  const Document document = parseDocument(text);
  if (countValues(document, FlowFile::kMaxNodes) > FlowFile::kMaxNodes)
    throw FlowFile::ReadError("the flow file holds over a million values.");
  const NodeId root = document.resolved(document.root());

  const auto version = member(document, root, "flow");
  if (!version)
    throw FlowFile::ReadError("the file has no `flow: 1` line, so it is not a flow file.");
  const auto versionText = scalarText(document, *version);
  if (!versionText || yaml::integerReading(*versionText) != std::optional<std::int64_t>(1))
    throw FlowFile::ReadError("this is a version " + versionText.value_or("?") +
                              " flow file, and velkor reads version 1.");

  const auto stepsNode = member(document, root, "steps");
  if (!stepsNode || document.kind(document.resolved(*stepsNode)) != NodeKind::sequence)
    throw FlowFile::ReadError("the flow file has no list of `steps`.");

  flow.title = textMember(document, root, "title");
  flow.description = textMember(document, root, "description");
  flow.summary = textMember(document, root, "summary");

  const auto elements = document.items(document.resolved(*stepsNode));
  // Reserved, so that no step moves: the wiring keeps views of their ids and types.
  flow.steps.reserve(elements.size());
  written.positions.reserve(elements.size());
  written.usesBegin.reserve(elements.size() + 1);
  std::size_t index = 0;
  for (const NodeId element : elements)
    readStep(document, element, ++index, flow.steps, written);
}

} // namespace

Flow FlowFile::read(std::string_view text, const StepDefs &defs) {
  Flow flow;
  AsWritten written;
  readDocument(text, flow, written);
  // Room for one problem a step, as a flow of unknown or unfed steps has, so that they are
  // never moved; only what is used is touched.
  flow.problems.reserve(flow.steps.size());
  const Positions ids = checkIds(flow.steps, written.positions);

  Wiring wiring(flow.steps.size(), &ids);
  for (std::size_t i = 0; i < flow.steps.size(); ++i) {
    FlowStep &step = flow.steps[i];
    const StepDef *def = known(defs, step.type);
    wire(step, def, written.usesOf(i), wiring, ids, flow.problems);
    wiring.add(step, def);
  }
  return flow;
}

FlowFile::Implied FlowFile::implied(const Port &input, std::span<const FlowStep> before,
                                    const StepDefs &defs) {
  // Implicit wiring looks nothing up by id.
  const Positions none;
  Wiring wiring(before.size(), &none);
  for (const FlowStep &step : before)
    wiring.add(step, known(defs, step.type));
  return wiring.implied(input);
}

} // namespace vkl::flows
