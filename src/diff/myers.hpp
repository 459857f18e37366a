#pragma once
// Myers' O(ND) difference algorithm (linear space, divide and conquer) over lines and over
// characters, and the bounded edit distance the edit engine's similarity test needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velk::diff {

enum class Op : std::uint8_t { equal, remove, insert };

// One run of the edit script: `count` elements starting at `old_start` (equal, remove) and/or
// `new_start` (equal, insert). Runs come in order and cover both sequences exactly once.
struct Run {
  Op op = Op::equal;
  std::size_t old_start = 0;
  std::size_t new_start = 0;
  std::size_t count = 0;
  bool operator==(const Run&) const = default;
};

// A work budget, counted in steps of the search; past it the remaining differing middle of a
// part is reported as removed and inserted whole (a valid, no longer minimal script). The
// default is far beyond what files that share most of their lines ever need.
inline constexpr std::uint64_t kDefaultBudget = 200'000'000;

// Minimal edit script between two lists of lines, compared byte for byte.
std::vector<Run> diff_lines(std::span<const std::string_view> a, std::span<const std::string_view> b,
                            std::uint64_t budget = kDefaultBudget);
// Minimal edit script between two texts of characters (code points).
std::vector<Run> diff_chars(std::u32string_view a, std::u32string_view b, std::uint64_t budget = kDefaultBudget);

// The number of removals and insertions of a minimal script (the edit distance without
// substitutions), or none when it is larger than `max_distance`. Takes O((N+M)·max_distance)
// time and O(max_distance) space.
std::optional<std::size_t> bounded_distance(std::u32string_view a, std::u32string_view b, std::size_t max_distance);

// Length of the longest common subsequence of two character texts.
std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

}  // namespace velk::diff
