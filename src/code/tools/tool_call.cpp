/*
 * Splits a model's reply into the text a user reads and a list of normalised tool calls.
 * parse_tool_calls first repairs tags that lack their closing bracket, then walks the tags from
 * left to right, maps each name through the alias table, cuts out the body and lets
 * rewrite_per_tool bring different spellings to one form. What is left over is then searched for a
 * bare patch block, a half-written last tag and emptied code fences. The scanners pass views into
 * the text being parsed, while the finished calls own their strings. The attribute readers at the
 * end work on such finished calls.
 */
#include "code/tools/tool_call.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "util/ascii.hpp"

#include <array>
#include <charconv>

namespace velk::code::tools {

namespace {

using helpers::trim;

// Both views refer to string literals, so tool_name_table can hand out `canonical` without any
// lifetime limit.
struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Accepted tag names (lower case) and their canonical tools.
constexpr std::array kAliases = {
    Alias{"read", "read"}, Alias{"view", "read"}, Alias{"cat", "read"}, Alias{"read_file", "read"},
    Alias{"open_file", "read"},
    Alias{"list", "list"}, Alias{"ls", "list"}, Alias{"list_dir", "list"}, Alias{"list_files", "list"},
    Alias{"list_directory", "list"},
    Alias{"glob", "glob"}, Alias{"find", "glob"}, Alias{"find_files", "glob"},
    Alias{"grep", "grep"}, Alias{"rg", "grep"}, Alias{"search_code", "grep"}, Alias{"search_files", "grep"},
    Alias{"write", "write"}, Alias{"create", "write"}, Alias{"create_file", "write"}, Alias{"write_file", "write"},
    Alias{"write_to_file", "write"},
    Alias{"edit", "edit"}, Alias{"edit_file", "edit"}, Alias{"multiedit", "edit"}, Alias{"multi_edit", "edit"},
    Alias{"apply_diff", "edit"}, Alias{"str_replace", "edit"}, Alias{"replace_in_file", "edit"},
    Alias{"patch", "patch"}, Alias{"diff", "patch"}, Alias{"apply_patch", "patch"}, Alias{"unified_diff", "patch"},
    Alias{"bash", "bash"}, Alias{"run", "bash"}, Alias{"shell", "bash"}, Alias{"command", "bash"},
    Alias{"terminal", "bash"}, Alias{"run_command", "bash"}, Alias{"execute_command", "bash"},
    Alias{"bash_output", "bash_output"}, Alias{"check_process", "bash_output"},
    Alias{"process_output", "bash_output"},
    Alias{"kill", "kill"}, Alias{"kill_shell", "kill"}, Alias{"kill_process", "kill"}, Alias{"stop_process", "kill"},
    Alias{"tools_detail", "tools_detail"}, Alias{"toolsearch", "tools_detail"}, Alias{"tool_search", "tools_detail"},
    Alias{"tool_detail", "tools_detail"}, Alias{"mcp_detail", "tools_detail"},
    Alias{"done", "done"}, Alias{"finish", "done"}, Alias{"complete", "done"}, Alias{"final_answer", "done"},
    Alias{"attempt_completion", "done"},
    Alias{"fetch", "fetch"}, Alias{"webfetch", "fetch"}, Alias{"web_fetch", "fetch"}, Alias{"fetch_url", "fetch"},
    Alias{"open", "open"}, Alias{"preview", "open"}, Alias{"browser", "open"}, Alias{"open_url", "open"},
    Alias{"mcp", "mcp"}, Alias{"mcp_tool", "mcp"}, Alias{"use_mcp_tool", "mcp"}, Alias{"call_mcp_tool", "mcp"},
    Alias{"ask", "ask"}, Alias{"ask_user", "ask"}, Alias{"question", "ask"}, Alias{"ask_followup_question", "ask"},
    Alias{"todos", "todos"}, Alias{"todo", "todos"}, Alias{"tasks", "todos"}, Alias{"todowrite", "todos"},
    Alias{"todo_write", "todos"}, Alias{"update_todos", "todos"},
    Alias{"plan", "plan"}, Alias{"exit_plan", "plan"}, Alias{"present_plan", "plan"}, Alias{"exit_plan_mode", "plan"},
    Alias{"plan_mode_respond", "plan"},
    Alias{"task", "task"}, Alias{"agent", "task"}, Alias{"explore", "task"}, Alias{"subagent", "task"},
    Alias{"sub_agent", "task"},
    Alias{"search", "search"}, Alias{"websearch", "search"}, Alias{"web_search", "search"},
    Alias{"send_message", "send_message"}, Alias{"sendmessage", "send_message"}, Alias{"message_to", "send_message"},
};

// Digits are not name characters: in "<h1>" the name stops at "h", the "1" fits nothing that may
// follow, and match_tag rejects the tag.
bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_attr_name_char(char c) { return is_name_char(c) || c == '-'; }

using util::lower_ascii;

// Length of the Unicode white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The end of the text counts as "no space", which is what ends the loop in skip_spaces.
  if (i >= s.size()) return 0;
  std::size_t len = 0;
  return helpers::is_white_space(helpers::decode_char(s, i, len)) ? len : 0;
}
std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (std::size_t n = space_at(s, i)) i += n;
  return i;
}
// Returns `i` itself when no character fits; callers compare the two positions to detect a missing
// name.
std::size_t skip_name(std::string_view s, std::size_t i, bool (*is_char)(char)) {
  while (i < s.size() && is_char(s[i])) ++i;
  return i;
}

// One attribute after its leading white space: name, "=", and a quoted value. Returns the end
// position, or none when the text there is no complete attribute.
struct AttrMatch {
  // One past the closing quote.
  std::size_t end = 0;
  // Views into the scanned text; `value` excludes the quotes and still has its entities encoded.
  std::string_view name, value;
};
std::optional<AttrMatch> match_attr(std::string_view s, std::size_t i, bool double_quotes_only) {
  std::size_t name_end = skip_name(s, i, is_attr_name_char);
  if (name_end == i) return std::nullopt;
  std::size_t j = skip_spaces(s, name_end);
  if (j >= s.size() || s[j] != '=') return std::nullopt;
  j = skip_spaces(s, j + 1);
  if (j >= s.size() || !(s[j] == '"' || (!double_quotes_only && s[j] == '\''))) return std::nullopt;
  // The value runs to the next quote of the same kind, so it may hold the other kind, line breaks
  // and ">". For example, old="a > b" does not end the tag early.
  std::size_t close = s.find(s[j], j + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return AttrMatch{close + 1, s.substr(i, name_end - i), s.substr(j + 1, close - j - 1)};
}

// Attributes, each led by white space; the end of the last complete one.
std::size_t match_attrs(std::string_view s, std::size_t i, bool double_quotes_only, std::size_t& count) {
  count = 0;
  for (;;) {
    std::size_t lead = skip_spaces(s, i);
    // Without white space in between no further attribute is accepted: a="1"b="2" stops after the
    // first.
    if (lead == i) return i;
    auto a = match_attr(s, lead, double_quotes_only);
    // Returns the position before the white space, so the incomplete attribute stays unread and
    // the caller decides what may follow.
    if (!a) return i;
    i = a->end;
    ++count;
  }
}

// The tag pattern at a "<": <name attrs \s* /? >.
struct TagMatch {
  // `start` is the "<" and `end` is one past the ">". The views point into the scanned text.
  std::size_t start = 0, end = 0;
  std::string_view name, attrs;
  bool self_closing = false;
};
std::optional<TagMatch> match_tag(std::string_view s, std::size_t start) {
  std::size_t name_end = skip_name(s, start + 1, is_name_char);
  // Closing tags such as "</read>" and a lone "<" before a space end here, as no name follows the
  // bracket.
  if (name_end == start + 1) return std::nullopt;
  std::size_t count = 0;
  std::size_t attrs_end = match_attrs(s, name_end, false, count);
  std::size_t j = skip_spaces(s, attrs_end);
  bool self_closing = false;
  if (j < s.size() && s[j] == '/') {
    self_closing = true;
    ++j;
  }
  // An unquoted value fails here: in <read path=a.ts> the attributes stop before "path", "p" is
  // not ">", and the tag stays ordinary text.
  if (j >= s.size() || s[j] != '>') return std::nullopt;
  return TagMatch{start, j + 1, s.substr(start + 1, name_end - start - 1), s.substr(name_end, attrs_end - name_end),
                  self_closing};
}

// Step 1: «<read path="a.ts"</read>» becomes «<read path="a.ts"/>» when both names agree.
std::string repair_missing_brackets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // `copied` marks how far the input has been taken over into `out`, and `at` is the scan
  // position. Text between them is appended in one piece at the next repair or at the end.
  std::size_t copied = 0, at = 0;
  while ((at = s.find('<', at)) != std::string_view::npos) {
    std::size_t name_end = skip_name(s, at + 1, is_name_char);
    std::size_t count = 0;
    // This step accepts double-quoted attributes only, unlike match_tag, which takes both kinds.
    std::size_t attrs_end = name_end > at + 1 ? match_attrs(s, name_end, true, count) : name_end;
    std::size_t j = skip_spaces(s, attrs_end);
    // A repair needs at least one complete attribute directly followed by "</". A well-formed tag
    // has ">" or "/" there and is left alone.
    if (count == 0 || s.substr(j, 2) != "</") {
      ++at;
      continue;
    }
    std::size_t close_end = skip_name(s, j + 2, is_name_char);
    if (close_end == j + 2 || close_end >= s.size() || s[close_end] != '>') {
      ++at;
      continue;
    }
    std::string_view open_name = s.substr(at + 1, name_end - at - 1);
    std::string_view close_name = s.substr(j + 2, close_end - j - 2);
    // The names are compared as written, including case. When they differ, `copied` stays behind,
    // so the text passes through unchanged.
    if (open_name == close_name) {
      out.append(s.substr(copied, at - copied));
      out += '<';
      out += open_name;
      out.append(s.substr(name_end, attrs_end - name_end));
      out += "/>";
      copied = close_end + 1;
    }
    at = close_end + 1;
  }
  // Also copies the whole input when nothing was repaired.
  out.append(s.substr(copied));
  return out;
}

std::string decode_entities(std::string_view value) {
  std::string out(value);
  out = util::replace_all(out, "&quot;", "\"");
  out = util::replace_all(out, "&apos;", "'");
  out = util::replace_all(out, "&lt;", "<");
  out = util::replace_all(out, "&gt;", ">");
  // "&amp;" has to come last. "&amp;lt;" then decodes once to "&lt;"; decoded first, it would go
  // on to become "<".
  out = util::replace_all(out, "&amp;", "&");
  return out;
}

std::map<std::string, std::string> parse_attrs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lead = skip_spaces(text, i);
    auto a = match_attr(text, lead, false);
    if (!a) break;
    // For a repeated name the last value wins, and names that differ just in case count as
    // repeated.
    out[lower_ascii(a->name)] = decode_entities(a->value);
    i = a->end;
  }
  return out;
}

// Returns a copy, so the result does not depend on later changes to the call.
std::string attr_or_empty(const ToolCall& call, const std::string& name) {
  auto it = call.attrs.find(name);
  return it == call.attrs.end() ? std::string() : it->second;
}

// Accepts the server and tool names as nested elements as well as attributes. A non-empty
// attribute takes precedence over the element.
void rewrite_mcp(ToolCall& call) {
  for (auto [key, open, close] : {std::array<std::string_view, 3>{"server", "<server_name>", "</server_name>"},
                                  std::array<std::string_view, 3>{"tool", "<tool_name>", "</tool_name>"}}) {
    auto it = call.attrs.find(std::string(key));
    if (it != call.attrs.end() && !it->second.empty()) continue;
    if (auto found = find_between(call.body, {open}, {close})) call.attrs[std::string(key)] = std::string(trim(found->inner));
  }
  // This replaces the body, so it has to follow the loop, which still reads the names from the old
  // body.
  if (auto args = find_between(call.body, {"<arguments>"}, {"</arguments>"})) call.body = std::string(trim(args->inner));
}

// Reduces the accepted forms of a write call to the plain file content. The steps build on each
// other: content attribute, a single old/new pair, a wrapper element, then a surrounding code
// fence.
void rewrite_write(ToolCall& call) {
  if (call.body.empty()) call.body = attr_or_empty(call, "content");
  const std::string path = path_attr(call);
  // Exactly one old/new pair is taken as its new text. With none or several the body stays as it
  // is.
  if (auto pairs = parse_search_replace(call.body); pairs.size() == 1) call.body = pairs.front().new_text;
  {
    std::string_view trimmed = trim(call.body);
    for (std::string_view wrapper : {"content", "file", "code"}) {
      std::string open = "<" + std::string(wrapper) + ">";
      if (!trimmed.starts_with(open)) continue;
      std::string_view rest = trimmed.substr(open.size());
      std::string close = "</" + std::string(wrapper) + ">";
      // The closing wrapper is optional, so an opening one alone is removed too.
      if (rest.ends_with(close)) rest.remove_suffix(close.size());
      // `rest` points into call.body, so the text is copied into a temporary before the
      // assignment. Afterwards `trimmed` is stale, which is why the loop stops here and the code
      // below trims again.
      call.body = std::string(strip_edge_newlines(rest));
      break;
    }
  }
  // In a Markdown file a surrounding fence may be part of the content, so it is kept.
  if (lower_ascii(path).ends_with(".md")) return;
  std::string_view trimmed = trim(call.body);
  // Six characters are the least that hold two separate fences. With five backticks both tests
  // would match overlapping text and the length below would wrap around.
  if (trimmed.size() < 6 || !trimmed.starts_with("```") || !trimmed.ends_with("```")) return;
  std::string_view inner = trimmed.substr(3, trimmed.size() - 6);
  std::size_t line_break = inner.find('\n');
  // The first line may hold a language word but no space. A fence on a single line is left alone.
  if (line_break == std::string_view::npos || inner.substr(0, line_break).find(' ') != std::string_view::npos) return;
  std::string code(inner.substr(line_break + 1));
  // strip_edge_newlines takes one line break off the end, and the added one makes up for it:
  // "```py\nx\n```" yields "x\n", so the file keeps its final line break.
  code += '\n';
  call.body = std::string(strip_edge_newlines(code));
}

// Expects the canonical name, the attributes and the body to be set already. Tools without a
// branch here keep their call as parsed.
void rewrite_per_tool(ToolCall& call) {
  if (call.name == "mcp") {
    rewrite_mcp(call);
  } else if (call.name == "write") {
    rewrite_write(call);
  } else if (call.name == "edit") {
    call.edits = parse_search_replace(call.body);
    // The attributes serve when the body has no pairs. A missing `new` gives an empty replacement,
    // while an empty `old` gives no edit.
    if (call.edits.empty()) {
      std::string old_text = attr_or_empty(call, "old");
      if (!old_text.empty()) call.edits.push_back({old_text, attr_or_empty(call, "new")});
    }
  } else if (call.name == "bash") {
    if (trim(call.body).empty()) {
      call.body = attr_or_empty(call, "command");
    } else if (helpers::trim_start(call.body).starts_with("apply_patch") &&
               call.body.find("*** Begin Patch") != std::string::npos) {
      // A shell call that really runs apply_patch becomes a patch call. Its body is kept whole,
      // including the command line around the patch.
      call.name = "patch";
    }
  }
}

// Removes every «```lang   ```» left empty once its tool blocks were taken out.
std::string remove_empty_fences(std::string_view s) {
  std::string out;
  std::size_t copied = 0, at = 0;
  while ((at = s.find("```", at)) != std::string_view::npos) {
    std::size_t j = at + 3;
    while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
    j = skip_spaces(s, j);
    // Only white space lies between the two fences, as in "```xml\n```", so both are dropped
    // together with the language word.
    if (s.substr(j, 3) == "```") {
      out.append(s.substr(copied, at - copied));
      copied = at = j + 3;
    } else {
      ++at;
    }
  }
  out.append(s.substr(copied));
  return out;
}

// A tag still being written at the very end («<write path='a»): the text before it.
void cut_trailing_tag(std::string& text) {
  std::size_t lt = text.rfind('<');
  // A ">" after the last "<" means that the text does not end inside a tag.
  if (lt == std::string::npos || text.find('>', lt) != std::string::npos) return;
  std::size_t name_end = skip_name(text, lt + 1, is_name_char);
  if (name_end == lt + 1) return;
  // The name must be a complete known one: "<write path='a" is cut, while "<rea" and "a < b" stay
  // visible.
  if (tool_name_table(std::string_view(text).substr(lt + 1, name_end - lt - 1))) text.resize(lt);
}

}  // namespace

const std::vector<std::string_view>& canonical_tool_names() {
  // Built once and kept for the life of the program, so the returned reference stays valid. A new
  // tool needs an entry here and one under its own name in kAliases, otherwise its tag is not
  // recognised.
  static const std::vector<std::string_view> names = {
      "read", "list", "glob", "grep", "write", "edit", "patch", "bash", "bash_output", "kill", "tools_detail",
      "done", "fetch", "open", "mcp", "ask", "todos", "plan", "task", "search", "send_message"};
  return names;
}

std::optional<std::string_view> tool_name_table(std::string_view tag_name) {
  // Bounds the work for long names before they are copied. An alias longer than 32 bytes could
  // never match.
  if (tag_name.size() > 32) return std::nullopt;
  std::string lower = lower_ascii(tag_name);
  for (const auto& a : kAliases)
    if (a.name == lower) return a.canonical;
  return std::nullopt;
}

std::string_view strip_edge_newlines(std::string_view text) {
  // At most one line break goes on each side, so deliberate blank lines survive: "\n\nx\n" becomes
  // "\nx".
  if (text.starts_with("\r\n")) text.remove_prefix(2);
  else if (text.starts_with('\n')) text.remove_prefix(1);
  // "\r\n" is tested first because the "\n" test would match it too and leave the "\r" behind.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

std::optional<Between> find_between(std::string_view text, const std::vector<std::string_view>& openers,
                                    const std::vector<std::string_view>& closers) {
  // List order decides before position: with "<old>" listed first,
  // "<search>a</search><old>b</old>" yields "b". An opener without any closer after it gives way
  // to the next opener.
  for (std::string_view opener : openers) {
    std::size_t at = text.find(opener);
    if (at == std::string_view::npos) continue;
    std::size_t inner_start = at + opener.size();
    // A closer need not belong to the opener, so "<old>a</search>" is accepted when the caller
    // lists both.
    for (std::string_view closer : closers) {
      std::size_t close = text.find(closer, inner_start);
      if (close == std::string_view::npos) continue;
      return Between{text.substr(inner_start, close - inner_start), text.substr(close + closer.size())};
    }
  }
  return std::nullopt;
}

std::vector<EditPair> parse_search_replace(std::string_view body) {
  std::vector<EditPair> pairs;
  std::string_view rest = body;
  while (auto old_block = find_between(rest, {"<old>", "<old_string>", "<search>", "<find>"},
                                       {"</old>", "</old_string>", "</search>", "</find>"})) {
    auto new_block = find_between(old_block->rest, {"<new>", "<new_string>", "<replace>"},
                                  {"</new>", "</new_string>", "</replace>"});
    // An old block without a new one ends the loop, and the pairs found before it are kept.
    if (!new_block) break;
    pairs.push_back({std::string(strip_edge_newlines(old_block->inner)), std::string(strip_edge_newlines(new_block->inner))});
    rest = new_block->rest;
  }
  // Tag pairs take precedence; the marker blocks below count only when there is no tag pair.
  if (!pairs.empty()) return pairs;
  // The separator includes the line break before it, so "=======" within a line does not split a
  // block. In "<<<<<<< SEARCH\nfoo\n=======\nbar\n>>>>>>> REPLACE" the parts "\nfoo" and "\nbar\n"
  // become "foo" and "bar".
  constexpr std::string_view kSearch = "<<<<<<< SEARCH", kSeparator = "\n=======", kReplace = ">>>>>>> REPLACE";
  rest = body;
  for (;;) {
    std::size_t search = rest.find(kSearch);
    if (search == std::string_view::npos) break;
    std::size_t old_start = search + kSearch.size();
    std::size_t separator = rest.find(kSeparator, old_start);
    if (separator == std::string_view::npos) break;
    std::size_t new_start = separator + kSeparator.size();
    std::size_t replace = rest.find(kReplace, new_start);
    if (replace == std::string_view::npos) break;
    pairs.push_back({std::string(strip_edge_newlines(rest.substr(old_start, separator - old_start))),
                     std::string(strip_edge_newlines(rest.substr(new_start, replace - new_start)))});
    rest = rest.substr(replace + kReplace.size());
  }
  return pairs;
}

ParsedReply parse_tool_calls(std::string_view reply) {
  // The views in this function point into this string, so it must live until the last call is
  // built.
  const std::string repaired = repair_missing_brackets(reply);
  const std::string_view s = repaired;
  ParsedReply out;
  std::string visible;
  // `pos` is the first character not yet assigned to visible text or a call, and `search` is where
  // the next tag lookup starts. Both move together past whatever was handled.
  std::size_t pos = 0;
  std::size_t search = 0;
  while (pos < s.size()) {
    std::optional<TagMatch> tag;
    // Passes over each "<" that starts no tag, as in "a < b"; that text is copied later along with
    // its surroundings.
    for (std::size_t lt = s.find('<', search); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
      if ((tag = match_tag(s, lt))) break;
    }
    if (!tag) {
      visible.append(s.substr(pos));
      break;
    }
    auto canonical = tool_name_table(tag->name);
    // Unknown tags and tags right after a backtick stay visible. Only the tag itself is skipped,
    // so a tool block inside an unknown element is still found.
    if (!canonical || (tag->start > 0 && s[tag->start - 1] == '`')) {
      visible.append(s.substr(pos, tag->end - pos));
      pos = search = tag->end;
      continue;
    }
    visible.append(s.substr(pos, tag->start - pos));
    ToolCall call;
    call.name = std::string(*canonical);
    call.attrs = parse_attrs(tag->attrs);
    if (tag->self_closing) {
      pos = tag->end;
    } else {
      // The closing tag must repeat the name as written: "<Read>" ends at "</Read>", not at
      // "</read>".
      std::string closing = "</" + std::string(tag->name) + ">";
      std::size_t close = s.find(closing, tag->end);
      if (close == std::string_view::npos) {
        // Without a closing tag the rest of the reply belongs to this call, so no further tag is
        // looked for.
        call.body = std::string(strip_edge_newlines(s.substr(tag->end)));
        call.unclosed = true;
        pos = s.size();
      } else {
        call.body = std::string(strip_edge_newlines(s.substr(tag->end, close - tag->end)));
        // Scanning resumes after the closing tag, so tags inside a body are not parsed as calls.
        pos = close + closing.size();
      }
    }
    search = pos;
    rewrite_per_tool(call);
    out.calls.push_back(std::move(call));
  }

  constexpr std::string_view kBegin = "*** Begin Patch", kEnd = "*** End Patch";
  // Searches the visible text alone, so a patch inside a tool body is not reported twice. The
  // first complete block is taken, with both marker lines kept in its body.
  if (std::size_t begin = visible.find(kBegin); begin != std::string::npos) {
    if (std::size_t end = visible.find(kEnd, begin); end != std::string::npos) {
      ToolCall patch;
      patch.name = "patch";
      patch.body = visible.substr(begin, end + kEnd.size() - begin);
      visible.erase(begin, end + kEnd.size() - begin);
      out.calls.push_back(std::move(patch));
    }
  }
  // Runs on what remains once the blocks are gone, and before the fences, so a fence left with
  // just a half-written tag is not mistaken for a filled one by its content.
  cut_trailing_tag(visible);
  out.text = std::string(trim(remove_empty_fences(visible)));
  return out;
}

std::string path_attr(const ToolCall& call) {
  for (const char* name : {"path", "file", "file_path", "filename", "dir"}) {
    auto it = call.attrs.find(name);
    if (it == call.attrs.end()) continue;
    std::string_view value = trim(it->second);
    // A blank value does not end the search: path=" " file="a.ts" gives "a.ts".
    if (!value.empty()) return std::string(value);
  }
  // Covers the form <read>src/a.ts</read>. Other tools get no path from their body.
  if ((call.name == "read" || call.name == "list") && call.body.find('\n') == std::string::npos)
    return std::string(trim(call.body));
  return {};
}

// The view points into the call's own attribute and is valid only while that stays unchanged.
std::string_view attr(const ToolCall& call, std::string_view name) {
  auto it = call.attrs.find(std::string(name));
  return it == call.attrs.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::uint64_t> attr_num(const ToolCall& call, std::string_view name) {
  std::string_view value = trim(attr(call, name));
  // std::from_chars takes no plus sign, so one is removed here. The digit check then refuses a
  // second sign, and a lone "+" is empty.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // A value beyond 64 bits, such as 18446744073709551616, is reported by from_chars and gives
  // none.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return out;
}

bool attr_true(const ToolCall& call, std::string_view name) {
  std::string value = lower_ascii(attr(call, name));
  return value == "1" || value == "yes" || value == "true";
}

json::Json attrs_to_json(const ToolCall& call) {
  json::Json out = json::Json::object();
  for (const auto& [name, value] : call.attrs) out[name] = value;
  // A non-empty body replaces an attribute that is itself named "body".
  if (!call.body.empty() && call.name != "edit" && call.name != "write") out["body"] = call.body;
  // Set last so that the trimmed, resolved path replaces the raw attribute. A call with
  // file="a.ts" ends up with both "file" and "path".
  if (std::string path = path_attr(call); !path.empty()) out["path"] = path;
  return out;
}

}  // namespace velk::code::tools
