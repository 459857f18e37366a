#pragma once
// A small PCRE2 wrapper (UTF + UCP, JIT, a match limit) for the helpers' fixed patterns and the
// patterns callers hand in. Subjects need not be valid UTF-8: invalid bytes never match a
// character class, they do not make the match fail.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers {

class Regex {
 public:
  struct Match {
    std::size_t start = 0, end = 0;
    std::optional<std::string_view> group1;  // none when the pattern has no group 1 or it did not take part
    // Every group of the pattern in order (groups[0] is group 1); none where a group did not take part.
    std::vector<std::optional<std::string_view>> groups;
  };

  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Every non-overlapping match, left to right. Fails only when the match limit is hit.
  std::expected<std::vector<Match>, std::string> find_all(std::string_view subject) const;
  // Whether the pattern matches anywhere (false when the match limit is hit).
  bool search(std::string_view subject) const;

  struct Code;

 private:
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace velk::helpers
