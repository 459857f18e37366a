/*
 * Builds short texts from tool calls and stored messages, and checks tool lists against the
 * read-only names. tool_call_label works on a parsed call, while tool_input_label works on stored
 * JSON, which recent_tool_lines combines with state and output. all_read_only relies on the list
 * from read_only_tool_names.
 */
#include "code/tools/labels.hpp"

#include "code/tools/text_helpers.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::code::tools {

namespace {

// Without a line break, find gives npos and substr returns the whole text. A trailing "\r" is
// dropped so CRLF text leaves no stray character.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

const std::vector<std::string_view>& read_only_tool_names() {
  // all_read_only accepts exactly these names, so adding one here lets a tool list containing it
  // count as read-only.
  static const std::vector<std::string_view> names = {"ask",  "read",  "list",   "glob",    "grep",
                                                      "plan", "task",  "done",   "open",    "fetch",
                                                      "todos", "search", "bash_ro", "bash_output", "tools_detail"};
  return names;
}

std::string tool_call_label(const ToolCall& call) {
  const std::string& n = call.name;
  if (n == "read" || n == "write" || n == "edit") return n + " " + path_attr(call);
  if (n == "bash") return "$ " + std::string(first_line(call.body));
  if (n == "grep" || n == "glob") return n + " " + std::string(attr(call, "pattern"));
  if (n == "search") return "search: " + std::string(attr(call, "query"));
  if (n == "tools_detail") {
    std::string_view names = attr(call, "names");
    // A filled names attribute wins over the body, which is trimmed because it may carry line
    // breaks.
    return "tools " + std::string(names.empty() ? helpers::trim(call.body) : names);
  }
  if (n == "mcp") return fmt::format("{}.{}", attr(call, "server"), attr(call, "tool"));
  if (n == "task") {
    std::string_view agent = attr(call, "agent");
    return fmt::format("{}: {}", agent.empty() ? "explore" : agent, attr(call, "description"));
  }
  if (n == "fetch" || n == "open") return std::string(attr(call, "url"));
  if (n == "patch") return "patch";
  // Other tools are labelled by their bare name, such as "kill".
  return n;
}

std::string tool_input_label(const json::Json& input) {
  if (!input.is_object()) return {};
  // The order of the keys is the priority. An empty or non-string value is passed over, so an
  // empty path still lets a pattern be used.
  for (const char* key : {"path", "pattern", "url", "query", "description"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  auto body = input.find("body");
  if (body != input.end() && body->is_string())
    return std::string(helpers::first_chars(first_line(body->get_ref<const std::string&>()), 120));
  return {};
}

std::vector<std::string> recent_tool_lines(std::span<const MsgView> messages, std::size_t count) {
  std::vector<std::string> out;
  // Stands in for a missing input; it is not an object, so its label is empty.
  static const json::Json kNull;
  // The count limits lines produced, not messages visited, since other kinds are skipped without
  // adding a line.
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < count; ++it) {
    if (it->kind != "tool") continue;
    out.push_back(fmt::format("{} {} → {}: {}", it->tool, tool_input_label(it->input ? *it->input : kNull), it->state,
                              cut_middle(it->output, 300)));
  }
  return out;
}

bool all_read_only(const std::optional<std::vector<std::string>>& tools) {
  // No list means every tool, including writing ones. An empty list passes, because all_of is true
  // for an empty range.
  if (!tools) return false;
  const auto& allowed = read_only_tool_names();
  return std::all_of(tools->begin(), tools->end(), [&](const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
  });
}

}  // namespace velk::code::tools
