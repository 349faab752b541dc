// The chat template as other code sees it: parsed once, rendered any number of times.

#include "LanguageModel/ChatTemplate.hpp"

#include "LanguageModel/Internal/TemplateRenderer.hpp"
#include "LanguageModel/Internal/TemplateSyntax.hpp"
#include "PlatformSupport/UTF8.hpp"

namespace vkl::lm {

// Kept out of the header so that its users need not see the syntax tree.
struct ChatTemplate::Program {
  detail::Body body;
};

ChatTemplate::ChatTemplate(const std::string &source, Limits limits) : limits_(limits) {
  // Checked before the scan and the parse, so an oversized source costs neither. A source of
  // exactly the limit passes.
  if (source.size() > limits.templateBytes)
    throw ChatTemplateError("the chat template is larger than " +
                            std::to_string(limits.templateBytes) + " bytes");
  if (!isValidUTF8(source))
    throw ChatTemplateError("the chat template is not valid UTF-8");
  program_ = std::make_unique<Program>();
  program_->body = detail::parseTemplate(source, limits.depth);
}

// Defaulted here, where `Program` is complete, as `unique_ptr` needs to delete it.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate &&) noexcept = default;
ChatTemplate &ChatTemplate::operator=(ChatTemplate &&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::json &context) const {
  // Each call has its own Renderer and reads the shared tree; a moved-from template has none.
  return detail::Renderer(limits_).run(program_->body, context);
}

} // namespace vkl::lm
