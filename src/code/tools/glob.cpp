/*
 * Translates a glob into PCRE2 text, compiles it and runs it over whole paths. glob_to_regex
 * passes the output of glob_regex_text to the compiler and hands the result to a GlobRegex through
 * a shared pointer, so copies share one compiled pattern. Each matches call creates and frees its
 * own match data and context, leaving the shared pattern unchanged.
 */
#include "code/tools/glob.hpp"

#include "helpers/unicode.hpp"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velk::code::tools {

namespace {
// Glob patterns come from models and project files: a runaway match stops instead of hanging.
constexpr std::uint32_t kMatchLimit = 1'000'000;
}  // namespace

// Owns the compiled pattern and frees it with the last GlobRegex that shares it.
struct GlobRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string glob_regex_text(std::string_view pattern) {
  std::string_view p = helpers::trim(pattern);
  while (p.starts_with("./")) p.remove_prefix(2);
  std::string out = "^";
  bool in_braces = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // Tested before the single "*", which would otherwise take the first star of "**" on its own.
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 < p.size() && p[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 2;
      } else {
        out += ".*";
        i += 1;
      }
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '{') {
      out += "(?:";
      in_braces = true;
    } else if (c == ',' && in_braces) {
      out += '|';
    } else if (c == '}' && in_braces) {
      out += ')';
      in_braces = false;
    } else {
      // Commas and closing braces get here only outside a group: "a,b}" becomes "a,b\}".
      if (std::string_view("\\.+*?()[]{}^$#&-~|").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

std::optional<GlobRegex> glob_to_regex(std::string_view pattern) {
  const std::string text = glob_regex_text(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // "$" is the end of the path only, and "." also matches a line break in a file name (a deny rule
  // must not miss such a path).
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<GlobRegex::Code>();
  holder->code = code;
  return GlobRegex(std::move(holder));
}

bool GlobRegex::matches(std::string_view path) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  bool matched = false;
  if (data != nullptr && context != nullptr) {
    pcre2_set_match_limit(context, kMatchLimit);
    // No match and errors such as the exceeded limit are both negative, so either gives false.
    matched = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, data, context) >= 0;
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  return matched;
}

}  // namespace velk::code::tools
