/*
 * Turns the plain text a model writes in one step into values the agent can act on, with no state
 * kept between calls. A reply goes through find_final_answer, which locates its markers with
 * find_line_marker; clean_action_input peels wrapping off a tool input and normalise_action_input
 * reduces an input to one plain form. Two further checks classify steps: whether one only looks,
 * judged by tool name or first shell word, and whether two actions amount to the same. The
 * exported functions take views but return copies, offsets or flags, so no result points into its
 * argument.
 */
#include "agent/step_helpers.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

namespace velk::agent {

namespace {

// Counts without overlap, as the search resumes behind each hit: six backticks in a row hold two
// fences of three. `what` must not be empty, or the search would never advance.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Relies on utf8proc numbering the letter categories LU to LO in a row. Combining marks lie
// outside that range and do not count.
bool is_letter_or_digit(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
}

std::string letters_and_digits(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(text, i, len);
    if (!(c == 0xFFFD && len == 1) && is_letter_or_digit(c)) kept.append(text.substr(i, len));
    i += len;
  }
  return helpers::to_lower(kept);
}

std::string_view drop_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

std::optional<std::size_t> find_line_marker(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  if (text.starts_with(marker)) return 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    // Walks back over the indent: in "a\n \tAction: x" the hit is at 4, k stops at 2, and the line
    // break before it makes 4 the result.
    std::size_t k = at;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    if (k == 0 || text[k - 1] == '\n') return at;
    if (helpers::trim_start(text.substr(0, at)).empty()) return at;
  }
  return std::nullopt;
}

std::optional<std::string> find_final_answer(std::string_view reply) {
  std::optional<std::size_t> best;
  std::size_t marker_size = 0;
  for (std::string_view marker : {"Final Answer:", "**Final Answer:**", "Final answer:"}) {
    auto at = find_line_marker(reply, marker);
    // In "**Final Answer:** x" the plain marker is found at 2 but has "*" before it, so only the
    // bold one counts, at 0, and its 17 characters are skipped.
    if (at && (!best || *at < *best)) {
      best = at;
      marker_size = marker.size();
    }
  }
  if (!best) return std::nullopt;
  for (std::string_view action : {"Action:", "**Action:**"}) {
    auto at = find_line_marker(reply, action);
    if (at && *at < *best) return std::nullopt;
  }
  auto answer = helpers::trim_start(reply.substr(*best + marker_size));
  if (answer.empty()) return std::nullopt;
  return std::string(answer);
}

std::string clean_action_input(std::string_view raw) {
  static constexpr std::array<std::string_view, 9> kClosers = {
      "</arg_value>", "</arg_key>",   "</tool_call>", "</tool_calls>",       "</function_call>",
      "</function>",  "</invoke>",    "</parameter>", "<|tool_call_end|>"};
  std::string_view t = helpers::trim(raw);
  // Closers may be stacked in any order, so passes repeat until one removes nothing:
  // "x</arg_value></tool_call><|tool_call_end|>" takes three removing passes and a fourth that
  // ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto closer : kClosers) {
      if (t.ends_with(closer)) {
        t = helpers::trim_end(t.substr(0, t.size() - closer.size()));
        changed = true;
      }
    }
  }
  if (t.starts_with("<arg_value>")) t = helpers::trim(t.substr(11));
  // Exactly two fences mean one block around the whole text; "```a``` and ```b```" has four and
  // stays as it is.
  if (t.size() >= 3 && t.starts_with("```") && t.ends_with("```") && count_of(t, "```") == 2 &&
      t.find(":::") == std::string_view::npos) {
    std::string_view inner = t;
    while (inner.starts_with('`')) inner.remove_prefix(1);
    // The rest of the opening line is a language name such as "bash" and goes too; "```ls```" has
    // no line break, so "ls" is kept.
    if (auto nl = inner.find('\n'); nl != std::string_view::npos) inner.remove_prefix(nl + 1);
    while (inner.ends_with('`')) inner.remove_suffix(1);
    return std::string(helpers::trim(inner));
  }
  if (t.size() >= 1 && t.starts_with('`') && t.ends_with('`') && !t.starts_with("```")) {
    while (t.starts_with('`')) t.remove_prefix(1);
    while (t.ends_with('`')) t.remove_suffix(1);
  }
  return std::string(t);
}

std::string normalise_action_input(std::string_view tool, std::string_view input) {
  static constexpr std::array<std::string_view, 11> kKeys = {"command", "cmd",      "path", "file", "query", "url",
                                                             "packages", "key",    "app",  "question", "input"};
  std::string_view t = helpers::trim(input);
  // For type_text a JSON object may be the very text to type, so it is left whole.
  if (tool != "type_text" && t.starts_with('{') && t.ends_with('}')) {
    auto parsed = json::parse(t);
    if (parsed && parsed->is_object()) {
      const auto& obj = *parsed;
      auto path = obj.find("path");
      auto content = obj.find("content");
      if (path != obj.end() && content != obj.end() && path->is_string() && content->is_string())
        return path->get<std::string>() + " ::: " + content->get<std::string>();
      // The order of kKeys decides when several match: with both "command" and "cmd" present,
      // "command" is returned. Values that are not strings are passed over.
      for (auto key : kKeys) {
        auto v = obj.find(std::string(key));
        if (v != obj.end() && v->is_string()) return std::string(helpers::trim(v->get_ref<const std::string&>()));
      }
    }
  }
  if (tool == "write_file") {
    // The first separator splits, so a later ":::" stays part of the content.
    auto sep = t.find(":::");
    if (sep == std::string_view::npos) return std::string(t);
    auto path = helpers::trim(drop_prefix(helpers::trim(t.substr(0, sep)), "path:"));
    auto content = helpers::trim_start(drop_prefix(helpers::trim_start(t.substr(sep + 3)), "content:"));
    return std::string(path) + " ::: " + std::string(content);
  }
  // One label at most is dropped, matched by case: "query: url: x" becomes "url: x".
  for (std::string_view label :
       {"command:", "cmd:", "path:", "file:", "query:", "url:", "packages:", "key:", "app:", "question:", "input:"}) {
    if (t.starts_with(label)) return std::string(helpers::trim(t.substr(label.size())));
  }
  return std::string(t);
}

bool is_look_only_step(std::string_view tool, std::string_view input) {
  static constexpr std::array<std::string_view, 12> kLookTools = {
      "search",   "recall",     "list_dir",   "point_at",    "read_file",   "read_page",
      "list_files", "web_search", "screenshot", "show_where", "read_screen", "list_windows"};
  if (std::find(kLookTools.begin(), kLookTools.end(), tool) != kLookTools.end()) return true;
  if (tool != "bash" && tool != "shell" && tool != "run_command") return false;
  std::string_view rest = helpers::trim_start(input);
  std::size_t end = 0;
  // The command word ends at white space, ";" or "|", so "grep|sort" gives "grep", while "lsblk"
  // is compared whole and does not pass for "ls".
  while (end < rest.size()) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(rest, end, len);
    if (helpers::is_white_space(c) || c == ';' || c == '|') break;
    end += len;
  }
  static constexpr std::array<std::string_view, 17> kReadOnly = {
      "rg",   "ls",   "ps",   "ss",   "du",    "cat",    "grep",   "find",   "head",
      "tail", "stat", "file", "tree", "which", "locate", "netstat", "whereis"};
  std::string_view word = rest.substr(0, end);
  return !word.empty() && std::find(kReadOnly.begin(), kReadOnly.end(), word) != kReadOnly.end();
}

bool same_action(std::string_view a, std::string_view b) {
  std::string x = letters_and_digits(a), y = letters_and_digits(b);
  // An empty text is contained in every other, so without this check "!!!" would equal any action.
  if (x.empty() || y.empty()) return false;
  return x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

}  // namespace velk::agent
