#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vkl::lm {

// Why a chat template could not be parsed or rendered: a construct outside what we render, a
// syntax error, `raise_exception` in the template, or a limit passed. The message names it.
class ChatTemplateError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A renderer of our own for the template language chat models ship their prompt format in
// (blocks trimmed and left-stripped, as chat templates are written for). The template comes
// with downloaded files, so it is treated as data: it reaches no file, environment or process,
// reads attributes only as mapping keys, list items and a few string methods, and every render
// is bounded in template size, output, steps and nesting.
class ChatTemplate {
public:
  struct Limits {
    std::size_t templateBytes = 256 * 1024;
    // Also bounds every string the template builds on the way.
    std::size_t outputBytes = 1024 * 1024;
    std::uint64_t steps = 2'000'000;
    // Of blocks and expressions in the source, and of macro calls while rendering.
    int depth = 64;
  };

  // Parses `source`. Throws ChatTemplateError naming the construct or limit at fault.
  explicit ChatTemplate(const std::string &source, Limits limits);
  explicit ChatTemplate(const std::string &source) : ChatTemplate(source, Limits{}) {}
  ~ChatTemplate();
  ChatTemplate(ChatTemplate &&) noexcept;
  ChatTemplate &operator=(ChatTemplate &&) noexcept;

  // Renders with the members of `context` (an object) as the template's variables. Throws
  // ChatTemplateError. Thread-safe: a render keeps its state to itself.
  std::string render(const nlohmann::json &context) const;

  struct Program;

private:
  std::unique_ptr<Program> program_;
  Limits limits_;
};

} // namespace vkl::lm
