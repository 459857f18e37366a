#pragma once
// A tokenizer that loads the standard tokenizer description files (tokenizer.json) of the model
// hubs and turns text into token ids.
//
// Supported: the BPE model (byte-level or character-level with byte fallback, ignore_merges,
// unk_token, subword prefix/suffix), the normalisers NFC, NFD, NFKC, NFKD, Lowercase, Strip,
// StripAccents, Replace, Prepend and Sequence, the pre-tokenisers ByteLevel, Split, Digits,
// Whitespace, WhitespaceSplit, Punctuation, Metaspace and Sequence, added tokens (single_word,
// lstrip, rstrip, normalized), the post-processors TemplateProcessing, BertProcessing,
// RobertaProcessing, ByteLevel and Sequence, and the file's truncation and padding. Anything else
// is refused at load time rather than encoded differently from the original.
//
// A loaded Tokenizer is immutable; copies share it, and encode() may run on several threads at
// once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tokenizer {

class Tokenizer {
 public:
  // Reads the JSON text of a tokenizer description. Errors name what was not understood, e.g.
  // "unsupported model type `WordPiece`".
  static std::expected<Tokenizer, std::string> from_json_text(std::string_view text);
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  // Token ids of `text`. With `add_special_tokens` the post-processor's tokens (a beginning of
  // sequence token and the like) are added; truncation and padding apply either way as the
  // description sets them. Fails when a piece of text has no token and the model has neither an
  // unknown token nor byte fallback.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text,
                                                                bool add_special_tokens) const;

  // Text of a list of ids: byte-level pieces and byte-fallback tokens turned back into bytes,
  // other pieces joined as they are (no Metaspace or Strip decoding). Unknown ids fail.
  std::expected<std::string, std::string> decode(const std::vector<std::uint32_t>& ids,
                                                 bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // Size of the model's vocabulary together with the added tokens.
  std::size_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velk::tokenizer
