/*
 * Formats single lines for listings, reindented text, notebook outputs and changes, and filters
 * tool names against a fixed list. The functions keep no changing state and do not depend on call
 * order. The JSON readers check types before reading, so a value of an unexpected shape gives a
 * fallback text or an empty result instead of an exception.
 */
#include "code/tools/lines.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::code::tools {

using helpers::first_chars;

std::string listing_line(std::string_view line) {
  // Removed before counting, so "./" plus 400 characters is not cut.
  if (line.starts_with("./")) line.remove_prefix(2);
  auto head = first_chars(line, 400);
  // Equal byte sizes mean nothing was cut; 401 two-byte characters give 800 against 802 bytes and
  // get the ellipsis.
  if (head.size() == line.size()) return std::string(line);
  return std::string(head) + "\xE2\x80\xA6";
}

std::string reindent_line(std::string_view line, std::string_view own_indent, std::string_view target_indent) {
  // Indentation beyond own_indent survives: with two blanks replaced by a tab, a line indented by
  // four keeps two after the tab.
  if (!line.starts_with(own_indent)) return std::string(line);
  std::string out(target_indent);
  out.append(line.substr(own_indent.size()));
  return out;
}

namespace {
// Accepts one string or an array of pieces, joined without a separator. Elements that are not
// strings are skipped, and other types give an empty text.
std::string text_value(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out += e.get_ref<const std::string&>();
  return out;
}

}  // namespace

std::string notebook_output_text(const nlohmann::json& output) {
  if (!output.is_object()) return "[rich output]";
  std::string text;
  if (auto it = output.find("text"); it != output.end()) text = text_value(*it);
  // Also reached when "text" exists but is empty, for example an empty array.
  if (text.empty())
    if (auto data = output.find("data"); data != output.end() && data->is_object())
      if (auto plain = data->find("text/plain"); plain != data->end()) text = text_value(*plain);
  if (!text.empty()) return text;
  auto type = output.find("output_type");
  std::string name = type != output.end() && type->is_string() ? type->get<std::string>() : "rich";
  return "[" + name + " output]";
}

std::string change_line(const nlohmann::json& change) {
  auto text_of = [&](const char* key) -> std::string {
    if (!change.is_object()) return {};
    auto it = change.find(key);
    return it != change.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number_of = [&](const char* key) -> std::string {
    if (!change.is_object()) return "null";
    auto it = change.find(key);
    // dump prints whatever JSON value is there, so 3 becomes "3"; a missing key reads "null".
    return it != change.end() ? it->dump() : "null";
  };
  // The escaped bytes are the UTF-8 minus sign, not an ASCII hyphen.
  return "- " + text_of("status") + " `" + text_of("path") + "` (+" + number_of("add") + " \xE2\x88\x92" +
         number_of("del") + ")";
}

std::span<const std::string_view> code_tool_names() {
  // The array size must equal the number of names: too many do not compile, too few leave empty
  // entries that would count as known names.
  static constexpr std::array<std::string_view, 21> kNames = {
      "ask",   "mcp",   "read",  "list",  "glob",   "grep",    "edit",        "bash",        "kill",
      "plan",  "task",  "open",  "done",  "write",  "patch",   "todos",       "fetch",       "search",
      "bash_ro", "bash_output", "tools_detail"};
  return kNames;
}

std::optional<std::vector<std::string>> known_tool_names(const nlohmann::json* names) {
  const auto known = code_tool_names();
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> kept;
  // A value that is not an array gives an empty list, unlike the null pointer, which means no list
  // was given.
  if (!names->is_array()) return kept;
  for (const auto& n : *names) {
    if (!n.is_string()) continue;
    const auto& s = n.get_ref<const std::string&>();
    if (std::find(known.begin(), known.end(), s) != known.end()) kept.push_back(s);
  }
  return kept;
}

}  // namespace velk::code::tools
