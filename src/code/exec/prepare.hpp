#pragma once
// Preparing write, edit and patch calls before anyone is asked: the new content (or the deletion)
// and a unified diff per file. Nothing is written here.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/exec/turn_context.hpp"

namespace velk::code::exec {

struct PreparedChange {
  std::string path;                    // absolute sandbox path
  std::string display_path;            // as the model wrote it
  std::string diff;                    // unified diff, at most 1500 lines and a note
  std::optional<std::string> content;  // none: the file is deleted
  // The file's modification time when it was read for the preparation ("" for a file that did not
  // exist); the write refuses to overwrite a file that changed since.
  std::string base_mtime;
};

// The changes of a write, edit or patch call, or the refusal text for the model. Fills the tool
// message's diff and, for patch, its input's "files".
std::expected<std::vector<PreparedChange>, std::string> prepare_changes(TurnContext& ctx, const ToolCall& call,
                                                                        Msg& msg);

// "--- a/path\n+++ b/path\n@@ …" with 3 lines of context; empty for equal texts; more than 1500
// lines are cut with "\n[… N more diff lines]".
std::string render_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

}  // namespace velk::code::exec
