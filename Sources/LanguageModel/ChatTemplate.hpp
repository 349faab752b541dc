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

// A renderer of our own for the template language chat models ship their prompt format in, as
// the reference engine renders them: its immutable sandbox, blocks trimmed and left-stripped,
// loop controls, raise_exception, strftime_now (the local time) and tojson keeping non-ASCII
// text. The template comes with downloaded files, so it is treated as data: it reaches no file,
// environment or process, reads attributes only as mapping keys, list items and the string and
// mapping methods chat templates use, and every render is bounded in template size, output,
// work and nesting, on the stack of whichever thread renders it.
class ChatTemplate {
public:
  struct Limits {
    std::size_t templateBytes = 256 * 1024;
    // Also bounds every string the template builds on the way.
    std::size_t outputBytes = 1024 * 1024;
    // Of work: each statement and expression, each item made or visited, each 64 bytes of text
    // read or built.
    std::uint64_t steps = 2'000'000;
    // Of blocks and expressions in the source, of macro calls while rendering, and of values
    // inside values. A render also stops, with the same error, when the thread's stack runs low.
    int depth = 64;
  };

  // Parses `source`. Throws ChatTemplateError naming the construct or limit at fault.
  explicit ChatTemplate(const std::string &source, Limits limits);
  explicit ChatTemplate(const std::string &source) : ChatTemplate(source, Limits{}) {}
  ~ChatTemplate();
  ChatTemplate(ChatTemplate &&) noexcept;
  ChatTemplate &operator=(ChatTemplate &&) noexcept;

  // Renders with the members of `context` (an object) as the template's variables. Throws
  // ChatTemplateError naming the construct or limit at fault (or, for raise_exception, with the
  // template's own message). Thread-safe: a render keeps its state to itself.
  std::string render(const nlohmann::json &context) const;

  struct Program;

private:
  std::unique_ptr<Program> program_;
  Limits limits_;
};

} // namespace vkl::lm
