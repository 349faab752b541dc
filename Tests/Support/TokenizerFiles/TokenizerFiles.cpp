/*
 * Trains a small byte-pair tokenizer on a fixed corpus plus the caller's text and writes it as
 * tokenizer.json, with a matching config and an optional chat template. The style picks one of two
 * builders; each cuts the corpus into words of symbols, passes them to learnMerges and numbers
 * base symbols before merged ones. Nothing is random, so equal options give equal ids. Both JSON
 * files take their special tokens from specialTokens(), which keeps them in agreement.
 */
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace vkl::test {

using nlohmann::json;

namespace {

const char *const builtInCorpus =
    "TITLE: A quiet morning on the river\n"
    "DESCRIPTION: The passage follows a fisherman who rows out before dawn and talks about "
    "the weather, the water and the town where he was born.\n"
    "Write a factual title and a short description for this passage. Be specific enough to "
    "identify the passage. No emoji, no hashtags, no hype. Write in the same language as the "
    "passage.\n"
    "In this episode we talk about the history of the city, the people who built the bridges "
    "and the stories they told each other in the evening. The host asks the guest what "
    "changed and what stayed the same over the years, and they agree that the river is still "
    "the heart of the town. There are 12 bridges, 3 markets and 1 old mill.\n"
    "system user assistant You are a helpful assistant.";

// Gives each byte a visible character: printable bytes keep their own code, the others take 256
// upwards in byte order. A space has 32 unprintable bytes before it and becomes 288, U+0120; a
// line feed becomes 266, U+010A.
std::string byteCharacter(unsigned b) {
  const auto printable = [](unsigned x) {
    return (x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF);
  };
  unsigned next = 256;
  unsigned code = b;
  if (!printable(b)) {
    for (unsigned x = 0; x < b; ++x)
      next += !printable(x);
    code = next;
  }
  std::string out;
  // Codes end at 323 (byte 0xAD), below 0x800, so two UTF-8 bytes are enough: 0x120 becomes C4 A0.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

// UTF-8 characters of a text.
std::vector<std::string> characters(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length, so the text must be valid UTF-8: 0xE2 of U+2581 gives 3.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }

// Words as the byte-level split pattern cuts them, roughly: " word", digits one by one,
// punctuation runs, white space.
std::vector<std::string> byteLevelWords(const std::string &text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    // A space joins the character after it unless that is another space: two spaces before "b"
    // give " " and " b", and " 12" gives " 1" and "2".
    if (text[j] == ' ' && j + 1 < text.size() && text[j + 1] != ' ')
      ++j;
    if (j < text.size() && isLetter(text[j])) {
      while (j < text.size() && isLetter(text[j]))
        ++j;
    } else if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      ++j;
    } else {
      ++j;
    }
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

using Word = std::vector<std::string>;

// Learns `count` merges over `words` (most frequent pair first; ties by the pair's text).
std::vector<std::pair<std::string, std::string>> learnMerges(std::vector<Word> words, int count) {
  // The list order is the rank the tokenizer applies merges by. For "low" twice, (l, o) and (o, w)
  // tie at 2 and (l, o) wins; (lo, w) follows; then no pair is left and learning stops after two
  // merges, however large count is.
  std::vector<std::pair<std::string, std::string>> merges;
  for (int round = 0; round < count; ++round) {
    std::map<std::pair<std::string, std::string>, int> pairs;
    for (const auto &word : words)
      for (std::size_t i = 0; i + 1 < word.size(); ++i)
        ++pairs[{word[i], word[i + 1]}];
    if (pairs.empty())
      break;
    // The map is sorted by pair and the comparison is strict, so the first of equal counts stays
    // and the result is repeatable.
    auto best = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
      if (it->second > best->second)
        best = it;
    if (best->second < 2)
      break;
    const auto chosen = best->first;
    merges.push_back(chosen);
    for (auto &word : words) {
      Word merged;
      for (std::size_t i = 0; i < word.size(); ++i) {
        // Goes left to right without overlap: merging (a, a) in "aaa" gives "aa" and "a", though
        // the pair was counted twice there. The extra step skips the symbol just consumed.
        if (i + 1 < word.size() && word[i] == chosen.first && word[i + 1] == chosen.second) {
          merged.push_back(chosen.first + chosen.second);
          ++i;
        } else {
          merged.push_back(word[i]);
        }
      }
      word = std::move(merged);
    }
  }
  return merges;
}

// The text form can be split again at its space because no symbol holds one: both styles map
// spaces to another character first.
json mergeList(const std::vector<std::pair<std::string, std::string>> &merges, bool asPairs) {
  json list = json::array();
  for (const auto &[a, b] : merges)
    list.push_back(asPairs ? json::array({a, b}) : json(a + " " + b));
  return list;
}

json addedToken(int id, const std::string &content, bool special) {
  return {{"id", id},        {"content", content},     {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", !special}, {"special", special}};
}

json byteLevelTokenizer(const TokenizerOptions &options, const std::string &corpus) {
  json vocab = json::object();
  int next = 0;
  // All 256 bytes get an entry, so any input can be encoded and the model needs no unknown token.
  for (unsigned b = 0; b < 256; ++b)
    vocab[byteCharacter(b)] = next++;
  std::vector<Word> words;
  for (const auto &word : byteLevelWords(corpus)) {
    Word symbols;
    for (const char c : word)
      symbols.push_back(byteCharacter(static_cast<unsigned char>(c)));
    words.push_back(std::move(symbols));
  }
  const auto merges = learnMerges(words, options.merges);
  // Two merges can spell the same text, such as a + bc and ab + c, and must share one id.
  for (const auto &[a, b] : merges)
    if (!vocab.contains(a + b))
      vocab[a + b] = next++;
  // Added tokens follow the vocabulary without a gap: with 256 bytes and 50 distinct merges the
  // first three take 306 to 308 and the caller's start at 309.
  const SpecialTokens specials = specialTokens(TokenizerStyle::byteLevel);
  json added = json::array({addedToken(next, "<|endoftext|>", true),
                            addedToken(next + 1, specials.turnStart, true),
                            addedToken(next + 2, specials.turnEnd, true)});
  for (std::size_t i = 0; i < options.addedTokens.size(); ++i)
    added.push_back(addedToken(next + 3 + static_cast<int>(i), options.addedTokens[i], false));
  // This pattern cuts text when the tokenizer runs. Where byteLevelWords cuts differently, that
  // affects which merges are learned, not what can be encoded.
  const std::string split =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  // Split cuts first and ByteLevel then maps the pieces to the characters of byteCharacter, which
  // the vocabulary is written in. Its own regex is off, so the text is not cut a second time.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "Split"},
                                        {"pattern", {{"Regex", split}}},
                                        {"behavior", "Isolated"},
                                        {"invert", false}},
                                       {{"type", "ByteLevel"},
                                        {"add_prefix_space", false},
                                        {"trim_offsets", false},
                                        {"use_regex", false}}})}}},
      {"post_processor",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", false},
        {"use_regex", false}}},
      {"decoder",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", false},
        {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", mergeList(merges, options.mergesAsPairs)}}},
  };
}

const char *const metaspace = "\xE2\x96\x81"; // U+2581

json sentencePieceTokenizer(const TokenizerOptions &options, const std::string &corpus) {
  const SpecialTokens specials = specialTokens(options.style);
  json vocab = json::object();
  int next = 0;
  // The order is fixed: the added tokens and the post-processor below name ids 0, 1 and 2
  // outright.
  for (const auto &token : {specials.unknown, specials.bos, specials.eos})
    vocab[token] = next++;
  // Byte b gets id 3 + b, so a line feed is 13, and the corpus characters start at 259.
  for (unsigned b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = next++;
  }
  // The corpus's own characters (ASCII only, so others take the byte fallback), spaces as U+2581.
  std::string spaced = metaspace;
  for (const char c : corpus)
    spaced += c == ' ' ? std::string(metaspace) : std::string(1, c);
  std::set<std::string> seen;
  for (const auto &c : characters(spaced))
    if ((c == metaspace || (c.size() == 1 && c[0] >= 0x21 && c[0] < 0x7F)) &&
        seen.insert(c).second && !vocab.contains(c))
      vocab[c] = next++;
  std::vector<Word> words;
  Word current;
  for (const auto &c : characters(spaced)) {
    // A mark opens a new word, so each word keeps it in front. The clear() makes the moved-from
    // vector usable again.
    if (c == metaspace && !current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    // Line feeds and characters outside ASCII have no entry of their own and are left out, so
    // merges never name an unknown symbol. Their neighbours become adjacent: "river", line feed,
    // "DESCRIPTION:" is learned as one word.
    if (vocab.contains(c))
      current.push_back(c);
  }
  if (!current.empty())
    words.push_back(std::move(current));
  const auto merges = learnMerges(words, options.merges);
  for (const auto &[a, b] : merges)
    if (!vocab.contains(a + b))
      vocab[a + b] = next++;

  json added = json::array({addedToken(0, specials.unknown, true),
                            addedToken(1, specials.bos, true), addedToken(2, specials.eos, true)});
  // Text outside the vocabulary is spelled in bytes: "é" becomes 0xC3 and 0xA9, ids 198 and 172. A
  // single text gets bos in front, with id 1 as in the vocabulary; a pair gets none, and eos is
  // not added in either case.
  json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", specials.bos}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"pair", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}})},
        {"special_tokens",
         {{specials.bos, {{"id", specials.bos}, {"ids", {1}}, {"tokens", {specials.bos}}}}}}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", specials.unknown},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", true},
        {"byte_fallback", true},
        {"vocab", vocab},
        {"merges", mergeList(merges, options.mergesAsPairs)}}},
  };
  // Both forms turn "a b" into "▁a▁b". Here the normalizer does it and no pre-tokenizer cuts the
  // text, so merges work on the whole of it.
  if (options.style == TokenizerStyle::sentencePiece) {
    tokenizer["normalizer"] = {
        {"type", "Sequence"},
        {"normalizers",
         json::array(
             {{{"type", "Prepend"}, {"prepend", metaspace}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", metaspace}}})}};
    tokenizer["pre_tokenizer"] = nullptr;
    // The order counts: bytes become characters before Fuse joins the tokens, and Strip comes last
    // so that just the one leading space of the whole text goes, not one per word.
    tokenizer["decoder"] = {
        {"type", "Sequence"},
        {"decoders",
         json::array({{{"type", "Replace"}, {"pattern", {{"String", metaspace}}}, {"content", " "}},
                      {{"type", "ByteFallback"}},
                      {{"type", "Fuse"}},
                      {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}};
  } else {
    // Here the pre-tokenizer puts in the marks, and with split off the words still stay in one
    // piece.
    tokenizer["normalizer"] = nullptr;
    tokenizer["pre_tokenizer"] = {{"type", "Metaspace"},
                                  {"replacement", metaspace},
                                  {"prepend_scheme", "first"},
                                  {"split", false}};
    tokenizer["decoder"] = {{"type", "Sequence"},
                            {"decoders", json::array({{{"type", "ByteFallback"}},
                                                      {{"type", "Metaspace"},
                                                       {"replacement", metaspace},
                                                       {"prepend_scheme", "first"},
                                                       {"split", false}},
                                                      {{"type", "Fuse"}}})}};
  }
  return tokenizer;
}

void writeText(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

} // namespace

SpecialTokens specialTokens(TokenizerStyle style) {
  if (style == TokenizerStyle::byteLevel)
    return {"", "<|im_end|>", "", "<|im_start|>", "<|im_end|>"};
  return {"<s>", "</s>", "<unk>", "", ""};
}

json tokenizerJSON(const TokenizerOptions &options) {
  const std::string corpus = std::string(builtInCorpus) + "\n" + options.corpus;
  if (options.style == TokenizerStyle::byteLevel)
    return byteLevelTokenizer(options, corpus);
  return sentencePieceTokenizer(options, corpus);
}

json tokenizerConfigJSON(TokenizerStyle style, const std::optional<std::string> &chatTemplate) {
  const SpecialTokens specials = specialTokens(style);
  json config = {
      {"tokenizer_class", style == TokenizerStyle::byteLevel ? "Qwen2Tokenizer" : "LlamaTokenizer"},
      {"model_max_length", 32768},
      {"eos_token", specials.eos},
      {"unk_token", style == TokenizerStyle::byteLevel ? json(nullptr) : json(specials.unknown)},
      {"clean_up_tokenization_spaces", false},
  };
  // The two forms a token takes in these files: a text, or an added-token object.
  if (style == TokenizerStyle::byteLevel)
    config["bos_token"] = nullptr;
  else
    config["bos_token"] = {{"__type", "AddedToken"}, {"content", specials.bos},
                           {"lstrip", false},        {"normalized", false},
                           {"rstrip", false},        {"single_word", false}};
  if (chatTemplate)
    config["chat_template"] = *chatTemplate;
  return config;
}

// A doubled backslash leaves an escape for the template engine to print; a single one is a line
// break of the template itself. The default system turn is put in front only when the first
// message is not a system message.
std::string chatMLTemplate() {
  return "{%- for message in messages %}\n"
         "    {%- if loop.first and message.role != 'system' %}\n"
         "{{- '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}\n"
         "    {%- endif %}\n"
         "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}\n"
         "{%- endfor %}\n"
         "{%- if add_generation_prompt %}\n"
         "{{- '<|im_start|>assistant\\n' }}\n"
         "{%- endif %}\n";
}

// The system message is taken off first, so index0 counts from the first turn and even places must
// hold the user. A system message at index 1 passes that test, not being a user, and is refused by
// the last branch. The filter binds tighter than the joining sign, so trim touches the content
// alone.
std::string instructTemplate() {
  return "{%- if messages[0]['role'] == 'system' %}\n"
         "    {%- set system = messages[0]['content'] %}\n"
         "    {%- set turns = messages[1:] %}\n"
         "{%- else %}\n"
         "    {%- set system = none %}\n"
         "    {%- set turns = messages %}\n"
         "{%- endif %}\n"
         "{%- for message in turns %}\n"
         "    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}\n"
         "        {{- raise_exception('Conversation roles must alternate user/assistant/user/"
         "assistant/...') }}\n"
         "    {%- endif %}\n"
         "    {%- if message['role'] == 'user' %}\n"
         "        {{- bos_token ~ '[INST] ' }}\n"
         "        {%- if loop.first and system is not none %}\n"
         "            {{- '<<SYS>>\\n' ~ system ~ '\\n<</SYS>>\\n\\n' }}\n"
         "        {%- endif %}\n"
         "        {{- message['content'] | trim ~ ' [/INST]' }}\n"
         "    {%- elif message['role'] == 'assistant' %}\n"
         "        {{- ' ' ~ message['content'] | trim ~ ' ' ~ eos_token }}\n"
         "    {%- else %}\n"
         "        {{- raise_exception('Unknown role: ' ~ message['role']) }}\n"
         "    {%- endif %}\n"
         "{%- endfor %}\n";
}

// A plain set inside a Jinja loop is lost when the loop ends, so the system text and the user
// count live in a namespace. The last system message wins, and the default text stands when there
// is none. The blank line after a header is real text of the macro, kept because its end tag has
// no dash.
std::string headerTemplate() {
  return "{%- set ns = namespace(users=0, system='Cutting Knowledge Date: 2024') %}\n"
         "{%- macro header(role) -%}\n"
         "<|start_header_id|>{{ role }}<|end_header_id|>\n\n"
         "{% endmacro %}\n"
         "{{- bos_token }}\n"
         "{%- for message in messages if message.role == 'system' %}\n"
         "    {%- set ns.system = message.content | trim %}\n"
         "{%- endfor %}\n"
         "{{- header('system') }}\n"
         "{{ ns.system }}<|eot_id|>\n"
         "{%- for message in messages %}\n"
         "    {%- if message.role == 'user' %}{% set ns.users = ns.users + 1 %}{% endif %}\n"
         "    {%- if message.role != 'system' %}\n"
         "{{ header(message.role) }}\n"
         "{% if message.content is string %}{{ message.content | trim }}"
         "{% else %}{{ message.content | tojson }}{% endif %}<|eot_id|>\n"
         "        {%- if loop.last and add_generation_prompt %}\n"
         "{{ header('assistant') }}\n"
         "{# the reply follows #}\n"
         "        {%- endif %}\n"
         "    {%- endif %}\n"
         "{%- endfor %}\n"
         "{%- if ns.users == 0 %}{{ raise_exception('No user message') }}{% endif %}\n";
}

// Templates may go into the config, a file of their own, both or neither. Without templateFile an
// older chat_template.jinja in the folder stays, so use a fresh folder when its absence matters.
void writeTokenizerFiles(const std::filesystem::path &folder,
                         const TokenizerFolderOptions &options) {
  std::filesystem::create_directories(folder);
  writeText(folder / "tokenizer.json", tokenizerJSON(options.tokenizer).dump(2));
  writeText(folder / "tokenizer_config.json",
            tokenizerConfigJSON(options.tokenizer.style, options.configTemplate).dump(2));
  if (options.templateFile)
    writeText(folder / "chat_template.jinja", *options.templateFile);
}

} // namespace vkl::test
