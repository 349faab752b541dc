#pragma once

#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// `velkor setup [agent] [--global]`: the skill file of Claude Code and Pi, and the marked section
// of Codex's AGENTS.md, written where each agent looks.
struct Setup {
  enum class Agent { claude, codex, pi };

  struct Written {
    std::string agent;
    std::string path;
    // "written", "updated" or "current".
    std::string action;
    bool operator==(const Written &) const = default;
  };

  static constexpr const char *startMarker = "<!-- velkor start -->";
  static constexpr const char *endMarker = "<!-- velkor end -->";

  std::optional<Agent> agent;
  bool global = false;
  GlobalOptions options;

  static std::string textValue(Agent agent);
  // The current folder (or the home folder under --global) and the agent's file under it.
  static std::string destination(Agent agent, bool global);
  // An executable file of this name in one of PATH's folders.
  static bool onPath(const std::string &name);
  // The text with the marked section holding `body` put in or refreshed; the text outside the
  // markers survives.
  static std::string withSection(const std::string &text, const std::string &body);
  // The named agent, else every agent with a command on PATH or a ~/.<agent> entry.
  std::vector<Agent> agents() const;

  static Setup from(const ParsedArguments &arguments);
  // Throws RunError when no agent is found, when a file cannot be read (or an AGENTS.md is not
  // UTF-8: it is left untouched) and with the system's message when one cannot be written.
  void run() const;
};

void to_json(nlohmann::json &json, const Setup::Written &row);

} // namespace vkl
