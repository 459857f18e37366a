// The normaliser step: Unicode forms, case, white space and accents, replacements and prefixes,
// applied to each piece of text between added tokens before it is cut.
#include <utf8proc.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

// Works on s in place. If a later step of a sequence fails, s keeps the changes of the steps
// before it.
Status Normalizer::apply(std::string& s) const {
  switch (kind) {
    case Kind::nfc:
    case Kind::nfd:
    case Kind::nfkc:
    case Kind::nfkd: {
      // The flags add up: NFKC is STABLE, COMPOSE and COMPAT, while NFD is STABLE and DECOMPOSE.
      int opt = UTF8PROC_STABLE;
      if (kind == Kind::nfc || kind == Kind::nfkc) opt |= UTF8PROC_COMPOSE;
      else opt |= UTF8PROC_DECOMPOSE;
      if (kind == Kind::nfkc || kind == Kind::nfkd) opt |= UTF8PROC_COMPAT;
      auto r = utf8_map(s, opt);
      if (!r) return std::unexpected(r.error());
      s = std::move(*r);
      return {};
    }
    // Builds a new string, as the lower-case form can take a different number of bytes; i moves by
    // the length of the original character.
    case Kind::lowercase: {
      std::string out;
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        auto n = char_len(static_cast<unsigned char>(s[i]));
        append_utf8(out, utf8proc_tolower(decode_at(s, i)));
        i += n;
      }
      s = std::move(out);
      return {};
    }
    case Kind::strip: {
      std::size_t b = 0, e = s.size();
      if (left)
        while (b < e && is_white_space(decode_at(s, b))) b += char_len(static_cast<unsigned char>(s[b]));
      if (right)
        while (e > b) {
          std::size_t p = e - 1;
          while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
          if (!is_white_space(decode_at(s, p))) break;
          e = p;
        }
      s = s.substr(b, e - b);
      return {};
    }
    case Kind::strip_accents: {
      std::string out;
      for (std::size_t i = 0; i < s.size();) {
        auto n = char_len(static_cast<unsigned char>(s[i]));
        // Only nonspacing marks are dropped. An "é" stored as one character is a letter and stays;
        // it loses its accent only if a decomposing form such as NFD ran before.
        if (utf8proc_category(decode_at(s, i)) != UTF8PROC_CATEGORY_MN) out.append(s, i, n);
        i += n;
      }
      s = std::move(out);
      return {};
    }
    case Kind::replace: {
      auto found = pattern.find_all(s);
      if (!found) return std::unexpected(found.error());
      std::string out;
      std::size_t at = 0;
      // Copies the text between matches and puts content in place of each one. The spans must be
      // in ascending order without overlap, or b - at would wrap. Replacing " " by "_" turns "a b
      // c" into "a_b_c". The content goes in literally.
      for (auto [b, e] : *found) {
        out.append(s, at, b - at);
        out += content;
        at = e;
      }
      out.append(s, at);
      s = std::move(out);
      return {};
    }
    case Kind::prepend:
      // Empty text stays empty and gets no prefix.
      if (!s.empty()) s.insert(0, content);
      return {};
    case Kind::sequence:
      // Each child works on the result of the one before, so their order matters; the first error
      // ends the sequence.
      for (const auto& c : children)
        if (auto r = c.apply(s); !r) return r;
      return {};
  }
  return {};
}

// Calls itself for the steps of a sequence, so sequences can be nested. A missing type reads as
// empty text and is refused like an unknown one.
std::expected<Normalizer, std::string> read_normalizer(const json& j) {
  Normalizer n;
  std::string type = j.value("type", "");
  using K = Normalizer::Kind;
  if (type == "NFC") n.kind = K::nfc;
  else if (type == "NFD") n.kind = K::nfd;
  else if (type == "NFKC") n.kind = K::nfkc;
  else if (type == "NFKD") n.kind = K::nfkd;
  else if (type == "Lowercase") n.kind = K::lowercase;
  else if (type == "StripAccents") n.kind = K::strip_accents;
  else if (type == "Strip") {
    n.kind = K::strip;
    // A side that is not mentioned is stripped.
    n.left = j.value("strip_left", true);
    n.right = j.value("strip_right", true);
  } else if (type == "Replace") {
    n.kind = K::replace;
    auto p = read_pattern(j.value("pattern", json()));
    if (!p) return std::unexpected(p.error());
    n.pattern = std::move(*p);
    n.content = j.value("content", "");
  } else if (type == "Prepend") {
    n.kind = K::prepend;
    n.content = j.value("prepend", "");
  } else if (type == "Sequence") {
    n.kind = K::sequence;
    // One unsupported step refuses the whole sequence; a missing list gives a sequence that
    // changes nothing.
    for (const auto& c : j.value("normalizers", json::array())) {
      auto child = read_normalizer(c);
      if (!child) return child;
      n.children.push_back(std::move(*child));
    }
  } else {
    return std::unexpected(fmt::format("unsupported normalizer `{}`", type));
  }
  return n;
}

}  // namespace velk::tokenizer::detail
