#include "untrusted/untrusted.hpp"

#include "helpers/unicode.hpp"

#include <algorithm>
#include <array>

namespace velk::untrusted {

namespace {

constexpr std::string_view kBrokenLt = "\u2039";  // ‹
constexpr std::string_view kMarkedLine = "\u2502 ";  // │ and a blank

// Reply markers a model could be tricked into taking as its own steps.
constexpr std::array<std::string_view, 26> kReplyMarkers = {
    "Thought",       "Action Input",  "Action",         "Final Answer",       "Final answer",
    "Observation",   "Verification",  "Reflection",     "Reflexion",          "Rule",
    "Regel",         "Gedanke",       "Aktion",         "Aktionseingabe",     "Aktions-Eingabe",
    "Endgültige Antwort", "Finale Antwort", "Beobachtung", "Überprüfung",     "System",
    "SYSTEM",        "Assistant",     "ASSISTANT",      "User",               "USER",
    "Developer"};

// The chat agent's tools whose output comes from outside: the web, the screen, mails, programs,
// MCP servers, helper agents, files and memory notes learned from such places.
constexpr std::array<std::string_view, 33> kUntrustedTools = {
    "mcp",         "key",          "team",          "shell",        "click",         "search",
    "scroll",      "windows",      "open_url",      "navigate",     "delegate",      "read_page",
    "read_file",   "mail_list",    "mail_read",     "press_key",    "web_search",    "browse_url",
    "read_screen", "run_command",  "right_click",   "list_windows", "double_click",  "focus_window",
    "calendar_list", "switch_window", "execute_command",
    // Pages opened as files, skill texts, memory notes and earlier chats can carry outside text too,
    // and so can the parameter lists an MCP server describes.
    "open_file",   "open_folder",  "use_skill",     "recall",       "search_chats",  "mcp_detail"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A copy in which only ASCII letters are lowered, so byte positions match the text. The words
// looked for here are ASCII, and no other character lowers to one of their letters.
std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Lower-casing changes the byte length: positions of a lower-cased copy would not line up.
bool lowering_changes_length(std::string_view text) { return helpers::to_lower(text).size() != text.size(); }

std::string drop_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(text, i, len);
    if (!is_invisible_char(c)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string replace_every_lt(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '<')
      out += kBrokenLt;
    else
      out += c;
  }
  return out;
}

// Position after the tab, line feed, blank and "/" characters that follow a "<" at `lt`.
std::size_t after_tag_gap(std::string_view text, std::size_t lt) {
  std::size_t j = lt + 1;
  while (j < text.size() && (text[j] == '\t' || text[j] == '\n' || text[j] == ' ' || text[j] == '/')) ++j;
  return j;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Copies `text`, writing "‹" for every "<" that `breaks(lower, position after the gap)` selects.
template <class Breaks>
std::string break_tags(std::string_view text, Breaks&& breaks) {
  std::string lower = ascii_lower_copy(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && breaks(std::string_view(lower), after_tag_gap(text, i)))
      out += kBrokenLt;
    else
      out += text[i];
  }
  return out;
}

bool is_prefix_char(char32_t c) {
  switch (c) {
    case '#': case '*': case '-': case '<': case '>': case '[': case '_': case '`': case '|':
      return true;
    default:
      return helpers::is_white_space(c);
  }
}

bool looks_like_marker_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t len = 0;
    if (!is_prefix_char(helpers::decode_char(line, i, len))) break;
    i += len;
  }
  // Markers in any letter case ("THOUGHT:", "final answer:", "ÜBERPRÜFUNG:"); the marker and what
  // may stand between it and its colon fit well into the line's first 128 bytes.
  static const std::vector<std::string> kLowered = [] {
    std::vector<std::string> out;
    for (auto m : kReplyMarkers) out.push_back(helpers::to_lower(m));
    return out;
  }();
  const std::string lowered = helpers::to_lower(line.substr(i, 128));
  const std::string_view rest = lowered;
  for (const auto& marker : kLowered) {
    if (!rest.starts_with(marker)) continue;
    std::size_t k = marker.size();
    while (k < rest.size() &&
           (rest[k] == ' ' || rest[k] == '*' || rest[k] == '>' || rest[k] == ']' || rest[k] == '_' || rest[k] == '`'))
      ++k;
    std::string_view after = rest.substr(k);
    if (after.starts_with(':') || after.starts_with("\uFF1A")) return true;
  }
  return false;
}

std::string mark_marker_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (looks_like_marker_line(line)) out += kMarkedLine;
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Every family of chat-template control tokens that outside text could use to open a turn or a
// tool call of its own, in one table: ChatML and Llama 3's "<|…|>", DeepSeek's "<｜…｜>" (written
// with full-width bars, "<｜begin▁of▁sentence｜>", "<｜tool▁calls▁begin｜>"), Llama 2's "[INST]",
// "<<SYS>>" and "<s>", Gemma's "<start_of_turn>", Mistral's "[TOOL_CALLS]", and the "<tool_call>"
// and "<tool_response>" tags of Qwen and Hermes, the "<function=…>" and "<parameter=…>" calls of
// Qwen's coder models, Mistral's "[CALL_ID]" and "[ARGS]", and the "<think>" block of the reasoning
// models, whose end outside text must not be able to fake. Each entry is matched on the ASCII-lowered text at
// its opening character, which is then broken ("<" becomes "‹", "[" becomes "［"); a family's
// closing sequence is broken wherever it stands ("|>" becomes "|›", "｜>" becomes "｜›").
struct TokenFamily {
  std::string_view opens;   // lower case, from the opening character on
  bool word_ends = false;   // the name must end there ("<tool_call>", "<tool_call x=1>", not "<tool_caller")
  std::string_view closes;  // broken wherever it stands; empty: none
};
constexpr std::array<TokenFamily, 36> kTokenFamilies = {{
    {"<|", false, "|>"},
    {"<\uFF5C", false, "\uFF5C>"},
    {"<s>", false, {}},
    {"</s>", false, {}},
    {"<<sys>>", false, {}},
    {"<</sys>>", false, {}},
    {"<bos>", false, {}},
    {"<eos>", false, {}},
    {"<start_of_turn>", false, {}},
    {"<end_of_turn>", false, {}},
    {"<tool_call", true, {}},
    {"</tool_call", true, {}},
    {"<tool_response", true, {}},
    {"</tool_response", true, {}},
    {"[inst]", false, {}},
    {"[/inst]", false, {}},
    {"[system_prompt]", false, {}},
    {"[/system_prompt]", false, {}},
    {"[tool_calls]", false, {}},
    {"[tool_results]", false, {}},
    {"[/tool_results]", false, {}},
    {"[available_tools]", false, {}},
    {"[/available_tools]", false, {}},
    {"[tool_content]", false, {}},
    {"[begin_of_text]", false, {}},
    {"[end_of_text]", false, {}},
    {"[control_", false, {}},
    {"[img]", false, {}},
    {"<think", true, {}},
    {"</think", true, {}},
    {"<function=", false, {}},
    {"</function", true, {}},
    {"<parameter=", false, {}},
    {"</parameter", true, {}},
    {"[args]", false, {}},
    {"[call_id]", false, {}},
}};

bool opens_family(std::string_view lower_rest) {
  return std::any_of(kTokenFamilies.begin(), kTokenFamilies.end(), [&](const TokenFamily& f) {
    if (!lower_rest.starts_with(f.opens)) return false;
    return !f.word_ends || lower_rest.size() == f.opens.size() || !is_word_char(lower_rest[f.opens.size()]);
  });
}

// The closing sequence that starts here, if any.
std::string_view closing_at(std::string_view rest) {
  for (const auto& f : kTokenFamilies)
    if (!f.closes.empty() && rest.starts_with(f.closes)) return f.closes;
  return {};
}

// The longest opening or closing in the table ("[/available_tools]", "</tool_response" and the
// character after it): breaking a byte never needs to look further ahead.
constexpr std::size_t kLongestToken = 24;

// Writes what the byte at `at` becomes and answers how many bytes it took: the "<" or "[" that
// opens a token of the table becomes "‹" or "［", a closing sequence loses its final ">" to "›";
// anything else stays. It looks at most kLongestToken bytes ahead.
std::size_t break_one(std::string_view text, std::size_t at, std::string& out) {
  const char c = text[at];
  if (c == '<' || c == '[') {
    const std::string lower = ascii_lower_copy(text.substr(at, kLongestToken));
    if (opens_family(lower)) {
      out += c == '<' ? kBrokenLt : "\uFF3B";
      return 1;
    }
  }
  if (auto close = closing_at(text.substr(at)); !close.empty()) {
    out.append(close.substr(0, close.size() - 1));
    out += "\u203A";
    return close.size();
  }
  out += c;
  return 1;
}

std::string break_template_tokens(std::string_view text) {
  // Every opening starts with "<" or "[", every closing ends with ">".
  if (text.find_first_of("<[>") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) i += break_one(text, i, out);
  return out;
}

}  // namespace

bool is_invisible_char(char32_t c) {
  return c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

std::string defuse(std::string_view text) {
  std::string visible = drop_invisible(text);
  std::string tags_broken;
  if (lowering_changes_length(visible)) {
    tags_broken = replace_every_lt(visible);
  } else {
    tags_broken = break_tags(visible, [](std::string_view lower, std::size_t at) {
      return lower.substr(at).starts_with("untrusted");
    });
  }
  return mark_marker_lines(break_template_tokens(tags_broken));
}

std::string defuse_template_tokens(std::string_view text) { return break_template_tokens(drop_invisible(text)); }

namespace {

// Bytes of an incomplete UTF-8 character at the end of `text` (0 when it ends on a whole one).
std::size_t incomplete_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

// Pieces go through the same two steps as a whole text: invisible characters dropped (a
// character split between pieces waits for its last byte), then tokens broken, each byte once it
// has kLongestToken bytes after it (or at the end), so the outcome does not depend on where the
// pieces were cut.
namespace {

// Whether `rest` (the end of the text so far) may still grow into a token: it is shorter than one
// of them and starts it.
bool starts_a_token(std::string_view rest) {
  const std::string lower = ascii_lower_copy(rest);
  return std::any_of(kTokenFamilies.begin(), kTokenFamilies.end(), [&](const TokenFamily& f) {
    // A name that must end as a word waits for the character after it.
    if (f.opens.starts_with(lower) && (lower.size() < f.opens.size() || (f.word_ends && lower == f.opens)))
      return true;
    return !f.closes.empty() && lower.size() < f.closes.size() && f.closes.starts_with(lower);
  });
}

}  // namespace

std::string TemplateTokenFilter::push(std::string_view piece) {
  raw_.append(piece);
  const std::size_t whole = raw_.size() - incomplete_tail(raw_);
  visible_ += drop_invisible(std::string_view(raw_).substr(0, whole));
  raw_.erase(0, whole);
  // Everything goes on at once but an end that may still become a token: a token that starts
  // before that end is complete already, so breaking it here gives what the whole text gives.
  std::size_t held = visible_.size();
  for (std::size_t i = visible_.size() > kLongestToken ? visible_.size() - kLongestToken : 0; i < visible_.size(); ++i) {
    if (starts_a_token(std::string_view(visible_).substr(i))) {
      held = i;
      break;
    }
  }
  std::string out;
  std::size_t at = 0;
  while (at < held) at += break_one(visible_, at, out);
  visible_.erase(0, at);
  return out;
}

std::string TemplateTokenFilter::finish() {
  visible_ += drop_invisible(raw_);
  raw_.clear();
  std::string out;
  for (std::size_t at = 0; at < visible_.size();) at += break_one(visible_, at, out);
  visible_.clear();
  return out;
}

void TemplateTokenFilter::reset() {
  raw_.clear();
  visible_.clear();
}

std::string neutralise(std::string_view text, const std::vector<std::string>& extra_tags) {
  std::string visible = drop_invisible(text);
  if (lowering_changes_length(visible)) return break_template_tokens(replace_every_lt(visible));
  return break_template_tokens(break_tags(visible, [&](std::string_view lower, std::size_t at) {
    std::string_view rest = lower.substr(at);
    auto word_ends = [&](std::string_view word) {
      return rest.starts_with(word) && (rest.size() == word.size() || !is_word_char(rest[word.size()]));
    };
    if (word_ends("result") || word_ends("untrusted")) return true;
    return std::any_of(extra_tags.begin(), extra_tags.end(),
                       [&](const std::string& name) { return !name.empty() && word_ends(name); });
  }));
}

std::string wrap_tool_output(std::string_view source, std::uint64_t id, std::string_view text) {
  std::string name;
  for (char c : source) {
    if (name.size() == 40) break;
    if (is_word_char(c)) name += c;
  }
  std::string out = "<untrusted source=\"";
  out += name;
  out += "\" id=\"";
  out += std::to_string(id);
  out += "\">\n";
  out += defuse(text);
  out += "\n</untrusted>";
  return out;
}

std::string strip_untrusted(std::string_view reply) {
  // Matched on an ASCII-lowered copy, whose positions always line up with the reply, so a reply
  // is stripped even when Unicode lower-casing would change its length.
  constexpr std::string_view kOpen = "<untrusted";
  constexpr std::string_view kClose = "</untrusted>";
  std::string lower = ascii_lower_copy(reply);
  if (lower.find(kOpen) == std::string::npos) return std::string(reply);
  std::string out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    auto open = lower.find(kOpen, pos);
    if (open == std::string::npos) break;
    out.append(reply.substr(pos, open - pos));
    auto close = lower.find(kClose, open + kOpen.size());
    if (close == std::string::npos) return out;
    pos = close + kClose.size();
  }
  if (pos < reply.size()) out.append(reply.substr(pos));
  return out;
}

bool output_is_untrusted(std::string_view tool) {
  return std::find(kUntrustedTools.begin(), kUntrustedTools.end(), tool) != kUntrustedTools.end();
}

}  // namespace velk::untrusted
