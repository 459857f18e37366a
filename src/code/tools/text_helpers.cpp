/*
 * Prepares text for coding sessions: it shortens and cleans tool output, expands slash commands
 * into prompts, names and exports sessions, and parses model choices and search result lines. The
 * functions are largely independent; session_markdown is the main one that builds on others,
 * taking its date, tool summaries and shortened output from them. Lengths are measured in bytes in
 * some places and in characters in others, and cuts are placed so that a UTF-8 character is not
 * split. Two functions carry something from call to call: stable_prompt_section keeps a locked
 * cache, and prune_writes_in fills a set owned by its caller.
 */
#include "code/tools/text_helpers.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include "code/tools/lines.hpp"

namespace velk::code::tools {

namespace {

using helpers::trim;

// A UTF-8 continuation byte has the form 10xxxxxx; any other byte starts a character, and the end
// of the text counts as a boundary as well. In "é" (C3 A9) index 0 is a boundary and index 1 is
// not.
bool is_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Both views point at string literals, so an entry owns nothing and stays valid for the whole run.
struct Command {
  std::string_view name;
  std::string_view text;
};
// The size must equal the number of entries. With fewer, the array would end in blank commands,
// and an empty name would then find one and return an empty prompt.
constexpr std::array<Command, 10> kCommands = {{
    {"pr", "Prepare a pull request: make sure the work is committed on a feature branch (create one if we are on main/master), push it to origin, and create the pull request with `gh pr create` if the GitHub CLI is installed and signed in – otherwise give me the compare link and a ready title and description."},
    {"commit", "Look at git status and the diff, then stage the relevant changes and create a commit with a clear, conventional message (subject line ≤ 72 characters, body if useful). Do not push."},
    {"fix", "Build / type-check / lint the project, find every error and fix it. Repeat until it is clean."},
    {"security", "Do a security review of this codebase (or of the uncommitted changes if there are any): injection, auth, secrets in code, unsafe deserialisation, path traversal, dependency risks. Report findings with severity and `path:line`. Do not change files."},
    {"init", "Analyse this codebase and create (or improve) VELK.md in the project root: a concise guide for future coding sessions – what the project is, how to build, run, test and lint it (exact commands), the architecture and the important directories, and the conventions to follow. Verify the commands you list by running them where possible."},
    {"test", "Find out how this project runs its tests, run them, and fix every failure (in the code, not by weakening the tests, unless a test is wrong). Run them again until they pass."},
    {"pr-comments", "Fetch the review comments of this branch's pull request (`gh pr view --comments` and `gh api repos/{owner}/{repo}/pulls/{number}/comments`), list them briefly, then work through each one: change the code where the comment is right, and say why where it is not. Run the tests at the end. Do not push unless I ask."},
    {"explain", "Explain this codebase to me: purpose, architecture, the main modules and how data flows through them, with `path:line` references. Do not change files."},
    {"review", "Review the uncommitted changes of this repository (git diff, including untracked files) like a senior engineer: bugs, edge cases, security, performance, readability, missing tests. List concrete findings with `path:line`, most severe first. Do not change files."},
    {"simplify", "Look at the uncommitted changes of this repository (git diff, including untracked files) and clean them up without changing what they do: remove duplication, reuse helpers that already exist in the codebase, simplify needlessly complex code, delete dead code and leftover debug output, and keep the style of the surrounding code. Do not touch code outside the changes unless a change makes it unused. Build and run the tests afterwards and tell me what you changed."},
}};

// Entries are lower case because they are searched for in lower-cased text, and the trailing space
// keeps them from matching the start of a longer word. The count has to be exact: a missing entry
// would be an empty view, which is found in every text.
constexpr std::array<std::string_view, 22> kNarrationPhrases = {
    "let me ", "i'll ", "i will ", "i'm going to ", "i am going to ", "now i ", "next, i", "lass mich ",
    "ich werde ", "jetzt ", "als nächstes ", "ich erstelle ", "ich baue ", "ich schreibe ", "ich programmiere ",
    "ich mache ", "ich kümmere ", "ich setze ", "voy a ", "ahora ", "creo ", "escribo "};

// Without a newline find gives npos and the whole text is the line. The "\r" of a Windows line end
// is dropped.
std::string first_line_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string utc_minutes(std::int64_t ms) {
  // Integer division rounds towards zero, so times before 1970 need one second less: -1 ms gives
  // second -1 and prints as 1969-12-31 23:59, not as 1970.
  std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(seconds);
  // Where time_t is narrower than 64 bits, a time it cannot hold gives an empty string instead of
  // a wrong date.
  if (static_cast<std::int64_t>(t) != seconds) return {};
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// A missing key, a value that is not a string and an empty string all come back empty;
// input_is_text is there to tell the first two from the last.
std::string input_text(const MsgView& m, const char* key) {
  if (m.input == nullptr || !m.input->is_object()) return {};
  auto it = m.input->find(key);
  return it != m.input->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool input_is_text(const MsgView& m, const char* key) {
  if (m.input == nullptr || !m.input->is_object()) return false;
  auto it = m.input->find(key);
  return it != m.input->end() && it->is_string();
}

}  // namespace

// The limit counts bytes of kept text; the marker comes on top, so the result can be longer than
// the limit. With limit 5, "aébcdef" (8 bytes) has a half of 2. Byte 2 lies inside "é", so the
// head shrinks to "a", the tail is "ef" and the marker reports 4 characters cut.
std::string cut_middle(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t half = limit / 2;
  // The head end moves back and the tail start moves forward, so adjusting to a character boundary
  // can only make the kept parts smaller.
  std::size_t head_end = half;
  while (head_end > 0 && !is_boundary(text, head_end)) --head_end;
  std::size_t tail_start = text.size() - half;
  while (tail_start < text.size() && !is_boundary(text, tail_start)) ++tail_start;
  if (tail_start < head_end) tail_start = head_end;
  const std::size_t cut = helpers::char_count(text.substr(head_end, tail_start - head_end));
  std::string out(text.substr(0, head_end));
  out += fmt::format("\n\n[… {} characters cut …]\n\n", cut);
  out.append(text.substr(tail_start));
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Every carriage return goes, not just those before a newline, so the states of a redrawn
    // progress line end up side by side.
    if (c == '\r') {
      ++i;
      continue;
    }
    // A control sequence is parameters, then intermediate bytes, then one final byte from "@" to
    // "~": "\x1b[1;31mred" becomes "red". If the final byte is missing, for instance because the
    // output was cut off, nothing is skipped and the escape is copied like any other character.
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) ++j;
      while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
      if (j < text.size() && text[j] >= '@' && text[j] <= '~') {
        i = j + 1;
        continue;
      }
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == ']') {
      // This form, used for window titles among other things, is skipped up to and including the
      // BEL character. Without one the escape is copied and the scan goes on after it.
      std::size_t bell = text.find('\x07', i + 2);
      if (bell != std::string_view::npos) {
        i = bell + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Leading slashes are removed so that "/fix build" is titled "fix build". The localised default is
// used when the first line has nothing else in it, as with "///".
std::string new_session_title(std::string_view first_message, std::string_view language) {
  std::string_view text = trim(first_message);
  while (text.starts_with('/')) text.remove_prefix(1);
  std::string line = first_line_of(text);
  std::string title(helpers::first_chars(trim(line), 60));
  if (!title.empty()) return title;
  if (language == "de") return "Neue Sitzung";
  if (language == "es") return "Nueva sesión";
  return "New session";
}

bool is_narration(std::string_view reply) {
  const std::string lower = helpers::to_lower(trim(reply));
  const std::size_t chars = helpers::char_count(lower);
  std::string_view tail = lower;
  // The count is in characters but the view is cut in bytes, so the byte length of everything
  // before the last 200 characters is what gets removed.
  if (chars > 200) tail.remove_prefix(helpers::first_chars(lower, chars - 200).size());
  // A closing colon announces something to follow and decides at once, without the length and code
  // fence checks below.
  if (tail.ends_with(':')) return true;
  // The first phrase found settles the answer, because the conditions concern the whole reply and
  // not the phrase: it must be under 600 bytes and hold no code fence. A long answer that ends
  // with "let me know" is thus not taken for narration.
  for (std::string_view phrase : kNarrationPhrases)
    if (tail.find(phrase) != std::string_view::npos) return lower.size() < 600 && lower.find("```") == std::string::npos;
  return false;
}

std::optional<std::string> builtin_command_prompt(std::string_view name, std::string_view argument, bool co_author) {
  const std::string_view arg = trim(argument);
  // "bug" is handled apart from the table because its argument goes into the middle of the prompt,
  // not after it.
  if (name == "bug") return "There is a bug: " + std::string(arg) + ". Reproduce it, find the root cause, fix it and verify the fix.";
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    std::string out(c.text);
    if (!arg.empty()) out += "\n\nAdditional instructions: " + std::string(arg);
    // These two commands are the ones whose prompts ask for a commit. The line is appended last,
    // so it follows the user's own instructions.
    if (co_author && (name == "pr" || name == "commit"))
      out += "\n\nEnd every commit message with an empty line and then exactly this line: " + std::string(kCoAuthorLine);
    return out;
  }
  return std::nullopt;
}

// Each message kind has its own layout, and messages are written in the order given. An unknown
// creation time leaves its place in the header empty.
std::string session_markdown(std::string_view title, std::string_view folder, std::optional<std::int64_t> created_ms,
                             std::span<const MsgView> messages) {
  std::string out = fmt::format("# {}\n\nVELK Code · {} · {}\n", title, folder,
                                created_ms ? utc_minutes(*created_ms) : std::string());
  for (const MsgView& m : messages) {
    if (m.kind == "user") {
      out += fmt::format("\n## ❯ {}\n", m.text);
    } else if (m.kind == "assistant") {
      out += fmt::format("\n{}\n", m.text);
    } else if (m.kind == "plan") {
      out += fmt::format("\n### Plan\n{}\n", m.text);
    } else if (m.kind == "question") {
      out += fmt::format("\n> **?** {}\n> {}\n", m.text, m.output);
    } else if (m.kind == "tool") {
      // A text "path" wins even when it is empty; "body" is the fallback. Just the first line is
      // used, since the summary stands inside inline code on one line.
      std::string summary = input_is_text(m, "path") ? first_line_of(input_text(m, "path"))
                                                      : first_line_of(input_text(m, "body"));
      out += fmt::format("\n**{}** `{}`{}\n", m.tool, summary, m.state == "denied" ? " (denied)" : "");
      // A diff replaces the output. Output without a diff is exported for bash and diagnostics
      // alone, so a read shows its summary but not the file's content.
      if (!m.diff.empty()) {
        out += fmt::format("\n```diff\n{}\n```\n", m.diff);
      } else if ((m.tool == "bash" || m.tool == "diagnostics") && !m.output.empty()) {
        out += fmt::format("\n```\n{}\n```\n", cut_middle(m.output, 4000));
      }
    } else if (m.kind == "changes") {
      out += "\n**Changed files**\n";
      std::string lines;
      // The heading above is written in any case; input that is absent or has no "files" array
      // just leaves the list empty.
      if (m.input != nullptr && m.input->is_object()) {
        auto files = m.input->find("files");
        if (files != m.input->end() && files->is_array()) {
          for (const auto& f : *files) {
            if (!lines.empty()) lines += '\n';
            lines += code::tools::change_line(f);
          }
        }
      }
      out += lines + "\n";
    } else {
      // Kinds not named above keep their text, in italics, instead of being dropped.
      out += fmt::format("\n_{}_\n", m.text);
    }
  }
  return out;
}

// The test is in bytes and the cut in characters. A 3000-letter ASCII text becomes 2000 letters
// plus the marker, which is below 2500, so a second call leaves it alone.
void shorten_old_output(std::string& content) {
  if (content.size() <= 2500) return;
  content = std::string(helpers::first_chars(content, 2000)) + "\n[… shortened: older content …]";
}

// Replaces the body of a write block when the same path is written again later. later_paths must
// already hold the paths of the newer messages, so a conversation has to be passed from newest to
// oldest with one shared set.
void prune_writes_in(std::string& content, std::set<std::string>& later_paths) {
  // The blocks «<write path="p" …>body</write>»; «(?s)(<write\s+path="([^"]+)"[^>]*>)(.*?)(</write>)».
  std::string out;
  // Paths of this content are collected here and join the set at the end, so two writes of one
  // file within the same content do not prune each other.
  std::vector<std::string> paths;
  const std::string_view s = content;
  // copied marks how far the input has gone into out, and at is the search position. s is a view
  // into content, which therefore must stay unchanged until the scan is over.
  std::size_t copied = 0, at = 0;
  while ((at = s.find("<write", at)) != std::string_view::npos) {
    std::size_t j = at + 6, len = 0;
    std::size_t spaces = 0;
    while (j < s.size() && helpers::is_white_space(helpers::decode_char(s, j, len))) {
      j += len;
      ++spaces;
    }
    std::size_t quote_end = 0, tag_end = 0, close = 0;
    // The path has to be the first attribute, in double quotes and not empty; a tag written any
    // other way is left as it is.
    bool ok = spaces > 0 && s.substr(j, 6) == "path=\"";
    if (ok) {
      quote_end = s.find('"', j + 6);
      ok = quote_end != std::string_view::npos && quote_end > j + 6;
    }
    if (ok) {
      tag_end = s.find('>', quote_end + 1);
      ok = tag_end != std::string_view::npos;
    }
    if (ok) {
      close = s.find("</write>", tag_end + 1);
      ok = close != std::string_view::npos;
    }
    if (!ok) {
      ++at;
      continue;
    }
    std::string path(s.substr(j + 6, quote_end - j - 6));
    std::string_view body = s.substr(tag_end + 1, close - tag_end - 1);
    // Bodies of up to 200 bytes stay, as the note that would replace them is itself about that
    // order of size.
    if (later_paths.contains(path) && body.size() > 200) {
      out.append(s.substr(copied, tag_end + 1 - copied));
      out += "\n[… out of date: written again later – read the file for its current content]\n";
      // Copying resumes at the closing tag, so the block keeps both tags and loses just its body.
      copied = close;
    }
    paths.push_back(std::move(path));
    // 8 is the length of "</write>". Going past the block also means that a "<write" inside a body
    // is not treated as a block of its own.
    at = close + 8;
  }
  // Zero means nothing was pruned, and content is then not touched. The rest is appended before
  // the assignment, because s still reads from the old content.
  if (copied > 0) {
    out.append(s.substr(copied));
    content = std::move(out);
  }
  for (auto& p : paths) later_paths.insert(std::move(p));
}

// Returns the section first stored for this session and stamp, even if the caller now passes
// different text, so the prompt stays the same until the stamp changes. A new stamp replaces the
// stored entry.
std::string stable_prompt_section(std::string_view session_id, std::string_view stamp, std::string section) {
  static std::mutex mutex;
  // std::less<> lets find take the string_view directly, without building a string for each
  // lookup.
  static std::map<std::string, std::pair<std::string, std::string>, std::less<>> sections;
  // Held until the return value has been copied out, so another thread cannot replace the entry
  // during the copy.
  std::lock_guard lock(mutex);
  auto it = sections.find(session_id);
  if (it != sections.end() && it->second.first == stamp) return it->second.second;
  sections[std::string(session_id)] = {std::string(stamp), section};
  return section;
}

std::optional<ModelChoice> parse_model_choice(std::string_view text, bool plan_list, const PlanHasModel& plan_has_model) {
  // The split is at the first colon, so the model may contain more of them: "2:mesh:abc" is tier 2
  // with model "mesh:abc".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view tier_text = text.substr(0, colon);
  std::string model(text.substr(colon + 1));
  if (tier_text.starts_with('+')) tier_text.remove_prefix(1);
  if (tier_text.empty() || model.empty()) return std::nullopt;
  // One leading "+" was removed above; this loop refuses a second one, a minus sign and spaces.
  for (char c : tier_text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned tier = 0;
  auto [end, ec] = std::from_chars(tier_text.data(), tier_text.data() + tier_text.size(), tier);
  // A number too large for unsigned is reported in ec, and anything above 255 would not survive
  // the cast to uint8_t below, so "256" is refused.
  if (ec != std::errc{} || end != tier_text.data() + tier_text.size() || tier > 255) return std::nullopt;
  // Tiers 0 and 1 accept any model name. From 2 on the name needs the "mesh:" prefix or the plan's
  // consent, and an unset callback counts as no.
  if (tier >= 2 && !model.starts_with("mesh:") && !(plan_has_model && plan_has_model(model, plan_list)))
    return std::nullopt;
  return ModelChoice{static_cast<std::uint8_t>(tier), std::move(model)};
}

// The result carries the position in server_names, so it is valid only for that same list. Names
// must match exactly, and the first of two equal ones wins.
std::optional<McpTarget> find_mcp_server(std::span<const std::string> server_names, const ToolCall& call) {
  const std::string_view server = attr(call, "server");
  for (std::size_t i = 0; i < server_names.size(); ++i)
    if (server_names[i] == server) return McpTarget{i, std::string(attr(call, "tool"))};
  return std::nullopt;
}

std::optional<std::string> grep_line_path(std::string_view line) {
  // Blank lines, the "--" between groups of matches and lines starting with "[" name no file.
  if (trim(line).empty() || line == "--" || line.starts_with('[')) return std::nullopt;
  // «^(.+?)[:-]\d+[:-]»: the shortest head followed by a separated line number.
  for (std::size_t i = 1; i < line.size(); ++i) {
    // A separator counts only if digits and a second separator follow. In "src/a-b.rs:12:int x"
    // the "-" has no digits after it, so the head runs to the colon: "src/a-b.rs". Starting at 1
    // keeps the path from being empty.
    if (line[i] != ':' && line[i] != '-') continue;
    std::size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j > i + 1 && j < line.size() && (line[j] == ':' || line[j] == '-')) return std::string(line.substr(0, i));
  }
  // The next form is a path with a count, as in "a.rs:3", which gives "a.rs". The last colon is
  // used, so earlier ones stay in the path.
  if (std::size_t colon = line.rfind(':'); colon != std::string_view::npos) {
    std::string_view count = trim(line.substr(colon + 1));
    if (count.starts_with('+')) count.remove_prefix(1);
    bool number = !count.empty();
    for (char c : count) number = number && c >= '0' && c <= '9';
    if (number) return std::string(line.substr(0, colon));
  }
  // With neither a line number nor a count, the whole line is taken as the path, as in a plain
  // list of files.
  return std::string(line);
}

}  // namespace velk::code::tools
