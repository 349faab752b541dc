#pragma once

#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/Steps.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The seven step types that bring files or text into a flow, fed by the command line when the
// step is the flow's input step, else by their own settings. They never open a media file; they
// only check that a path exists (`watch` not even that). All functions are thread-safe.
struct InputSteps {
  // text, textlist, audio, image, photos, files, watch: the registry's records.
  static std::vector<const StepDef *> all();
  static const StepDef &text();
  static const StepDef &textlist();
  static const StepDef &audio();
  static const StepDef &image();
  static const StepDef &photos();
  static const StepDef &files();
  static const StepDef &watch();

  // The run of an input type; empty for every other type.
  static StepFunction runFor(std::string_view type);

  // txt, md, markdown, text.
  static const std::set<std::string> &textExtensions();

  // The path a path setting names: its text (a Boolean, number or string), trimmed of tabs and
  // Unicode spaces, with a leading "~" expanded; none for no setting, another kind, an empty
  // text and one under "/samples/".
  static std::optional<std::string> given(const Param *setting);

  // The extensions the input type takes when a folder is expanded; none (no filter) for a type
  // that takes any file.
  static std::optional<std::set<std::string>> extensions(std::string_view type);

  // Throws StepError "no file at <path>." when nothing is there (a folder counts).
  static void exists(const std::string &path);

  // The files of the `folders` setting (each folder listed alone: sorted, hidden entries and
  // subfolders left out), then the `files` setting, each item filtered as `given` does. Throws
  // the listing's RunError for a folder without files, std::filesystem::filesystem_error for
  // one that cannot be listed.
  static std::vector<std::string> listed(const std::map<std::string, Param> &params);

  // The `text` step's outputs for one text: the text untrimmed, and its lines, sentences and
  // paragraphs as lists.
  static StepOutputs split(const std::string &text);

  // A text file's contents. Throws StepError "no file at <path>." or "could not read <path> as
  // UTF-8 text.".
  static std::string readText(const std::string &path);
};

} // namespace vkl::flows
