#pragma once
// The recipe table of a check note: Markdown table rows and the recipes read from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/recipes.hpp"

namespace velk::verify {

using Row = std::vector<std::string>;

// Cells of every line that begins with "|" (after trimming): "\|" is a literal bar, a trailing
// unescaped "|" is cut off, each cell is trimmed and stripped of backquotes at both ends.
std::vector<Row> table_rows(std::string_view text);

// Column of each recipe field in the table, none when the table lacks it.
struct RecipeColumns {
  std::optional<std::size_t> name, run, url, start, expect, timeout;
};

// One recipe per data row (its timeout 0 when absent or unreadable); separator rows (only "-",
// ":" and blanks) are skipped.
std::vector<Recipe> recipe_from_row(const std::vector<Row>& rows, const RecipeColumns& columns);

// "120s", "90 s", "+30" -> 120, 90, 30; anything else (2m, -5, overflow) -> 0.
std::uint32_t parse_timeout(std::string_view cell);

}  // namespace velk::verify
