#include "llm_client/final_answer_stream.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>

namespace velk::llm_client {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (s.size() < at + 4) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  if (ec != std::errc{} || end != s.data() + at + 4) return std::nullopt;
  return v;
}

// Reads a JSON string body from `pos` (after its opening quote) up to its closing quote, or up to
// the end of the text without cutting an escape in half; `closed` tells whether the quote came.
// The part read is decoded by the JSON reader; one it refuses ends the value there.
std::string read_string(std::string_view s, std::size_t& pos, bool& closed) {
  closed = false;
  const std::size_t start = pos;
  std::size_t whole = pos;
  while (pos < s.size()) {
    if (s[pos] == '"') {
      closed = true;
      break;
    }
    if (s[pos] != '\\') {
      whole = ++pos;
      continue;
    }
    if (pos + 1 >= s.size()) break;
    if (s[pos + 1] != 'u') {
      whole = pos += 2;
      continue;
    }
    auto unit = hex4(s, pos + 2);
    if (!unit) break;
    // A high surrogate is a character only with its low half.
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (pos + 12 > s.size() || s[pos + 6] != '\\' || s[pos + 7] != 'u' || !hex4(s, pos + 8)) break;
      whole = pos += 12;
    } else {
      whole = pos += 6;
    }
  }
  std::string raw = "\"";
  raw.append(s.substr(start, whole - start));
  raw += '"';
  if (closed) pos = whole + 1;
  auto decoded = nlohmann::json::parse(raw, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> partial_string_member(std::string_view json, std::string_view key) {
  std::size_t pos = 0;
  int depth = 0;
  // The name of the member whose value comes next, at the top level.
  std::optional<std::string> name;
  bool expect_name = false;
  while (pos < json.size()) {
    char c = json[pos];
    if (is_space(c)) {
      ++pos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      ++pos;
      expect_name = depth == 1 && c == '{';
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      ++pos;
      continue;
    }
    if (c == ',') {
      ++pos;
      expect_name = depth == 1;
      name.reset();
      continue;
    }
    if (c == ':') {
      ++pos;
      // The value of the member named `key`.
      if (depth == 1 && name && *name == key) {
        while (pos < json.size() && is_space(json[pos])) ++pos;
        if (pos >= json.size()) return std::nullopt;
        if (json[pos] != '"') return std::nullopt;
        ++pos;
        bool closed = false;
        return read_string(json, pos, closed);
      }
      continue;
    }
    if (c == '"') {
      ++pos;
      bool closed = false;
      std::string text = read_string(json, pos, closed);
      if (!closed) return std::nullopt;
      if (depth == 1 && expect_name) {
        name = std::move(text);
        expect_name = false;
      }
      continue;
    }
    ++pos;  // numbers, true, false, null
  }
  return std::nullopt;
}

std::string FinalAnswerStream::next(std::string_view name, std::string_view arguments) {
  if (name != "final_answer") return {};
  auto answer = partial_string_member(arguments, "answer");
  if (!answer) return {};
  std::string out;
  if (!begun_) {
    out = "\nFinal Answer: ";
    begun_ = true;
  }
  if (answer->size() > sent_) {
    out += answer->substr(sent_);
    sent_ = answer->size();
  }
  return out;
}

}  // namespace velk::llm_client
