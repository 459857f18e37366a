/*
 * Turns Markdown table text into recipes in two steps that the caller joins: table_rows yields
 * cells without knowing their meaning, and recipe_from_row assigns them by the column positions it
 * is given. Nothing is rejected here for its content; unreadable timeouts become 0 and missing
 * cells become empty strings.
 */
#include "verify/recipe_table.hpp"

#include <charconv>

#include "helpers/unicode.hpp"

namespace velk::verify {

namespace {
// Trimming happens twice because blanks may also sit inside the backquotes: " ` spaced ` " becomes
// "spaced".
std::string clean_cell(std::string_view cell) {
  cell = helpers::trim(cell);
  while (!cell.empty() && cell.front() == '`') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == '`') cell.remove_suffix(1);
  return std::string(helpers::trim(cell));
}
}  // namespace

std::vector<Row> table_rows(std::string_view text) {
  std::vector<Row> rows;
  for (auto line : helpers::split_lines(text)) {
    line = helpers::trim(line);
    if (!line.starts_with('|')) continue;
    std::string_view content = line.substr(1);
    // A final "\|" belongs to the cell, so "| x \|" yields "x |".
    if (content.ends_with('|') && !content.ends_with("\\|")) content.remove_suffix(1);
    Row row;
    std::string cell;
    for (std::size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      // Only a backslash directly before a bar is consumed; "c\d" keeps its backslash.
      if (c == '\\' && i + 1 < content.size() && content[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (c == '|') {
        row.push_back(clean_cell(cell));
        cell.clear();
      } else {
        cell += c;
      }
    }
    // The last cell has no bar after it in content, so it is added here. A lone "|" thus gives a
    // row with one empty cell.
    row.push_back(clean_cell(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::uint32_t parse_timeout(std::string_view cell) {
  while (!cell.empty() && cell.back() == 's') cell.remove_suffix(1);
  cell = helpers::trim(cell);
  if (cell.starts_with('+')) cell.remove_prefix(1);
  // from_chars takes no plus sign, so one was removed above; a digit must follow, which makes
  // "++3" and "-5" give 0.
  if (cell.empty() || cell.front() < '0' || cell.front() > '9') return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  // Both checks are needed: overflow sets ec, while "2m" parses as 2 and is caught only by the
  // unread rest.
  if (ec != std::errc() || end != cell.data() + cell.size()) return 0;
  return value;
}

std::vector<Recipe> recipe_from_row(const std::vector<Row>& rows, const RecipeColumns& columns) {
  std::vector<Recipe> out;
  for (const auto& row : rows) {
    // Empty cells do not clear the flag, so a wholly empty row is skipped like a separator.
    bool separator = true;
    for (const auto& cell : row)
      for (char c : cell)
        if (c != '-' && c != ':' && c != ' ') separator = false;
    if (separator) continue;
    auto field = [&](const std::optional<std::size_t>& col) -> std::string {
      // Rows may be shorter than the header, so the index is checked for each row.
      if (!col || *col >= row.size()) return {};
      return row[*col];
    };
    Recipe r;
    r.name = field(columns.name);
    r.run = field(columns.run);
    r.url = field(columns.url);
    r.start = field(columns.start);
    r.expect = field(columns.expect);
    r.timeout = parse_timeout(field(columns.timeout));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velk::verify
