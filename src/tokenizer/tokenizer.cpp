// The tokenizer: loads a description into its steps and runs text through them (added tokens,
// normaliser, pre-tokeniser, model, post-processor); decoding turns ids back into text.
#include "tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer {

using namespace detail;

// Loads a JSON description into an immutable Impl and serves encoding, decoding and lookups from
// it. Loading reads each step, then indexes the added tokens and builds the table from id to text.
// Encoding cuts out the raw added tokens, normalises the rest, cuts out the tokens to be matched
// after normalising, and sends what remains through the pre-tokeniser into the model, which
// appends to one id list; the post-processor then finishes that list. Decoding walks the ids and
// undoes the byte mapping where the description calls for it. The matchers and the id map point
// into `added`, so that list must not change once they are filled.
struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  Bpe model;
  PostProcessor post;
  std::vector<AddedToken> added;
  AddedMatcher raw_matcher, normalized_matcher;
  std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;
  std::vector<std::string> id_to_token;
  bool byte_level_decode = false;
};

std::expected<Tokenizer, std::string> Tokenizer::from_json_text(std::string_view text) {
  json j;
  BpeTables tables;
  // The large vocabulary and merges land in `tables`, not in `j`; read_bpe below brings the two
  // back together.
  if (auto r = read_description(text, j, tables); !r) return std::unexpected(r.error());
  if (!j.is_object()) return std::unexpected(std::string("tokenizer description is not an object"));
  auto impl = std::make_shared<Impl>();
  // The JSON library throws when a field has the wrong type, for instance a number where a string
  // is expected. The catch turns that into the error string callers get for other bad input.
  try {
    if (auto m = j.find("model"); m != j.end() && m->is_object()) {
      if (auto r = read_bpe(*m, tables, impl->model); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected(std::string("tokenizer description has no model"));
    }
    if (auto n = j.find("normalizer"); n != j.end() && !n->is_null()) {
      auto r = read_normalizer(*n);
      if (!r) return std::unexpected(r.error());
      impl->normalizer = std::move(*r);
    }
    if (auto p = j.find("pre_tokenizer"); p != j.end() && !p->is_null()) {
      auto r = read_pre_tokenizer(*p);
      if (!r) return std::unexpected(r.error());
      impl->pre_tokenizer = std::move(*r);
    }
    if (auto p = j.find("post_processor"); p != j.end() && !p->is_null())
      if (auto r = read_post_processor(*p, impl->post); !r) return std::unexpected(r.error());
    if (auto d = j.find("decoder"); d != j.end() && d->is_object()) {
      std::string dt = d->value("type", "");
      impl->byte_level_decode = dt == "ByteLevel";
      if (dt == "Sequence")
        for (const auto& c : d->value("decoders", json::array()))
          if (c.value("type", "") == "ByteLevel") impl->byte_level_decode = true;
    }
    for (const auto& a : j.value("added_tokens", json::array())) {
      AddedToken t;
      if (!a.contains("id") || !a["id"].is_number_unsigned() || !a.contains("content") || !a["content"].is_string())
        return std::unexpected(std::string("added token needs `id` and `content`"));
      t.id = a["id"].get<std::uint32_t>();
      t.content = a["content"].get<std::string>();
      t.single_word = a.value("single_word", false);
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.special = a.value("special", false);
      // Without an explicit setting, special tokens are matched in the raw text and ordinary added
      // tokens in the normalised text.
      t.normalized = a.value("normalized", !t.special);
      impl->added.push_back(std::move(t));
    }
    if (auto t = j.find("truncation"); t != j.end() && t->is_object())
      if (auto r = read_truncation(*t, impl->post); !r) return std::unexpected(r.error());
    if (auto p = j.find("padding"); p != j.end() && p->is_object())
      if (auto r = read_padding(*p, impl->post); !r) return std::unexpected(r.error());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("bad tokenizer description: {}", e.what()));
  }

  // The added tokens are complete now, so pointers into the list stay valid.
  for (const auto& t : impl->added) {
    (t.normalized && impl->normalizer ? impl->normalized_matcher : impl->raw_matcher).add(&t);
    // If two added tokens share an id, the later one wins here, as it does in `id_to_token` below.
    impl->added_by_id[t.id] = &t;
  }
  // The largest id decides the size of the table. Ids below 2^24 = 16,777,216 pass the check
  // below; a largest id of 20,000,000 needs at least 5,000,000 tokens in total, so with 100,000
  // the load fails.
  std::uint32_t max_id = 0;
  for (const auto& [tok, id] : impl->model.vocab) max_id = std::max(max_id, id);
  for (const auto& t : impl->added) max_id = std::max(max_id, t.id);
  // Ids index a table; a stray huge id must not make the load allocate gigabytes.
  if (max_id >= (1u << 24) && max_id / 4 > impl->model.vocab.size() + impl->added.size())
    return std::unexpected(fmt::format("token id {} is far beyond the vocabulary", max_id));
  // The id is widened before 1 is added, so the largest 32-bit id does not wrap to 0. Ids that no
  // token uses keep an empty string, which id_to_token reports as absent.
  impl->id_to_token.resize(static_cast<std::size_t>(max_id) + 1);
  for (const auto& [tok, id] : impl->model.vocab) impl->id_to_token[id] = tok;
  // Written after the vocabulary, so an added token's content replaces the model's text for the
  // same id.
  for (const auto& t : impl->added) impl->id_to_token[t.id] = t.content;
  // A byte-level pre-tokeniser means the vocabulary is spelt in the byte alphabet, so decoding has
  // to map back even when the decoder entry does not say so.
  if (!impl->byte_level_decode && impl->pre_tokenizer &&
      impl->pre_tokenizer->kind == PreTokenizer::Kind::byte_level)
    impl->byte_level_decode = true;
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps the platform from translating line ends before the text is parsed.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return from_json_text(buf.str());
}

std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text,
                                                                         bool add_special_tokens) const {
  const Impl& m = *impl_;
  // The later steps depend on this check: the regexes run with PCRE2's own UTF check switched off,
  // and char_len trusts the lead byte.
  if (!valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::vector<std::uint32_t> ids;
  bool first = true;
  auto to_ids = [&](std::string_view piece, bool) { return m.model.tokenize(piece, ids); };
  auto encode_plain = [&](std::string_view piece) -> Status {
    // The flag is read and then cleared, so at most one plain piece per call counts as the start
    // of the text, and none does once an added token has come before it.
    bool at_start = first;
    first = false;
    if (!m.pre_tokenizer) return m.model.tokenize(piece, ids);
    return m.pre_tokenizer->run(piece, at_start, Sink(to_ids));
  };
  for (auto& raw : m.raw_matcher.split(text)) {
    if (raw.token) {
      ids.push_back(raw.token->id);
      first = false;
      continue;
    }
    // Normalising happens only between raw tokens, so their contents are matched exactly as
    // written and never altered.
    std::string normalized = std::move(raw.text);
    if (m.normalizer)
      if (auto r = m.normalizer->apply(normalized); !r) return std::unexpected(r.error());
    for (auto& piece : m.normalized_matcher.split(normalized)) {
      if (piece.token) {
        ids.push_back(piece.token->id);
        first = false;
        continue;
      }
      if (auto r = encode_plain(piece.text); !r) return std::unexpected(r.error());
    }
  }

  m.post.apply(ids, add_special_tokens);
  return ids;
}

std::expected<std::string, std::string> Tokenizer::decode(const std::vector<std::uint32_t>& ids,
                                                          bool skip_special_tokens) const {
  const Impl& m = *impl_;
  const auto& alphabet = byte_alphabet();
  std::string out;
  for (auto id : ids) {
    if (id >= m.id_to_token.size()) return std::unexpected(fmt::format("unknown token id {}", id));
    // Added tokens are looked up first because their content is plain text. Passing it through the
    // byte alphabet below could change characters that happen to be in it.
    if (auto a = m.added_by_id.find(id); a != m.added_by_id.end()) {
      if (!(skip_special_tokens && a->second->special)) out += a->second->content;
      continue;
    }
    const std::string& tok = m.id_to_token[id];
    // Byte tokens have the form `<0x0A>`: the two characters from index 3 are read as hexadecimal,
    // here giving byte 10. In `<0x4G>` parsing stops after one digit, the end test fails, and the
    // token is treated as ordinary text.
    if (m.model.byte_fallback && tok.size() == 6 && tok.starts_with("<0x") && tok.ends_with(">")) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(tok.data() + 3, tok.data() + 5, value, 16);
      if (ec == std::errc() && end == tok.data() + 5) {
        out += static_cast<char>(value);
        continue;
      }
    }
    if (!m.byte_level_decode) {
      out += tok;
      continue;
    }
    // Walks whole characters, turning each one in the alphabet back into its byte, such as code
    // point 288 into a space; others are copied as they are. A character of the text may be spread
    // over several tokens, so `out` can end in the middle of one between rounds.
    for (std::size_t i = 0; i < tok.size();) {
      auto n = char_len(static_cast<unsigned char>(tok[i]));
      auto it = alphabet.char_to_byte.find(decode_at(tok, i));
      if (it != alphabet.char_to_byte.end()) out += static_cast<char>(it->second);
      else out.append(tok, i, n);
      i += n;
    }
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens take precedence over the model's vocabulary, and the first with this content
  // wins.
  for (const auto& t : impl_->added)
    if (t.content == token) return t.id;
  return impl_->model.find(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (id >= impl_->id_to_token.size() || impl_->id_to_token[id].empty()) return std::nullopt;
  return impl_->id_to_token[id];
}

std::size_t Tokenizer::vocab_size() const {
  // Added tokens already in the vocabulary are not counted again: 100 entries and three different
  // added tokens, one of them among the 100, give 102. Gaps between ids do not count, so the
  // result can be smaller than the largest id.
  std::size_t n = impl_->model.vocab.size();
  for (const auto& t : impl_->added)
    if (!impl_->model.vocab.contains(t.content)) ++n;
  return n;
}

}  // namespace velk::tokenizer
