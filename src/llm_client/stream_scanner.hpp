#pragma once
// Inside the model client: the scanner the stream reader reads each streamed event with.
#include <string>
#include <string_view>

#include "helpers/unicode.hpp"
#include "json/json.hpp"

namespace velk::llm_client::detail {

// A validating scanner over one JSON text that builds no values: it finds the spans of the few
// members a streamed event is read for, so the common event (one piece of answer text) costs no
// allocation. It accepts exactly what the JSON grammar accepts (as the full parser does) and
// refuses nesting past the JSON layer's limit, so no walk over an event is unbounded.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // The whole text is one valid JSON value (white space around it allowed).
  bool valid_document(std::string_view& value) {
    skip_ws();
    std::size_t start = i_;
    if (!skip_value(0)) return false;
    value = s_.substr(start, i_ - start);
    skip_ws();
    return i_ == s_.size();
  }

  // Calls on_member(key, value span) for each member of the object `text` (already validated);
  // keys with escapes are decoded.
  template <class F>
  static void members(std::string_view text, F&& on_member) {
    Scanner sc(text);
    sc.skip_ws();
    if (!sc.eat('{')) return;
    sc.skip_ws();
    if (sc.eat('}')) return;
    std::string decoded;
    for (;;) {
      sc.skip_ws();
      std::string_view raw;
      bool escaped = false;
      if (!sc.string_span(raw, escaped)) return;
      std::string_view key = raw;
      if (escaped) {
        decoded.clear();
        if (!append_unescaped(raw, decoded)) return;
        key = decoded;
      }
      sc.skip_ws();
      if (!sc.eat(':')) return;
      sc.skip_ws();
      std::size_t start = sc.i_;
      if (!sc.skip_value(1)) return;
      on_member(key, text.substr(start, sc.i_ - start));
      sc.skip_ws();
      if (sc.eat(',')) continue;
      return;
    }
  }

  // The first element of the array `text` (already validated), or empty.
  static std::string_view first_element(std::string_view text) {
    Scanner sc(text);
    sc.skip_ws();
    if (!sc.eat('[')) return {};
    sc.skip_ws();
    std::size_t start = sc.i_;
    if (sc.peek() == ']' || !sc.skip_value(1)) return {};
    return text.substr(start, sc.i_ - start);
  }

  // Appends the text of the JSON string `value` (with its quotes); false when it is no string.
  static bool append_string(std::string_view value, std::string& out) {
    if (value.size() < 2 || value.front() != '"') return false;
    std::string_view raw = value.substr(1, value.size() - 2);
    if (raw.find('\\') == std::string_view::npos) {
      out.append(raw);
      return true;
    }
    return append_unescaped(raw, out);
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static bool read_u16(std::string_view raw, std::size_t at, std::uint32_t& out) {
    if (at + 4 > raw.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex(raw[at + k]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Decodes the inside of a validated string; false on a lone surrogate.
  static bool append_unescaped(std::string_view raw, std::string& out) {
    std::size_t i = 0;
    while (i < raw.size()) {
      std::size_t esc = raw.find('\\', i);
      if (esc == std::string_view::npos) {
        out.append(raw.substr(i));
        return true;
      }
      out.append(raw.substr(i, esc - i));
      char c = raw[esc + 1];
      i = esc + 2;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_u16(raw, i, cp)) return false;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !read_u16(raw, i + 2, low) ||
                low < 0xDC00 || low > 0xDFFF)
              return false;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          helpers::append_char(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  // A string at i_: its inside (without quotes), and whether it holds escapes.
  bool string_span(std::string_view& raw, bool& escaped) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    escaped = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          for (std::size_t k = 2; k < 6; ++k)
            if (i_ + k >= s_.size() || hex(s_[i_ + k]) < 0) return false;
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    eat('-');
    if (eat('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool skip_value(std::size_t depth) {
    skip_ws();
    switch (peek()) {
      case '"': {
        std::string_view raw;
        bool escaped;
        if (!string_span(raw, escaped)) return false;
        // Lone surrogates are refused by the full parser too.
        if (escaped) {
          std::string scratch;
          return append_unescaped(raw, scratch);
        }
        return true;
      }
      case '{': {
        if (depth + 1 >= json::kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (eat('}')) return true;
        for (;;) {
          skip_ws();
          std::string_view raw;
          bool escaped;
          if (!string_span(raw, escaped)) return false;
          skip_ws();
          if (!eat(':')) return false;
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      case '[': {
        if (depth + 1 >= json::kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (eat(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace velk::llm_client::detail
