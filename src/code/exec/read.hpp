#pragma once
// The read tool: a window of numbered lines of a text file, a folder's listing, a binary file's
// kind, a picture for the model's eyes, the text of PDF pages, a notebook's cells; and the
// modification times that tell whether the agent has seen a file's current content.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/exec/executor.hpp"
#include "json/json.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::exec {

struct TextWindow {
  std::string text;
  std::string mtime;  // empty for folders and binary files
};
// Lines offset.. (0 counts as 1), at most limit (0 counts as 1, at most 5000).
std::expected<TextWindow, std::string> read_file(Sandbox& sandbox, std::string_view resolved, std::uint64_t offset,
                                                 std::uint64_t limit);

// "stat -c %y" of every path that is a regular file; an empty map for none or a failed script.
std::map<std::string, std::string> file_mtimes(Sandbox& sandbox, const std::vector<std::string>& paths);

// The whole file as UTF-8 text; none when it does not exist; else the error text.
std::expected<std::optional<std::string>, std::string> read_whole_text(Sandbox& sandbox, std::string_view resolved);

// The picture type of a path's extension.
std::optional<std::string> image_mime(std::string_view path);

// First and last PDF page: one number or "a-b"; empty gives 1-20; at most 20 pages.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_pages(std::string_view value);

// A notebook's cells and outputs as text.
std::expected<std::string, std::string> render_notebook(std::string_view json_text);

// Records a file's modification time as read by the session.
void record_read_time(TurnContext& ctx, const std::string& resolved, const std::string& mtime);

ToolOutput read_tool(TurnContext& ctx, const ToolCall& call);

}  // namespace velk::code::exec
