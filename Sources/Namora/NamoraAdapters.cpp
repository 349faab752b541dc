/*
 * Adapts tokenizer loading and downloading to the interfaces the generation layer expects. The
 * loader wraps the tokenizer read from a folder in a forwarding object, which passes its calls on
 * and translates one error kind. The downloader ends in an exception, since the files are expected
 * in the folder already.
 */
#include "Namora/NamoraAdapters.hpp"

#include "LanguageModel/Tokenizer.hpp"

namespace vkl::namora {
namespace {

// Owns the wrapped tokenizer, which therefore lives exactly as long as the object handed out by
// load.
class ForwardingTokenizer final : public lm::TextTokenizer {
public:
  explicit ForwardingTokenizer(std::unique_ptr<lm::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens) const override {
    return tokenizer_->encode(text, addSpecialTokens);
  }
  std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const override {
    return tokenizer_->decode(ids, skipSpecialTokens);
  }
  std::optional<std::int32_t> tokenToId(std::string_view token) const override {
    return tokenizer_->tokenToId(token);
  }
  std::optional<std::string> idToToken(std::int32_t id) const override {
    return tokenizer_->idToToken(id);
  }
  std::optional<std::string> bosToken() const override { return tokenizer_->bosToken(); }
  std::optional<std::string> eosToken() const override { return tokenizer_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return tokenizer_->unknownToken(); }

  std::string applyChatTemplate(const std::vector<lm::ChatMessage> &messages,
                                bool addGenerationPrompt) const override {
    try {
      return tokenizer_->applyChatTemplate(messages, addGenerationPrompt);
    } catch (const lm::TokenizerError &error) {
      // A missing template is the one kind rewritten, so callers can catch it as a
      // LanguageModelError. The bare throw passes every other TokenizerError on as the same
      // exception object, and exceptions of other types do not enter this handler.
      if (error.kind != lm::TokenizerError::Kind::missingChatTemplate)
        throw;
      throw lm::LanguageModelError(lm::LanguageModelError::Kind::missingChatTemplate,
                                   "The model has no chat template.");
    }
  }

private:
  std::unique_ptr<lm::Tokenizer> tokenizer_;
};

} // namespace

std::unique_ptr<lm::TextTokenizer>
StrictTokenizerLoader::load(const std::filesystem::path &folder) {
  return std::make_unique<ForwardingTokenizer>(lm::Tokenizer::fromFolder(folder));
}

std::filesystem::path StoreOnlyDownloader::download(const std::string &repository,
                                                    const std::string &,
                                                    const std::vector<std::string> &,
                                                    const std::function<void(double)> &) {
  // The repository name goes into the message so that the refused request can be identified.
  throw lm::LanguageModelError(lm::LanguageModelError::Kind::download,
                               "The files of '" + repository +
                                   "' are placed by the model store; namora downloads nothing "
                                   "itself.");
}

} // namespace vkl::namora
