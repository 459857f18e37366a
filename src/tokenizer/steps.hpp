#pragma once
// The tokenizer's steps, shared by its own files and by nothing else (include tokenizer.hpp from
// outside): text helpers (text.cpp), patterns (pattern.cpp), the normaliser (normalizer.cpp),
// the pre-tokeniser (pre_tokenizer.cpp), added tokens (added_tokens.cpp), the BPE model
// (bpe_model.cpp, its tables read by description.cpp), the post-processor (post_processor.cpp);
// tokenizer.cpp puts them together.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace velk::tokenizer::detail {

using nlohmann::json;
using Status = std::expected<void, std::string>;
using Range = std::pair<std::size_t, std::size_t>;

// ---- UTF-8 (text.cpp) ------------------------------------------------------------------------

bool valid_utf8(std::string_view s);

// Length in bytes of the UTF-8 character starting with `lead` (input already validated).
inline std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

std::int32_t decode_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, std::int32_t cp);

inline bool is_white_space(std::int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(std::int32_t c);
// utf8proc_map with `options` (an utf8proc_option_t).
std::expected<std::string, std::string> utf8_map(std::string_view s, int options);

// Printable bytes stand for themselves; the others are moved to code points from 256 up, so that
// every byte has a visible character.
struct ByteAlphabet {
  std::array<std::string, 256> byte_to_text;
  std::unordered_map<std::int32_t, unsigned char> char_to_byte;
  ByteAlphabet();
};
const ByteAlphabet& byte_alphabet();

// ---- patterns (pattern.cpp) ------------------------------------------------------------------

// A compiled PCRE2 pattern; only pattern.cpp sees inside.
class Regex;

// A "String" or "Regex" pattern of the description.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;

  // A pattern in the description's regular-expression dialect.
  static std::expected<Pattern, std::string> from_regex(const std::string& file_pattern);
  // Byte ranges of all non-empty, non-overlapping matches; `text` must be valid UTF-8.
  std::expected<std::vector<Range>, std::string> find_all(std::string_view text) const;
};

std::expected<Pattern, std::string> read_pattern(const json& j);

// A borrowed callable: pieces are handed on without being collected first.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) : object_(&f), call_([](void* o, Args... args) -> R { return (*static_cast<F*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Receives one piece and whether it starts at the beginning of the text.
using Sink = FunctionRef<Status(std::string_view, bool)>;

// ---- normalisers (normalizer.cpp) ------------------------------------------------------------

struct Normalizer {
  enum class Kind { nfc, nfd, nfkc, nfkd, lowercase, strip, strip_accents, replace, prepend, sequence };
  Kind kind = Kind::nfc;
  bool left = false, right = false;
  Pattern pattern;
  std::string content;
  std::vector<Normalizer> children;

  Status apply(std::string& s) const;
};

std::expected<Normalizer, std::string> read_normalizer(const json& j);

// ---- pre-tokenisers (pre_tokenizer.cpp) ------------------------------------------------------

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

struct PreTokenizer {
  enum class Kind { byte_level, split, sequence, metaspace };
  Kind kind = Kind::split;
  bool add_prefix_space = false;
  bool use_regex = true;
  Pattern pattern;
  bool invert = false;
  Behavior behavior = Behavior::isolated;
  std::string replacement;
  std::string prepend_scheme;  // "always", "first", "never"
  bool split = true;
  std::vector<PreTokenizer> children;

  // Cuts `piece` and hands every resulting piece to `emit`, in order.
  Status run(std::string_view piece, bool first, Sink emit) const;

 private:
  Status run_chain(std::size_t index, std::string_view piece, bool first, Sink emit) const;
};

std::expected<PreTokenizer, std::string> read_pre_tokenizer(const json& j);

// ---- added tokens (added_tokens.cpp) ---------------------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// Finds added tokens in a text: leftmost match, longest token first at the same place. The
// tokens sit in a byte trie, so each position costs one walk along the text however many tokens
// share a first byte.
class AddedMatcher {
 public:
  void add(const AddedToken* token);

  struct Piece {
    std::string text;
    const AddedToken* token = nullptr;
  };

  // Cuts `text` into plain pieces and added-token pieces.
  std::vector<Piece> split(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;  // sorted by byte
    const AddedToken* token = nullptr;
  };

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;

  std::vector<Node> nodes_;  // node 0 is the root; no edge leads back to it
  std::array<std::uint32_t, 256> root_{};
};

// ---- the BPE model (bpe_model.cpp, description.cpp) -------------------------------------------

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Bpe {
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> vocab;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;  // pair -> rank, id
  std::optional<std::uint32_t> unk;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::string prefix, suffix;
  std::array<std::optional<std::uint32_t>, 256> byte_tokens{};

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  std::optional<std::uint32_t> find(std::string_view s) const {
    auto it = vocab.find(s);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const;
};

// The vocabulary and merges of a description, read straight from the text: they are most of a
// large file, and building a JSON tree for them first cost most of the load time.
struct BpeTables {
  std::vector<std::pair<std::string, std::uint64_t>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  bool vocab_seen = false, merges_seen = false;
  std::optional<std::string> error;
};

// Parses a description into `root`, all but model.vocab and model.merges, which go to `tables`
// (the tree gets an empty object and array in their place).
Status read_description(std::string_view text, json& root, BpeTables& tables);

// The model from its part of the description and the tables; empties the tables' vocab.
Status read_bpe(const json& j, BpeTables& tables, Bpe& bpe);

// ---- post-processors (post_processor.cpp) ----------------------------------------------------

// What follows the model: the post-processor's special tokens, and the file's truncation and
// padding.
struct PostProcessor {
  // Ids put before and after the sequence of a single text.
  std::vector<std::uint32_t> before, after;

  std::optional<std::size_t> truncate_to;
  bool truncate_left = false;
  std::optional<std::size_t> pad_fixed;
  std::size_t pad_multiple = 0;
  bool pad_left = false;
  std::uint32_t pad_id = 0;
  bool padding = false;

  void apply(std::vector<std::uint32_t>& ids, bool add_special_tokens) const;
};

// The description's "post_processor" (the special tokens only).
Status read_post_processor(const json& j, PostProcessor& pp);
// The description's "truncation" and "padding" objects.
Status read_truncation(const json& j, PostProcessor& pp);
Status read_padding(const json& j, PostProcessor& pp);

}  // namespace velk::tokenizer::detail
