/*
 * Writes a Flow back as YAML text: a document tree is built from the flow, then emitted below a
 * fixed header. Each value's node must exist before the mapping or sequence that holds it, so the
 * methods return node ids and the root is set last. Steps are written with their type's defaults
 * filled in, not just with the settings they carry themselves.
 */
#include "VelkorFlows/FlowFile.hpp"

#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Value.hpp"
#include "VelkorFlows/YAMLEmitter.hpp"
#include "VelkorFlows/YAMLNodes.hpp"

#include <vector>

namespace vkl::flows {

namespace {

using yaml::Document;
using yaml::NodeId;
using yaml::Pair;
using yaml::ScalarStyle;

// Builds the document children first, as the node arena wants.
class Writer {
public:
  std::string run(const Flow &flow) {
    std::vector<Pair> top;
    top.push_back({key("flow"), document_.addScalar("1", ScalarStyle::plain)});
    for (const auto &[name, value] :
         {std::pair{"title", &flow.title}, std::pair{"description", &flow.description},
          std::pair{"summary", &flow.summary}})
      if (!value->empty())
        top.push_back({key(name), text(*value)});
    std::vector<NodeId> steps;
    for (const FlowStep &step : flow.steps)
      steps.push_back(stepNode(step));
    // Written even for a flow without steps, as an empty sequence, unlike the three texts above,
    // which are left out when empty.
    top.push_back({key("steps"), document_.addSequence(steps)});
    document_.setRoot(document_.addMapping(top));
    return std::string(FlowFile::kWrittenHeader) + "\n" + yaml::emit(document_);
  }

private:
  // Keys have no rule of their own: plain when the emitter can, quoted when it cannot.
  NodeId key(std::string_view name) { return document_.addScalar(name, ScalarStyle::any); }

  NodeId text(std::string_view value) { return document_.addScalar(value, yaml::textStyle(value)); }

  NodeId stepNode(const FlowStep &step) {
    // A vector of pairs keeps the order of insertion, so each step reads id, type, uses, with.
    std::vector<Pair> pairs;
    pairs.push_back({key("id"), text(step.id)});
    pairs.push_back({key("type"), text(step.type)});
    if (!step.uses.empty()) {
      std::vector<Pair> uses;
      // std::map keeps the inputs in ascending order.
      for (const auto &[input, wire] : step.uses)
        uses.push_back({key(input), text(wire.step + "." + wire.port)});
      pairs.push_back({key("uses"), document_.addMapping(uses)});
    }
    const auto settings = settingsOf(step);
    if (!settings.empty()) {
      std::vector<Pair> with;
      for (const auto &[name, param] : settings)
        with.push_back({key(name), paramNode(param)});
      pairs.push_back({key("with"), document_.addMapping(with)});
    }
    return document_.addMapping(pairs);
  }

  // The type's defaults overlaid by the step's own settings, sorted by name, without the nulls
  // (so a default applies again) and the names that begin with "_".
  static std::map<std::string, Param> settingsOf(const FlowStep &step) {
    std::map<std::string, Param> settings;
    // A type without a definition adds no defaults; the step's own settings are still written.
    if (const StepDef *def = step.def())
      for (const auto &[name, param] : def->defaults)
        settings[name] = param;
    for (const auto &[name, param] : step.with)
      settings[name] = param;
    // Must follow the overlay. With a default of 1 and the step's own null, the overlay leaves
    // null and the setting is dropped; erasing first would leave the 1 in the file. Only top-level
    // names are filtered, not members of nested objects.
    std::erase_if(settings, [](const auto &setting) {
      return setting.second.which() == Param::Case::null || setting.first.starts_with("_");
    });
    return settings;
  }

  NodeId paramNode(const Param &param) {
    switch (param.which()) {
    case Param::Case::boolean:
      return document_.addScalar(*param.boolean() ? "true" : "false", ScalarStyle::plain);
    case Param::Case::number: {
      const double number = *param.number();
      // A value that whole() accepts is printed as an integer, so 3.0 becomes 3, while 2.5 goes
      // through shortestText.
      const auto integer = whole(number);
      return document_.addScalar(
          integer ? std::to_string(*integer) : internal::shortestText(number), ScalarStyle::plain);
    }
    case Param::Case::string:
      return text(*param.string());
    case Param::Case::array: {
      std::vector<NodeId> items;
      for (const Param &item : *param.ifArray())
        items.push_back(paramNode(item));
      return document_.addSequence(items);
    }
    case Param::Case::object: {
      std::vector<Pair> members;
      for (const auto &[name, member] : *param.ifObject())
        members.push_back({key(name), paramNode(member)});
      return document_.addMapping(members);
    }
    case Param::Case::null:
      break;
    }
    // Reached for nulls inside arrays and objects, since settingsOf drops the top-level ones.
    // Writing them keeps the other items of an array at their positions.
    return document_.addScalar("null", ScalarStyle::plain);
  }

  Document document_;
};

} // namespace

// Each call takes a new Writer, because the document collects nodes and would carry them into a
// second run.
std::string FlowFile::write(const Flow &flow) { return Writer().run(flow); }

} // namespace vkl::flows
