#pragma once
// The answers of the code operations: the shared result shapes, the localized error texts, the
// effort words, the memory object and the order of the folder list.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/mod/records.hpp"

namespace velk::code {

using Result = std::expected<Json, std::string>;

// {"ok": true}
Json ok_value();
Result ok_value_or_error(const std::expected<void, std::string>& outcome);
// {"output": text}
Result output_value(const std::expected<std::string, std::string>& text);

// "Session not found.", "Checkpoint not found.", "The file is no plain JSON – please edit it by
// hand." and "Not available yet: <what>." in the user's language (German, Spanish, else English).
std::string session_not_found_text();
std::string checkpoint_not_found_text();
std::string not_plain_json_text();
std::string unavailable_text(std::string_view what);

// The JSON value of a configuration file's text, or the localized not-plain-JSON text.
Result not_plain_json_error(std::string_view text);

// "low", "high", "xhigh" or "ultra" (case-sensitive) kept; anything else, "medium" too, none.
std::optional<std::string> parse_effort(std::optional<std::string_view> word);
// One of the five effort words, "medium" included.
bool is_effort_word(std::string_view word);
bool is_mode_word(std::string_view word);

// The text split at the first "@@VELK@@" followed by a line feed, else at the first "@@VELK@@";
// none without the marker.
std::optional<std::pair<std::string, std::string>> split_marker(std::string_view text);

// {"project", "user", "project_path", "user_path"} from the memory script's output.
Json memory_value(std::string_view output, std::string_view project_path);

// The session object of get_session: the value form without history, undone and read_times, with
// "status" and "can_undo_rewind".
Json session_view(const CodeSession& session, std::string_view run_state);

// Stable sort, newest "updated" first; objects without an integer "updated" last, in their order.
void sort_folders(std::vector<Json>& folders);

}  // namespace velk::code
