#pragma once
// Glob patterns of the glob tool and the permission rules, translated to one anchored regular
// expression: "**/" any folders, "**" anything, "*" and "?" within one path segment, "{a,b}"
// alternatives (not nested), every other character itself. Matching is case-sensitive and covers
// the whole path.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::code::tools {

class GlobRegex {
 public:
  // True when the whole path matches. A path that runs into the match limit does not match.
  bool matches(std::string_view path) const;

  struct Code;
  explicit GlobRegex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}

 private:
  std::shared_ptr<const Code> code_;
};

// The expression text: "src/**/*.ts" gives «^src/(?:.*/)?[^/]*\.ts$».
std::string glob_regex_text(std::string_view pattern);

// The compiled expression, or none when the text does not compile («{a,b»).
std::optional<GlobRegex> glob_to_regex(std::string_view pattern);

}  // namespace velk::code::tools
