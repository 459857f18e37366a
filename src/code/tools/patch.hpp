#pragma once
// The patch engine: a patch text (the "*** Begin Patch" envelope or a unified diff) as a list of
// file changes, and the application of one file's hunks through the edit engine. Pure: it never
// reads files.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::tools {

// One replacement inside an updated file: context and removed lines, context and added lines,
// each joined with "\n".
struct Hunk {
  std::string old_text;
  std::string new_text;
  bool operator==(const Hunk&) const = default;
};

struct FilePatch {
  enum class Kind { update, add, remove };
  Kind kind = Kind::update;
  std::string path;
  std::vector<Hunk> hunks;             // update
  std::optional<std::string> move_to;  // update: the changed text belongs under this path
  std::string content;                 // add
  bool operator==(const FilePatch&) const = default;
};

// "The patch holds no file changes. …" when the text yields no change at all.
std::expected<std::vector<FilePatch>, std::string> parse_patch(std::string_view text);

// A unified-diff header path: cut at the first tab, trimmed, one leading "a/" or "b/" removed.
std::string patch_path(std::string_view header_rest);

// One hunk from its raw lines (" " context, "+" added, "-" removed, "\" notes dropped, any other
// line context); none when both sides come out empty.
std::optional<Hunk> hunk_from_lines(const std::vector<std::string_view>& lines);

// The hunks applied in order to a copy of the text; a hunk with a blank old side appends. A
// failing hunk gives "Hunk <n>: <the edit engine's message>".
std::expected<std::string, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks);

}  // namespace velk::code::tools
