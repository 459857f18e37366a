#pragma once
// Readers that cut text into the pieces their callers work with: Markdown table rows and
// verification recipes, pipe and comma fields, the numbers git prints, pattern groups.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers::verify {

using Row = std::vector<std::string>;

// Cells of every line that begins with "|" (after trimming): "\|" is a literal bar, a trailing
// unescaped "|" is cut off, each cell is trimmed and stripped of backquotes at both ends.
std::vector<Row> table_rows(std::string_view text);

struct Recipe {
  std::string name, run, url, start, expect;
  std::uint32_t timeout = 0;  // seconds; 0 when absent or unreadable
  bool operator==(const Recipe&) const = default;
};

// Column of each recipe field in the table, none when the table lacks it.
struct RecipeColumns {
  std::optional<std::size_t> name, run, url, start, expect, timeout;
};

// One recipe per data row; separator rows (only "-", ":" and blanks) are skipped.
std::vector<Recipe> recipe_from_row(const std::vector<Row>& rows, const RecipeColumns& columns);

// "120s", "90 s", "+30" -> 120, 90, 30; anything else (2m, -5, overflow) -> 0.
std::uint32_t parse_timeout(std::string_view cell);

}  // namespace velk::helpers::verify

namespace velk::helpers::agent {
// Parts between "|" signs, trimmed; empty parts kept.
std::vector<std::string_view> pipe_fields(std::string_view text);
}  // namespace velk::helpers::agent

namespace velk::helpers::settings {
// Parts between "," signs, untrimmed; empty parts kept.
std::vector<std::string_view> comma_items(std::string_view text);
}  // namespace velk::helpers::settings

namespace velk::helpers::code::git {
// Each white-space separated word as a signed 64-bit number; a word that is none counts as 0.
std::vector<std::int64_t> numbers(std::string_view text);
}  // namespace velk::helpers::code::git

namespace velk::helpers::ollama_library {
// The trimmed first group of every match of `pattern` in `page`. Fails for a bad pattern or a
// runaway match.
std::expected<std::vector<std::string>, std::string> group_texts(std::string_view page, std::string_view pattern);
}  // namespace velk::helpers::ollama_library
