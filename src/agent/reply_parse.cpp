/*
 * Turns a model's plain-text reply into the tool calls, the answer and the notes it holds.
 * parse_react_reply rewrites the reply into a clean copy, cuts that copy into sections at the line
 * markers, decides between action and answer, and last lets collect_batch add the actions that
 * follow. Tool names pass through action_name and normalise_tool_name before they are compared
 * with the tool tables, and inputs through cut_input and then finish_input. The tables are
 * constant and no changing state is shared between calls. The later functions work on single
 * texts, and the last two supply prompt wording that has to agree with the markers read here.
 */
#include "agent/reply_parse.hpp"
#include "i18n/i18n.hpp"

#include "agent/step_helpers.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "untrusted/untrusted.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include "agent/reply_words.hpp"

namespace velk::agent {

namespace {

// The array size must equal the number of entries. A larger size would fill the rest with empty
// names, and is_known_tool("") would then hold. The main action of a reply is not checked against
// this table, only the batched ones are.
constexpr std::array<std::string_view, 60> kKnownTools = {
    "run_command",  "execute_command", "shell",        "install_packages", "write_file",    "read_file",
    "open_url",     "browse_url",      "navigate",     "search",           "web_search",    "read_page",
    "click",        "double_click",    "right_click",  "drag",             "drag_and_drop", "type_text",
    "type",         "press_key",       "key",          "scroll",           "screenshot",    "read_screen",
    "point_at",     "show_where",      "remember",     "recall",           "ask_user",      "ask",
    "open_app",     "start_app",       "launch_app",   "open_file",        "open_folder",   "list_windows",
    "windows",      "focus_window",    "switch_window", "close_window",    "generate_image", "generate_video",
    "share_file",   "desktop_shortcut", "zorv_guide",  "zorv_install",     "zorv_show",     "use_skill",
    "save_skill",   "mail_list",       "mail_read",    "mail_send",        "calendar_list", "calendar_add",
    "mcp",          "mcp_detail",      "search_chats", "remember_user",    "delegate",      "team"};

// collect_batch looks here for the action before the one it is about to add, so a tool in this
// table can itself be the last of a batch but nothing is taken after it.
constexpr std::array<std::string_view, 18> kBatchEnding = {
    "mcp",       "team",       "recall",     "search",     "ask_user",    "delegate",
    "read_page", "read_file",  "use_skill",  "mail_list",  "mail_read",   "screenshot",
    "web_search", "mcp_detail", "read_screen", "list_windows", "search_chats", "calendar_list"};

// Compared with the normalised action name and also with the lower-cased input, so entries must be
// lower case.
constexpr std::array<std::string_view, 23> kNoOpWords = {
    "-",        "nil",      "n/a",     "end",      "none",      "null",         "noop",        "done",
    "stop",     "no-op",    "reply",   "final",    "finish",    "answer",       "respond",     "finished",
    "complete", "no_action", "completed", "finalanswer", "final_answer", "final answer", "task_complete"};

// Both members are views. The backing arrays of the name lists live as long as the static table
// because it is initialised in place with nested braces; a copied Alias would still point at those
// arrays.
struct Alias {
  std::string_view canonical;
  std::initializer_list<std::string_view> names;
};

// Names must be lower case with underscores, since the lookup runs after blanks and "-" have
// become "_". The first row that holds a name wins, so a name belongs in one row only.
const std::array<Alias, 15>& aliases() {
  static const std::array<Alias, 15> table = {{
      {"run_command", {"run", "cmd", "bash", "exec", "execute", "command", "terminal", "run_shell"}},
      {"read_file", {"cat", "view_file", "show_file"}},
      {"write_file", {"save_file", "create_file"}},
      {"open_file", {"edit_file", "open_document"}},
      {"click", {"tap", "left_click", "click_element"}},
      {"open_url",
       {"goto", "go_to", "visit", "browse", "browser", "open_page", "open_link", "open_website", "open_browser"}},
      {"type_text", {"fill", "input", "typing", "type_into", "enter_text", "input_text", "write_text"}},
      {"press_key", {"press", "hotkey", "keypress", "keyboard", "send_key", "key_press", "press_enter"}},
      {"screenshot", {"look", "see_screen", "take_screenshot"}},
      {"read_screen",
       {"screen", "ui_tree", "get_screen", "read_window", "screen_text", "window_content", "describe_screen"}},
      {"read_page", {"get_page", "read_website", "page_content", "get_page_content"}},
      {"search", {"google", "websearch", "search_web", "duckduckgo", "internet_search"}},
      {"open_app", {"launch", "run_app", "open_program", "start_program", "open_application"}},
      {"share_file",
       {"share", "export", "send_file", "export_file", "deliver_file", "copy_to_windows", "send_to_windows"}},
      {"desktop_shortcut",
       {"shortcut", "add_shortcut", "desktop_icon", "desktop_link", "create_shortcut", "create_launcher",
        "create_desktop_shortcut"}},
  }};
  return table;
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Each pass erases from the first opening tag through the first closing tag, 8 being the length of
// "</think>". An unpaired tag, or a closing tag ahead of the opening one, ends the loop and leaves
// the rest as it is. Every erase shortens the text, so the loop ends.
void remove_think_blocks(std::string& s) {
  while (true) {
    auto open = s.find("<think>");
    auto close = s.find("</think>");
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    s.erase(open, close + 8 - open);
  }
}

// Without a line feed find gives npos and the whole text is returned. A carriage return before the
// line feed stays.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The action line as a tool name: quotes, asterisks and backticks stripped, lower-cased,
// normalised.
std::string action_name(std::string_view section) {
  // "**Web Search**" loses its asterisks, becomes "web search" and leaves normalise_tool_name as
  // "web_search". Lower-casing has to come first because the alias lookup is case-sensitive.
  std::string_view line = helpers::trim(first_line(section));
  auto strip = [](char c) { return c == '"' || c == '*' || c == '`'; };
  while (!line.empty() && strip(line.front())) line.remove_prefix(1);
  while (!line.empty() && strip(line.back())) line.remove_suffix(1);
  return normalise_tool_name(helpers::to_lower(line));
}

// Cuts an "Action Input:" section at the first line that begins (not indented) with another
// marker, then cleans it.
std::string cut_input(std::string_view section) {
  // The parser looks up each marker once, so in a batch the first input section still holds the
  // later actions. With the section " 3\nAction: click" the needle is found at 2 and only " 3" is
  // kept. The two "**" entries catch labels whose bold marks the parser did not rewrite, such as
  // "**Thought: x".
  std::size_t cut = section.size();
  for (std::string_view m : {"Thought:", "Action:", "Action Input:", "Reflection:", "Final Answer:", "**Thought", "**Action"}) {
    std::string needle = "\n" + std::string(m);
    if (auto at = section.find(needle); at != std::string_view::npos) cut = std::min(cut, at);
  }
  return clean_action_input(helpers::trim_end(section.substr(0, cut)));
}

std::string strip_trailing_tags(std::string text) {
  while (true) {
    text.resize(helpers::trim_end(text).size());
    if (text.ends_with("|>")) {
      auto lt = text.rfind("<|");
      // The opening "<|" and the closing "|>" must not share their bar: in "<|>" lt is 0 and the
      // size 3, so 2 <= 1 fails and the text stays.
      if (lt != std::string::npos && lt + 2 <= text.size() - 2) {
        text.resize(lt);
        continue;
      }
    }
    if (text.ends_with('>')) {
      auto lt = text.rfind("</");
      if (lt != std::string::npos) {
        // The text ends with ">" and "</" lies before it, so the length cannot go below zero.
        // "</>" gives an empty name, which is not plain.
        std::string name = text.substr(lt + 2, text.size() - 1 - (lt + 2));
        bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        // A closing tag goes only if nothing earlier opens it. "ls</tool_call>" becomes "ls",
        // while "<b>x</b>" keeps its end because "<b" comes before it.
        if (plain && text.substr(0, lt).find("<" + name) == std::string::npos) {
          text.resize(lt);
          continue;
        }
      }
    }
    return text;
  }
}

// The white space that ends an "Action Input:" section's text where cut_input cuts it: the
// cleaning trims it, but a file's content keeps its bytes. The line break that begins the line of
// a marker after the section is the reply's, not the content's.
std::string_view section_tail(std::string_view section, bool marker_follows) {
  // This marker list must stay the same as the one in cut_input, or the tail would be measured at
  // another place than the one where the input was cut.
  std::size_t cut = section.size();
  for (std::string_view m : {"Thought:", "Action:", "Action Input:", "Reflection:", "Final Answer:", "**Thought", "**Action"}) {
    std::string needle = "\n" + std::string(m);
    if (auto at = section.find(needle); at != std::string_view::npos) cut = std::min(cut, at);
  }
  std::string_view body = section.substr(0, cut);
  std::string_view tail = body.substr(helpers::trim_end(body).size());
  // Here the section ran up to a marker that the caller found, so its last line break only
  // separates the two lines. The tail "\n\n" becomes "\n", and "\r\n" becomes empty. When a needle
  // made the cut, its line feed is already outside the body.
  if (marker_follows && cut == section.size()) {
    if (tail.ends_with('\n')) tail.remove_suffix(1);
    if (tail.ends_with('\r')) tail.remove_suffix(1);
  }
  return tail;
}

// The input of an action in the form its tool takes. A write_file's content gets back the white
// space that ended it in `section` (the raw "Action Input:" text), unless the cleaning took more
// than white space off its end (a closing tag, a fence).
std::string finish_input(std::string_view tool, std::string_view cleaned, std::string_view section = {},
                         bool marker_follows = true) {
  std::string input = normalise_action_input(tool, cleaned);
  // Trailing tags are kept for write_file, whose content may rightly end in one, as HTML does.
  if (tool != "write_file") return strip_trailing_tags(std::move(input));
  const auto sep = input.find(" ::: ");
  if (sep == std::string::npos) return input;
  // 5 is the length of " ::: ", the mark between path and content. An input without it is returned
  // before this point.
  const std::string_view content = helpers::trim_end(std::string_view(input).substr(sep + 5));
  const std::string_view tail = section_tail(section, marker_follows);
  std::string_view body = section.substr(0, section.size() - tail.size());
  body = helpers::trim_end(body);
  // The tail is put back only when the raw text ends in the same content. With the section " a.txt
  // ::: x\n\n" at the end of a reply and the input "a.txt ::: x", the content is "x", the tail
  // "\n\n", and the result "a.txt ::: x\n\n". The default empty section has no tail, so the input
  // stays as it is.
  if (content.empty() || tail.empty() || !body.ends_with(content)) return input;
  input.resize(sep + 5 + content.size());
  input += tail;
  return input;
}

bool is_no_op(std::string_view word) { return in(kNoOpWords, word); }

// The offset of a marker in the cleaned reply. The marker is a view of a string literal, so it
// stays valid while the sections are cut.
struct Found {
  std::size_t pos;
  std::string_view marker;
};

// Adds the actions after the first one to out, which must already hold its action. It returns at
// the first segment that does not fit instead of skipping it, so the collected actions follow each
// other without a gap.
void collect_batch(std::string_view s, ParsedReply& out) {
  std::size_t limit = find_line_marker(s, "Final Answer:").value_or(s.size());
  std::vector<std::size_t> starts;
  // Unlike the parser's marker search, this accepts a marker only at the very start of a line,
  // without indentation. "Action Input:" does not match, since no colon follows "Action" there.
  for (auto at = s.find("Action:"); at != std::string_view::npos && at < limit; at = s.find("Action:", at + 1))
    if (at == 0 || s[at - 1] == '\n') starts.push_back(at);
  std::string_view previous = out.action;
  // Index 0 is the action the parser has already taken. Four extra actions and that one make the
  // five that the prompt allows.
  for (std::size_t i = 1; i < starts.size() && out.extra_actions.size() < 4; ++i) {
    if (is_batch_ending_tool(previous)) return;
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : limit;
    // 7 is the length of "Action:", and 13 below that of "Action Input:". Only white space may
    // stand between the action line and its input marker; a thought between them ends the batch.
    std::string_view segment = s.substr(starts[i] + 7, end - starts[i] - 7);
    auto nl = segment.find('\n');
    if (nl == std::string_view::npos) return;
    std::string_view rest = helpers::trim_start(segment.substr(nl + 1));
    if (!rest.starts_with("Action Input:")) return;
    std::string name = action_name(segment.substr(0, nl));
    if (!is_known_tool(name)) return;
    std::string input = finish_input(name, cut_input(rest.substr(13)), rest.substr(13), end < s.size());
    out.extra_actions.push_back({name, std::move(input)});
    // The push_back above may move the strings that previous looks into. It is set anew before the
    // next pass reads it, and that order must stay.
    previous = out.extra_actions.back().action;
  }
}

}  // namespace

std::span<const std::string_view> known_tool_names() { return kKnownTools; }
bool is_known_tool(std::string_view name) { return in(kKnownTools, name); }
bool is_batch_ending_tool(std::string_view name) { return in(kBatchEnding, name); }

std::string normalise_tool_name(std::string_view name) {
  std::string_view t = helpers::trim(name);
  while (t.ends_with("()")) t.remove_suffix(2);
  // "take-screenshot" becomes "take_screenshot" here and then matches the alias for "screenshot".
  // A name without an alias comes back in this underscore form, known or not.
  std::string out(t);
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  for (const auto& alias : aliases())
    if (std::find(alias.names.begin(), alias.names.end(), out) != alias.names.end()) return std::string(alias.canonical);
  return out;
}

ParsedReply parse_react_reply(std::string_view reply) {
  ParsedReply out;
  // Quoted outside text is removed before the other rewriting, so that an "Action:" line inside it
  // is gone when the markers are searched.
  std::string s = untrusted::strip_untrusted(reply);
  remove_think_blocks(s);
  // The tags become line feeds, not nothing, because a marker has to begin a line:
  // "<Thought>plan</Thought>Action: click" turns into lines on which "Action:" is found.
  for (std::string_view tag : {"</thought>", "<thought>", "</Thought>", "<Thought>"}) s = util::replace_all(s, tag, "\n");
  for (std::string_view name : {"Thought", "Action Input", "Action", "Final Answer", "Reflection", "Rule",
                                "Observation", "Reflexion", "Regel", "Verification"}) {
    std::string plain = std::string(name) + ":";
    s = util::replace_all(s, "**" + plain + "**", plain);
    s = util::replace_all(s, "**" + std::string(name) + "**:", plain);
  }
  // Taken before the cut below. If an observation is cut off, the last section no longer ends at
  // reply_end, and finish_input then treats its final line break as the one before a marker.
  const std::size_t reply_end = s.size();
  // Results come from the tools, so an observation written by the model is dropped together with
  // all that follows it, even a final answer.
  if (auto obs = find_line_marker(s, "Observation:")) s.resize(*obs);

  std::vector<Found> found;
  // Each marker is looked up once and gives at most one entry. Repeated ones stay inside a section
  // and are left to cut_input and collect_batch.
  for (std::string_view m : {"Reflection:", "Reflexion:", "Rule:", "Regel:", "Thought:", "Action Input:", "Action:",
                             "Final Answer:", "Verification:"})
    if (auto at = find_line_marker(s, m)) found.push_back({*at, m});
  // A reply without markers is an answer as a whole; one of white space only leaves the result
  // empty.
  if (found.empty()) {
    auto whole = helpers::trim(s);
    if (!whole.empty()) out.final_answer = std::string(whole);
    return out;
  }
  // The lookups above run in list order, but a section reaches to the next marker in the text, so
  // the entries must be in text order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pos < b.pos; });

  std::string_view text = s;
  std::string action_section, input_section;
  bool input_ends_reply = false;
  std::optional<std::size_t> action_pos, answer_pos;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::size_t from = found[i].pos + found[i].marker.size();
    std::size_t to = i + 1 < found.size() ? found[i + 1].pos : text.size();
    std::string_view raw = text.substr(from, to - from);
    std::string section(helpers::trim(raw));
    auto m = found[i].marker;
    if (m == "Thought:") out.thought = section;
    else if (m == "Reflection:" || m == "Reflexion:") out.reflection = section;
    else if (m == "Rule:" || m == "Regel:") out.rule = section;
    else if (m == "Verification:") out.verification = std::string(helpers::trim(first_line(section)));
    else if (m == "Action:") {
      // Kept untrimmed, as is the input below, because finish_input needs the white space at the
      // end of a file's content.
      action_section = std::string(raw);
      action_pos = found[i].pos;
    } else if (m == "Action Input:") {
      input_section = std::string(raw);
      input_ends_reply = to == reply_end;
    } else if (m == "Final Answer:") {
      // The answer runs to the end of the text, not to the next marker. A "Verification:" line
      // after it is therefore in the answer and in its own field; strip_verification_lines can
      // take it out.
      out.final_answer = std::string(helpers::trim(text.substr(from)));
      answer_pos = found[i].pos;
    }
  }
  // The trim lets the name stand on the line below its marker: "Action:\nclick" gives "click".
  if (action_pos) out.action = action_name(helpers::trim_start(action_section));
  out.action_input = cut_input(input_section);

  // A no-op action means the model is finished. A written answer is kept; otherwise the input is
  // the answer, unless it is empty or a no-op word too. "Action: finish" with the input "done" and
  // the thought "t" answers "t".
  if (action_pos && is_no_op(out.action)) {
    if (!out.final_answer) {
      std::string input(helpers::trim(out.action_input));
      out.final_answer = !input.empty() && !is_no_op(helpers::to_lower(input)) ? input : out.thought;
    }
    out.action.clear();
    out.action_input.clear();
    return out;
  }
  if (!out.action.empty() && out.final_answer) {
    // Whichever comes first wins. An answer after an action was written before the tool ran, so it
    // is dropped. Both positions are set here: a non-empty action needs its marker, and
    // final_answer has come only from its own marker.
    if (*action_pos < *answer_pos) {
      out.final_answer.reset();
    } else {
      out.action.clear();
      out.action_input.clear();
      return out;
    }
  }
  if (out.action.empty()) {
    out.action_input.clear();
    return out;
  }
  // Must follow the no-op and answer checks, which read the merely cleaned input, and uses the
  // untrimmed section to restore a file's ending.
  out.action_input = finish_input(out.action, out.action_input, input_section, !input_ends_reply);
  collect_batch(s, out);
  return out;
}

std::string strip_think(std::string_view reply) {
  std::string s(reply);
  remove_think_blocks(s);
  std::string joined;
  // The think blocks are already gone, so their lines do not reach the line filter. Line feeds are
  // put between the kept lines only.
  auto lines = agent::answer_lines(s);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return std::string(helpers::trim(joined));
}

std::string strip_code_fence(std::string_view text) {
  std::string_view t = helpers::trim(text);
  if (!t.starts_with("```")) return std::string(text);
  auto nl = t.find('\n');
  // A fence without a second line has no content, so the result is empty. Otherwise the whole
  // first line goes, with any language name, and a missing closing fence is accepted. "```\n```"
  // gives a single line feed.
  if (nl == std::string_view::npos) return {};
  std::string_view rest = helpers::trim_end(t.substr(nl + 1));
  while (rest.ends_with("```")) rest.remove_suffix(3);
  return std::string(helpers::trim_end(rest)) + "\n";
}

std::string strip_verification_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : helpers::split_lines(text)) {
    // The view serves only the test; a kept line is added with its own indentation and asterisks.
    auto view = helpers::trim_start(line);
    while (view.starts_with('*')) view.remove_prefix(1);
    if (view.starts_with("Verification:")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(helpers::trim(out));
}

std::string parse_reflection(std::string_view text) {
  std::string_view t = helpers::trim(text);
  // Each label is tried once in this order, so "Reflection: Thought: x" loses both, but in
  // "Thought: Rule: x" only the first goes.
  for (std::string_view prefix : {"Reflection:", "Reflexion:", "Rule:", "Regel:", "Thought:"}) {
    if (t.starts_with(prefix)) t = helpers::trim_start(t.substr(prefix.size()));
  }
  std::string_view line = first_line(t);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = helpers::trim(line);
  // Ends the line after its first sentence, if the mark has at least 21 bytes before it and a
  // blank behind it. "Short. Then more" has its mark at 5 and stays whole. The bound keeps line[i
  // + 1] inside the line, also when the line is short.
  for (std::size_t i = 21; i + 1 < line.size(); ++i) {
    if ((line[i] == '.' || line[i] == '!' || line[i] == '?') && line[i + 1] == ' ') {
      line = line.substr(0, i + 1);
      break;
    }
  }
  return llm_client::truncate_chars(line, 120);
}

Verdict parse_verdict(std::string_view text) {
  std::string upper(text);
  // Only ASCII letters change, by the fixed distance of 32; other bytes stay as they are.
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Failure must be tested first, since "NICHT BESTANDEN" contains "BESTANDEN". The words match
  // inside longer ones, so "PASSED then FAILED" is a failure.
  if (upper.find("FAIL") != std::string::npos || upper.find("NICHT BESTANDEN") != std::string::npos)
    return Verdict::failed;
  if (upper.find("PASS") != std::string::npos || upper.find("BESTANDEN") != std::string::npos) return Verdict::passed;
  return Verdict::none;
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_xy(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::int32_t> {
    part = helpers::trim(part);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand, and "+-1" is
    // refused before it could be read as -1.
    bool plus = part.starts_with('+');
    if (plus) part.remove_prefix(1);
    if (part.empty() || part == "-" || (plus && part.starts_with('-'))) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must fill the whole part. This refuses "1 2", the second comma of "1,2,3", and
    // 2147483648, which does not fit into 32 bits.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  auto x = number(text.substr(0, comma));
  auto y = number(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// The format's keywords are what the parser reads: they stay as they are in every language. Each
// language's text names its own language for the answer.
std::string response_format_text(i18n::Lang lang) {
  // The limit of 5 named in the texts is the first action plus the four that collect_batch
  // accepts, and the tools named as ending a batch are in kBatchEnding. Change text and code
  // together.
  return std::string(i18n::pick(
      "# Response format\nThought: <one sentence>\nAction: <tool>\nAction Input: <input>\n\nIf actions do not "
      "depend on the result of the one before (e.g. open a terminal, type, Return), write up to 5 below each "
      "other in the same reply, each with Action and Action Input. They run in order and stop at the first "
      "error. No further action after read_page, read_screen, read_file, screenshot, list_windows, search, "
      "recall or ask_user.\n\nAfter an error, start with Reflection: <what went wrong> and Rule: <what you "
      "will do differently>, then Thought/Action.\n\nAt the goal:\nThought: <one sentence>\nFinal Answer: <the "
      "answer, Markdown allowed>\n\nWrite the Final Answer in English, unless the user clearly writes in "
      "another language. Never write an \"Observation:\" yourself.",
      "# Antwortformat\nThought: <ein Satz>\nAction: <werkzeug>\nAction Input: <eingabe>\n\nHängen Aktionen "
      "nicht vom Ergebnis der vorigen ab (z. B. Terminal öffnen, tippen, Return), schreibe bis zu 5 "
      "untereinander in dieselbe Antwort, jede mit Action und Action Input. Sie laufen der Reihe nach und "
      "stoppen beim ersten Fehler. Nach read_page, read_screen, read_file, screenshot, list_windows, search, "
      "recall und ask_user folgt keine weitere Aktion.\n\nNach einem Fehler beginnst du mit Reflection: <was "
      "war falsch> und Rule: <was du künftig anders machst>, dann Thought/Action.\n\nAm Ziel:\nThought: <ein "
      "Satz>\nFinal Answer: <die Antwort, Markdown erlaubt>\n\nDie Final Answer schreibst du auf Deutsch, "
      "außer der Benutzer schreibt erkennbar in einer anderen Sprache. Schreibe nie selbst eine "
      "\"Observation:\".",
      "# Formato de respuesta\nThought: <una frase>\nAction: <herramienta>\nAction Input: <entrada>\n\nSi las "
      "acciones no dependen del resultado de la anterior (p. ej. abrir una terminal, escribir, Return), "
      "escribe hasta 5 una debajo de otra en la misma respuesta, cada una con Action y Action Input. Se "
      "ejecutan en orden y se detienen en el primer error. Ninguna acción más después de read_page, "
      "read_screen, read_file, screenshot, list_windows, search, recall o ask_user.\n\nTras un error, empieza "
      "con Reflection: <qué salió mal> y Rule: <qué harás distinto>, luego Thought/Action.\n\nAl llegar al "
      "objetivo:\nThought: <una frase>\nFinal Answer: <la respuesta, se permite Markdown>\n\nEscribe la Final "
      "Answer en español, salvo que el usuario escriba claramente en otro idioma. Nunca escribas tú mismo una "
      "\"Observation:\".",
      lang));
}

std::string_view format_error_observation(i18n::Lang lang) {
  // In "Observation [FORMAT]:" the bracket parts the word from its colon, so this heading is not
  // the "Observation:" marker at which the parser cuts.
  return i18n::pick("Observation [FORMAT]: I could not detect an action. Answer exactly in the format\nThought: …\nAction: "
                    "<tool>\nAction Input: …\nor with\nFinal Answer: …",
                    "Observation [FORMAT]: Ich konnte keine Aktion erkennen. Antworte genau im Format\nThought: …\nAction: "
                    "<werkzeug>\nAction Input: …\noder mit\nFinal Answer: …",
                    "Observation [FORMAT]: No pude reconocer ninguna acción. Responde exactamente en el formato\nThought: …\n"
                    "Action: <herramienta>\nAction Input: …\no con\nFinal Answer: …",
                    lang);
}

}  // namespace velk::agent
