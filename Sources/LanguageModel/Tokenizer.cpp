/*
 * Turns text into token ids and back, following a snapshot's tokenizer.json. Loading runs from
 * fromFolder to fromText, which fills one Parts object and checks it before a Tokenizer exists;
 * afterwards only the parsed chat template is still written, once. Encoding repairs the UTF-8,
 * cuts out the added tokens matched in raw text, normalizes what is left, cuts out those matched
 * in normalized text, and sends the rest through the pre-tokenizer to the byte-pair model.
 * Decoding maps ids to token texts, lets the decoder join them and repairs the result.
 */
#include "LanguageModel/Tokenizer.hpp"

#include "LanguageModel/ChatTemplate.hpp"
#include "LanguageModel/Internal/TokenizerParts.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "JSON/JSONFields.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <variant>

namespace vkl::lm {

using nlohmann::json;

namespace {

// The files are read whole; a tokenizer file larger than this is no tokenizer.
constexpr std::uintmax_t maxFileBytes = 256ull * 1024 * 1024;

// An entry of "added_tokens". The content is matched byte for byte in the text before the
// byte-pair model sees it, so it is not broken up by merges.
struct AddedToken {
  std::int32_t id;
  std::string content;
  bool singleWord;
  bool leftStrip;
  bool rightStrip;
  bool normalized;
  bool special;
};

// Returns nullopt just for an optional file that does not exist. An optional file that exists but
// whose size cannot be read still throws, so a damaged configuration is not mistaken for a missing
// one.
std::optional<std::string> readFile(const std::filesystem::path &path, bool required) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    if (!required && !std::filesystem::exists(path))
      return std::nullopt;
    throw TokenizerError(TokenizerError::Kind::malformed,
                         path.filename().string() + ": cannot be read (" + error.message() + ")");
  }
  // The size is tested before the stream is opened, so an oversized file is refused without
  // loading it into memory.
  if (size > maxFileBytes)
    throw TokenizerError(TokenizerError::Kind::malformed,
                         path.filename().string() + ": larger than 256 MiB");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in)
    throw TokenizerError(TokenizerError::Kind::malformed,
                         path.filename().string() + ": cannot be read");
  return text.str();
}

// Turns the JSON library's exception into a TokenizerError that names `file`, so a syntax error
// reaches callers as the same type as other malformed input.
json parseJSON(std::string_view text, const char *file) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception &error) {
    throw TokenizerError(TokenizerError::Kind::malformed,
                         std::string(file) + ": not valid JSON (" + error.what() + ")");
  }
}

// A token of tokenizer_config.json: a text, an added-token object, or null.
std::optional<std::string> configToken(const json &config, const char *key) {
  if (!config.contains(key) || config.at(key).is_null())
    return std::nullopt;
  const json &value = config.at(key);
  // An object such as {"content": "<s>", "lstrip": false} yields "<s>"; its flags are not used
  // here, since matching flags are read from tokenizer.json.
  if (value.is_object())
    return vkl::json::stringField(value, "content");
  return vkl::json::stringField(config, key);
}

// "chat_template" is either one text or a list of {"name", "template"} entries. A list without a
// "default" entry counts as no template, which becomes an error only when applyChatTemplate is
// called.
std::optional<std::string> configTemplate(const json &config) {
  if (!config.contains("chat_template") || config.at("chat_template").is_null())
    return std::nullopt;
  const json &value = config.at("chat_template");
  if (value.is_array()) {
    // Named templates: the chat one is "default".
    for (const auto &entry : value)
      if (vkl::json::stringField(entry, "name") == "default")
        return vkl::json::stringField(entry, "template");
    return std::nullopt;
  }
  return vkl::json::stringField(config, "chat_template");
}

// ASCII white space only. Tokens that strip their surroundings therefore leave a no-break space or
// other Unicode space in the text.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Letters and digits of any script count, as does the underscore, so "é" next to a single-word
// token blocks the match just as "e" does.
bool isWordScalar(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// The scalar that ends just before `at`, for checking word boundaries.
std::optional<char32_t> scalarBefore(std::string_view text, std::size_t at) {
  if (at == 0)
    return std::nullopt;
  std::size_t start = at - 1;
  // UTF-8 continuation bytes have the form 10xxxxxx, so this walks back to the lead byte. For "é"
  // (C3 A9) with `at` 2, it starts at A9 and stops at C3.
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data() + start);
  return nextScalar(p);
}

std::optional<char32_t> scalarAt(std::string_view text, std::size_t at) {
  if (at >= text.size())
    return std::nullopt;
  // nextScalar is given no end pointer, so the text must not stop in the middle of a character.
  const auto *p = reinterpret_cast<const unsigned char *>(text.data() + at);
  return nextScalar(p);
}

// A stretch of input: text still to tokenize, or an added token found in it.
struct Segment {
  std::string text;
  std::optional<std::int32_t> token;
  // True only for text that begins where the whole input begins. Pre-tokenizers receive it with
  // the piece, so text following an added token can be told apart from the real start.
  bool atStart = false;
};

} // namespace

// Everything a Tokenizer knows. The normalizer, pre-tokenizer and decoder may be null, and their
// users test for that; the model is set in every Parts that fromText hands on.
struct Tokenizer::Parts {
  std::unique_ptr<detail::Normalizer> normalizer;
  std::unique_ptr<detail::PreTokenizer> preTokenizer;
  std::unique_ptr<detail::BPEModel> model;
  std::unique_ptr<detail::Decoder> decoder;
  detail::PostProcessor postProcessor;
  // Must not grow or be reordered once readAddedTokens has filled byFirstByte, whose pointers lead
  // into this vector's storage.
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::int32_t> addedIds;
  // From id to position in `added`. When two entries share an id, the later one is found here.
  std::unordered_map<std::int32_t, std::size_t> addedById;
  // Added tokens by first byte, longest first: [raw text, normalized text].
  std::vector<const AddedToken *> byFirstByte[2][256];
  std::optional<std::string> bos, eos, unknown;
  std::optional<std::string> chatTemplate;

  mutable std::once_flag templateParsed;
  // Holds nothing until applyChatTemplate first runs, then either the parsed template or the
  // exception that parsing threw. It is written only under templateParsed, which lets concurrent
  // callers read it afterwards.
  mutable std::variant<std::monostate, std::unique_ptr<ChatTemplate>, std::exception_ptr> parsed;

  void readAddedTokens(const json &root);
  void split(const std::string &text, bool atStart, bool normalizedPass,
             std::vector<Segment> &out) const;
  void encodeText(const Segment &segment, std::vector<std::int32_t> &out) const;
};

// Works in two stages: all entries are stored first, and only then are pointers to them indexed,
// because a growing vector would move its elements and leave earlier pointers dangling.
void Tokenizer::Parts::readAddedTokens(const json &root) {
  if (!root.contains("added_tokens") || root.at("added_tokens").is_null())
    return;
  const json &items = vkl::json::arrayField(root, "added_tokens");
  if (!items.is_array())
    detail::malformed("tokenizer.json: \"added_tokens\" is not a list");
  for (const auto &item : items) {
    // Kept in 64 bits until the range check below, so a huge id is refused rather than cut down to
    // a valid-looking one.
    const std::int64_t id = vkl::json::integerField(item, "id");
    AddedToken token{0,
                     vkl::json::stringField(item, "content"),
                     vkl::json::optionalBooleanField(item, "single_word").value_or(false),
                     vkl::json::optionalBooleanField(item, "lstrip").value_or(false),
                     vkl::json::optionalBooleanField(item, "rstrip").value_or(false),
                     false,
                     vkl::json::optionalBooleanField(item, "special").value_or(false)};
    // Without a "normalized" field, special tokens are matched in the raw text and ordinary ones
    // in the normalized text.
    token.normalized = vkl::json::optionalBooleanField(item, "normalized").value_or(!token.special);
    if (id < 0 || id >= 16 * 1024 * 1024)
      detail::malformed("tokenizer.json: added token '" + token.content + "': id out of range");
    // An empty token has no first byte to index, and in split it would match without advancing, so
    // the loop would never end.
    if (token.content.empty())
      detail::malformed("tokenizer.json: added token " + std::to_string(id) + " is empty");
    token.id = static_cast<std::int32_t>(id);
    added.push_back(std::move(token));
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    addedIds[added[i].content] = added[i].id;
    addedById[added[i].id] = i;
  }
  for (const auto &token : added)
    byFirstByte[token.normalized ? 1 : 0][static_cast<unsigned char>(token.content[0])].push_back(
        &token);
  // Longest first lets split take the first candidate that fits: with "<a>" and "<a><b>" both
  // present, the text "<a><b>" gives the longer one. The stable sort keeps file order among equal
  // lengths.
  for (auto &pass : byFirstByte)
    for (auto &list : pass)
      std::stable_sort(list.begin(), list.end(), [](const AddedToken *a, const AddedToken *b) {
        return a->content.size() > b->content.size();
      });
}

// Cuts the added tokens of one pass out of `text` (leftmost, then longest).
void Tokenizer::Parts::split(const std::string &text, bool atStart, bool normalizedPass,
                             std::vector<Segment> &out) const {
  const auto &index = byFirstByte[normalizedPass ? 1 : 0];
  std::size_t textStart = 0; // start of the text not yet handed out
  std::size_t at = 0;
  while (at < text.size()) {
    const AddedToken *match = nullptr;
    for (const AddedToken *candidate : index[static_cast<unsigned char>(text[at])]) {
      if (text.compare(at, candidate->content.size(), candidate->content) != 0)
        continue;
      // A single-word token must not touch a letter, digit or underscore on either side: "cat" is
      // refused in "concat" because of the "n". The search then goes on with shorter candidates.
      if (candidate->singleWord) {
        const auto before = scalarBefore(text, at);
        const auto after = scalarAt(text, at + candidate->content.size());
        if ((before && isWordScalar(*before)) || (after && isWordScalar(*after)))
          continue;
      }
      match = candidate;
      break;
    }
    if (!match) {
      // Moving by one byte may land inside a character, but no match can start there: contents
      // come from parsed JSON, which is valid UTF-8, and so begin with a lead byte.
      ++at;
      continue;
    }
    std::size_t start = at;
    std::size_t end = at + match->content.size();
    // Stripping stops at textStart, so white space already taken by the previous token is not used
    // twice. In "a <s> b" with both strip flags, the match at 2 to 5 widens to 1 to 6, giving "a",
    // the token and "b".
    if (match->leftStrip)
      while (start > textStart && isSpace(static_cast<unsigned char>(text[start - 1])))
        --start;
    if (match->rightStrip)
      while (end < text.size() && isSpace(static_cast<unsigned char>(text[end])))
        ++end;
    if (start > textStart)
      out.push_back(
          {text.substr(textStart, start - textStart), std::nullopt, atStart && textStart == 0});
    // The segment carries the token's content, not the stripped white space, which is dropped from
    // the input here.
    out.push_back({match->content, match->id, false});
    textStart = at = end;
  }
  if (textStart < text.size())
    out.push_back({text.substr(textStart), std::nullopt, atStart && textStart == 0});
}

// Without a pre-tokenizer the whole segment is one word, so merges may then run across spaces.
void Tokenizer::Parts::encodeText(const Segment &segment, std::vector<std::int32_t> &out) const {
  std::vector<detail::Piece> words;
  if (preTokenizer)
    preTokenizer->split({segment.text, segment.atStart}, words);
  else
    words.push_back({segment.text, segment.atStart});
  for (const auto &word : words)
    model->encodeWord(word.text, out);
}

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::fromFolder(const std::filesystem::path &folder) {
  const auto tokenizerText = readFile(folder / tokenizerFile, true);
  const auto configText = readFile(folder / configFile, false);
  auto chatTemplate = readFile(folder / templateFile, false);
  return fromText(*tokenizerText, configText.value_or(""), std::move(chatTemplate));
}

// Builds and checks everything before the Tokenizer is created, so a failure leaves no half-filled
// object behind. A TokenizerError raised inside the try blocks passes through unchanged; only JSON
// library exceptions are translated.
std::unique_ptr<Tokenizer> Tokenizer::fromText(std::string_view tokenizerJSON,
                                               std::string_view configJSON,
                                               std::optional<std::string> chatTemplate) {
  auto parts = std::make_unique<Parts>();
  const json root = parseJSON(tokenizerJSON, tokenizerFile);
  try {
    if (!root.is_object())
      detail::malformed("tokenizer.json: not an object");
    parts->model = std::make_unique<detail::BPEModel>(vkl::json::objectField(root, "model"));
    parts->normalizer = detail::readNormalizer(root.value("normalizer", json()));
    parts->preTokenizer = detail::readPreTokenizer(root.value("pre_tokenizer", json()));
    parts->decoder = detail::readDecoder(root.value("decoder", json()));
    parts->postProcessor = detail::readPostProcessor(root.value("post_processor", json()));
    parts->readAddedTokens(root);
  } catch (const json::exception &error) {
    throw TokenizerError(TokenizerError::Kind::malformed,
                         std::string("tokenizer.json: ") + error.what());
  }
  if (!configJSON.empty()) {
    const json config = parseJSON(configJSON, configFile);
    try {
      if (!config.is_object())
        throw TokenizerError(TokenizerError::Kind::malformed,
                             "tokenizer_config.json: not an object");
      parts->bos = configToken(config, "bos_token");
      parts->eos = configToken(config, "eos_token");
      parts->unknown = configToken(config, "unk_token");
      parts->chatTemplate = configTemplate(config);
    } catch (const json::exception &error) {
      throw TokenizerError(TokenizerError::Kind::malformed,
                           std::string("tokenizer_config.json: ") + error.what());
    }
  }
  // The template file wins over the configuration's copy.
  if (chatTemplate)
    parts->chatTemplate = std::move(chatTemplate);
  const std::size_t size = std::max<std::size_t>(parts->model->tokens().size(), 1);
  // Checked at load because encode adds these ids without looking at them. A negative id turns
  // into a huge unsigned number and fails the same comparison; ids beyond the model's table are
  // accepted when an added token owns them.
  for (const std::int32_t id : parts->postProcessor.before)
    if (static_cast<std::size_t>(id) >= size && !parts->addedById.count(id))
      detail::malformed("tokenizer.json: the post-processor names id " + std::to_string(id) +
                        ", outside the vocabulary");
  for (const std::int32_t id : parts->postProcessor.after)
    if (static_cast<std::size_t>(id) >= size && !parts->addedById.count(id))
      detail::malformed("tokenizer.json: the post-processor names id " + std::to_string(id) +
                        ", outside the vocabulary");
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(parts)));
}

// Ids are appended strictly in text order, between the post-processor's leading and trailing ids.
// With addSpecialTokens, empty text still yields those two groups.
std::vector<std::int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  const std::string input = repairUTF8(text);
  std::vector<std::int32_t> ids;
  if (addSpecialTokens)
    ids = parts_->postProcessor.before;

  std::vector<Segment> raw;
  parts_->split(input, true, false, raw);
  for (auto &segment : raw) {
    // A token matched in the raw text skips the normalizer, so normalization cannot alter its
    // spelling before it is recognised.
    if (segment.token) {
      ids.push_back(*segment.token);
      continue;
    }
    // Only the text is moved out of the segment; its atStart flag is still needed for the second
    // pass below.
    const std::string normalized = parts_->normalizer
                                       ? parts_->normalizer->normalize(std::move(segment.text))
                                       : std::move(segment.text);
    std::vector<Segment> pieces;
    parts_->split(normalized, segment.atStart, true, pieces);
    for (const auto &piece : pieces) {
      if (piece.token)
        ids.push_back(*piece.token);
      else
        parts_->encodeText(piece, ids);
    }
  }
  if (addSpecialTokens)
    ids.insert(ids.end(), parts_->postProcessor.after.begin(), parts_->postProcessor.after.end());
  return ids;
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::int32_t id : ids) {
    if (skipSpecialTokens && isSpecial(id))
      continue;
    if (auto token = idToToken(id))
      tokens.push_back(std::move(*token));
  }
  // With no decoder the tokens are joined by single spaces: "a" and "b" give "a b".
  if (!parts_->decoder) {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      joined += (i ? " " : "") + tokens[i];
    return repairUTF8(joined);
  }
  std::string text;
  for (const auto &piece : parts_->decoder->decode(std::move(tokens)))
    text += piece;
  // Repaired after joining, so a character whose bytes fall in two pieces comes out whole. For the
  // same reason, decoding ids one at a time can give different text from decoding them together.
  return repairUTF8(text);
}

// Added tokens are looked up before the model's vocabulary, as in idToToken, so an added token
// wins over a vocabulary entry with the same text.
std::optional<std::int32_t> Tokenizer::tokenToId(std::string_view token) const {
  if (const auto found = parts_->addedIds.find(std::string(token)); found != parts_->addedIds.end())
    return found->second;
  return parts_->model->tokenToId(token);
}

std::optional<std::string> Tokenizer::idToToken(std::int32_t id) const {
  if (const auto found = parts_->addedById.find(id); found != parts_->addedById.end())
    return parts_->added[found->second].content;
  const auto &tokens = parts_->model->tokens();
  // An empty slot is a gap in the vocabulary's numbering, so it is reported as no token.
  if (id < 0 || static_cast<std::size_t>(id) >= tokens.size() ||
      tokens[static_cast<std::size_t>(id)].empty())
    return std::nullopt;
  return tokens[static_cast<std::size_t>(id)];
}

bool Tokenizer::isSpecial(std::int32_t id) const {
  const auto found = parts_->addedById.find(id);
  return found != parts_->addedById.end() && parts_->added[found->second].special;
}

// Gaps count too: a model table of 32000 entries with added ids 32000 and 32005 gives 32006. It is
// a size for tables indexed by id, not a number of tokens.
std::size_t Tokenizer::vocabularySize() const {
  std::size_t size = parts_->model->tokens().size();
  for (const auto &token : parts_->added)
    size = std::max(size, static_cast<std::size_t>(token.id) + 1);
  return size;
}

std::optional<std::string> Tokenizer::bosToken() const { return parts_->bos; }
std::optional<std::string> Tokenizer::eosToken() const { return parts_->eos; }
std::optional<std::string> Tokenizer::unknownToken() const { return parts_->unknown; }
const std::optional<std::string> &Tokenizer::chatTemplate() const { return parts_->chatTemplate; }

std::string Tokenizer::applyChatTemplate(const std::vector<ChatMessage> &messages,
                                         bool addGenerationPrompt) const {
  if (!parts_->chatTemplate)
    throw TokenizerError(TokenizerError::Kind::missingChatTemplate,
                         "This tokenizer does not have a chat template.");
  // Parsed once; a template that does not parse fails the same way at every use.
  std::call_once(parts_->templateParsed, [&] {
    // An exception leaving std::call_once would keep the flag unset and make the next call parse
    // again, so it is stored here and rethrown below.
    try {
      parts_->parsed = std::make_unique<ChatTemplate>(*parts_->chatTemplate);
    } catch (...) {
      parts_->parsed = std::current_exception();
    }
  });
  if (const auto *error = std::get_if<std::exception_ptr>(&parts_->parsed))
    std::rethrow_exception(*error);

  json list = json::array();
  for (const auto &message : messages)
    list.push_back({{"role", message.role}, {"content", message.content}});
  json context = {{"messages", std::move(list)}, {"add_generation_prompt", addGenerationPrompt}};
  // A token the configuration does not name stays out of the context, so the template sees it as
  // undefined rather than as null.
  if (parts_->bos)
    context["bos_token"] = *parts_->bos;
  if (parts_->eos)
    context["eos_token"] = *parts_->eos;
  return std::get<std::unique_ptr<ChatTemplate>>(parts_->parsed)->render(context);
}

} // namespace vkl::lm
