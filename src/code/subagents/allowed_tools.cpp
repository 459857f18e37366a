/*
 * Filters a fixed tool table by exact name and returns views into string literals, which stay
 * valid after the call.
 */
#include "code/subagents/allowed_tools.hpp"

#include <algorithm>
#include <array>

namespace velk::code::subagents {

std::vector<std::string_view> allowed_tools(const std::vector<std::string>& turned_off) {
  static constexpr std::array<std::string_view, 20> kTools = {
      "read", "list", "glob", "grep",  "write", "edit",   "patch", "bash", "bash_output", "kill",
      "todos", "ask", "fetch", "search", "plan", "task", "open",  "mcp",  "tools_detail", "done"};
  std::vector<std::string_view> out;
  // Keeps the table's order; turning off "bash" alone leaves "bash_output" in.
  for (auto t : kTools)
    if (t != "task" && std::find(turned_off.begin(), turned_off.end(), t) == turned_off.end()) out.push_back(t);
  return out;
}

}  // namespace velk::code::subagents
