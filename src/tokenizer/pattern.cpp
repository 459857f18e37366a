// The description's patterns: literal strings and regular expressions (PCRE2, with a match limit,
// since the patterns come from outside).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

namespace {

// One match context per thread, with a match limit, freed when the thread ends.
class MatchContext {
 public:
  MatchContext() : context_(pcre2_match_context_create(nullptr)) {
    if (context_ != nullptr) pcre2_set_match_limit(context_, 10'000'000);
  }
  ~MatchContext() { pcre2_match_context_free(context_); }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_;
};

}  // namespace

class Regex {
 public:
  static std::expected<std::shared_ptr<const Regex>, std::string> compile(const std::string& file_pattern) {
    const std::string pattern = white_space_classes(file_pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // \C would match single bytes inside a character and read past the text.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      return std::unexpected(fmt::format("bad pattern `{}`: {}", file_pattern,
                                         reinterpret_cast<const char*>(message)));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    return std::shared_ptr<const Regex>(new Regex(code));
  }

  // The description files mean Unicode White_Space by \s and \S (PCRE2's \s also takes U+180E):
  // both are rewritten outside \Q...\E, escaped backslashes left alone.
  static std::string white_space_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] != '\\' || i + 1 >= p.size()) {
        out += p[i];
        continue;
      }
      const char next = p[i + 1];
      if (next == 's') {
        out += "\\p{White_Space}";
      } else if (next == 'S') {
        out += "\\P{White_Space}";
      } else if (next == 'Q') {
        auto end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      } else {
        out += p[i];
        out += next;
      }
      ++i;
    }
    return out;
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges of all non-empty, non-overlapping matches; `text` must be valid UTF-8.
  std::expected<std::vector<Range>, std::string> find_all(std::string_view text) const {
    std::vector<Range> found;
    auto* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return std::unexpected(std::string("out of memory"));
    // Patterns come from outside: a pathological one fails instead of running for ever.
    static thread_local const MatchContext context;
    std::size_t at = 0;
    while (at <= text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                           PCRE2_NO_UTF_CHECK, data, context.get());
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        pcre2_match_data_free(data);
        return std::unexpected(fmt::format("pattern match failed ({})", rc));
      }
      auto* ov = pcre2_get_ovector_pointer(data);
      std::size_t start = ov[0], end = ov[1];
      if (end > start) {
        found.emplace_back(start, end);
        at = end;
      } else {
        if (start >= text.size()) break;
        at = start + char_len(static_cast<unsigned char>(text[start]));
      }
    }
    pcre2_match_data_free(data);
    return found;
  }

 private:
  explicit Regex(pcre2_code* code) : code_(code) {}
  pcre2_code* code_;
};

std::expected<Pattern, std::string> Pattern::from_regex(const std::string& file_pattern) {
  auto re = Regex::compile(file_pattern);
  if (!re) return std::unexpected(re.error());
  Pattern p;
  p.regex = std::move(*re);
  return p;
}

std::expected<std::vector<Range>, std::string> Pattern::find_all(std::string_view text) const {
  if (regex) return regex->find_all(text);
  std::vector<Range> found;
  if (literal.empty()) return found;
  for (std::size_t at = text.find(literal); at != std::string_view::npos;
       at = text.find(literal, at + literal.size()))
    found.emplace_back(at, at + literal.size());
  return found;
}

std::expected<Pattern, std::string> read_pattern(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("pattern must be an object"));
  if (auto it = j.find("String"); it != j.end() && it->is_string()) {
    Pattern p;
    p.literal = it->get<std::string>();
    return p;
  }
  if (auto it = j.find("Regex"); it != j.end() && it->is_string()) return Pattern::from_regex(it->get<std::string>());
  return std::unexpected(std::string("pattern needs `String` or `Regex`"));
}

}  // namespace velk::tokenizer::detail
