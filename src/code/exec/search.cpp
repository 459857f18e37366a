/*
 * Answers the list, glob and grep tools with text made from what the sandbox reports. list and
 * grep build a shell script and read its output, while glob matches the project's file list
 * against a pattern and asks the sandbox for modification times. Results pass through
 * drop_read_denied before they are returned, so paths under a read rule do not show up in a
 * listing. That step needs whole paths and the folder they are relative to, which is why list and
 * glob shorten their lines after it.
 */
#include "code/exec/search.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/window_files.hpp"
#include "code/tools/lines.hpp"
#include "code/tools/glob.hpp"
#include "code/tools/read_rules.hpp"
#include "code/tools/rules.hpp"
#include "code/tools/text_helpers.hpp"

namespace velk::code::exec {
namespace {

using tools::attr;
using tools::attr_num;
using tools::attr_true;
using tools::ListingTool;

// The type goes unquoted into rg's command line, hence letters, digits, '-' and '_' only. For
// anything else, such as "c++", rg_command leaves the filter out.
bool plain_type(std::string_view type) {
  if (type.empty()) return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// "-C{n}", "-B{n}", "-A{n}" for the context attributes that hold a number other than 0.
std::string context_words(const ToolCall& call) {
  std::string words;
  // context="2" with after="5" gives " -C2 -A5"; a 0 or a value that is no number adds nothing.
  for (auto [name, flag] : {std::pair{"context", "-C"}, std::pair{"before", "-B"}, std::pair{"after", "-A"}}) {
    auto n = attr_num(call, name);
    if (n && *n != 0) words += fmt::format(" {}{}", flag, *n);
  }
  return words;
}

bool ignore_case(const ToolCall& call) { return attr_true(call, "ignore_case") || attr_true(call, "i"); }

std::optional<std::int64_t> signed_number(std::string_view text) {
  // from_chars does not accept a leading '+', so it is taken off first. The whole text must be a
  // number: "+5" gives 5, "12a" and an empty text give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> count_after_colon(std::string_view line) {
  // The last colon counts, as a path may contain colons itself: "a:b.txt:12" gives 12. A line
  // without a number after it gives none.
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view n = helpers::trim(line.substr(colon + 1));
  if (n.starts_with('+')) n.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (n.empty() || ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return v;
}

// Newest first; equal times by path bytes (a prefix first).
bool newest_first(const std::map<std::string, std::int64_t>& times, const std::string& a, const std::string& b) {
  auto time = [&](const std::string& p) {
    auto it = times.find(p);
    // A path without a known time counts as 0 and so comes after the files that have one.
    return it == times.end() ? std::int64_t{0} : it->second;
  };
  std::int64_t ta = time(a), tb = time(b);
  if (ta != tb) return ta > tb;
  return a < b;
}

}  // namespace

// The tool is a ListingTool passed as an int, and folder is the one the output's paths are
// relative to: the listed folder for list, the project for glob, the folder the script reports for
// grep.
std::string drop_read_denied(TurnContext& ctx, int tool, std::string_view output, std::string_view folder) {
  tools::ReadRuleMatches matches = [](const std::vector<std::string>& rules, std::string_view project,
                                                     std::string_view path) {
    // Each path is tested as the target of a read, so a listing hides what the read rules match.
    tools::RuleTarget target;
    target.kind = tools::RuleTarget::Kind::read;
    target.paths.emplace_back(path);
    return tools::path_rule_matches(rules, project, target).has_value();
  };
  tools::GrepLinePath line_path = [](std::string_view line) { return tools::grep_line_path(line); };
  return tools::drop_read_denied_lines(static_cast<ListingTool>(tool), ctx.rules, ctx.project, output,
                                                      folder, matches, line_path);
}

GrepMode grep_output_mode(const ToolCall& call) {
  // The checks go from strongest to weakest: files_only, output_mode, output, then the context
  // attributes.
  if (attr_true(call, "files_only")) return GrepMode::files;
  std::string mode = helpers::to_lower(helpers::trim(attr(call, "output_mode")));
  if (!mode.empty()) {
    if (mode == "lines" || mode == "content") return GrepMode::content;
    if (mode == "count") return GrepMode::count;
    // An unknown output_mode settles on files at once; an unknown output, in contrast, falls
    // through to the context attributes.
    return GrepMode::files;
  }
  std::string_view output = helpers::trim(attr(call, "output"));
  if (output == "lines" || output == "content") return GrepMode::content;
  if (output == "count") return GrepMode::count;
  for (const char* name : {"context", "before", "after"}) {
    // Having a number is enough: context="0" still selects the content mode, although
    // context_words then adds no flag.
    if (attr_num(call, name)) return GrepMode::content;
  }
  return GrepMode::files;
}

// The pattern is quoted here but the target is not, so the caller must pass it ready for the
// shell, as grep_tool does with "$t" in quotes.
std::string rg_command(const ToolCall& call, std::string_view pattern, std::string_view target) {
  std::string cmd = "rg --no-heading --color never";
  switch (grep_output_mode(call)) {
    case GrepMode::content: cmd += " -n" + context_words(call); break;
    // The newest files come first, so a cut list keeps the recently changed ones.
    case GrepMode::files: cmd += " -l --sortr modified"; break;
    case GrepMode::count: cmd += " -c"; break;
  }
  // For a single file rg leaves the name out unless told otherwise, and the read rules need the
  // path in the line.
  if (target != ".") cmd += " -H";
  if (ignore_case(call)) cmd += " -i";
  if (attr_true(call, "multiline")) cmd += " -U --multiline-dotall";
  std::string glob = trimmed(attr(call, "glob"));
  if (!glob.empty()) cmd += " -g " + q(glob);
  std::string type = trimmed(attr(call, "type"));
  if (plain_type(type)) cmd += " -t " + type;
  // -e keeps a pattern that begins with '-' from being taken for an option, and "--" does the same
  // for a file name.
  cmd += " -e " + q(pattern) + " " + (target == "." ? std::string(".") : "-- " + std::string(target));
  return cmd;
}

std::string grep_command(const ToolCall& call, std::string_view pattern, std::string_view target) {
  GrepMode mode = grep_output_mode(call);
  std::string cmd = "grep -rIE";
  switch (mode) {
    case GrepMode::content: cmd += " -n" + context_words(call); break;
    case GrepMode::files: cmd += " -l"; break;
    case GrepMode::count: cmd += " -c"; break;
  }
  if (target != ".") cmd += " -H";
  if (ignore_case(call)) cmd += " -i";
  std::string_view glob = helpers::trim(attr(call, "glob"));
  while (glob.starts_with("**/")) glob.remove_prefix(3);
  if (!glob.empty()) cmd += " --include=" + q(glob);
  // grep does not read ignore files the way rg does, so the usual folders of dependencies and
  // build results are named one by one.
  for (const char* dir : {".git", "node_modules", ".venv", "venv", "target", "dist", "build", "__pycache__", ".next"}) {
    cmd += std::string(" --exclude-dir=") + dir;
  }
  cmd += " -e " + q(pattern) + " " + (target == "." ? std::string(".") : "-- " + std::string(target));
  // grep -c also prints files without a match, as "a.txt:0", and these are filtered out. The exit
  // code is then that of the filter, so a bad pattern is recognised in grep_tool by its error
  // output.
  if (mode == GrepMode::count) cmd += " | grep -v ':0$'";
  return cmd;
}

namespace {
// Each path line cut to its listing form once the read rules had the whole paths: a deep tree's or
// a generated name's line cannot fill the model's context.
std::string cut_listing(std::string_view text) {
  std::string out;
  for (std::string_view line : helpers::split_lines(text)) {
    if (!out.empty()) out += '\n';
    out += tools::listing_line(line);
  }
  return out;
}
}  // namespace

ToolOutput list_tool(TurnContext& ctx, const ToolCall& call) {
  // Depth 2 unless given, held within 1 to 6: 0 becomes 1 and 50 becomes 6.
  std::uint64_t depth = std::clamp<std::uint64_t>(attr_num(call, "depth").value_or(2), 1, 6);
  auto dir = resolve_in_folder(ctx.project, tools::path_attr(call));
  if (!dir) return {dir.error(), false};
  // Without the exit, a failed cd would let find list whatever folder the shell started in.
  std::string script = "cd " + q(*dir) + " || exit 1\n";
  // The named folders are tested first and pruned, so they appear as one "node_modules/ (skipped)"
  // line and are not entered. Other folders end in '/'. At most 800 lines remain after sorting.
  script += fmt::format(
      "find . -mindepth 1 -maxdepth {} \\( -name .git -o -name node_modules -o -name .venv -o -name venv -o -name "
      "__pycache__ -o -name target -o -name .next -o -name dist \\) -prune -printf '%P/ (skipped)\\n' -o -type d "
      "-printf '%P/\\n' -o -printf '%P\\n' | sort | head -800",
      depth);
  auto out = sandbox_sh(*ctx.sandbox, script, 30);
  if (!out) return {out.error(), false};
  std::string text = helpers::trim(*out).empty() ? std::string("(empty directory)") : *out;
  return {cut_listing(drop_read_denied(ctx, static_cast<int>(ListingTool::list), text, *dir)), true};
}

ToolOutput glob_tool(TurnContext& ctx, const ToolCall& call) {
  std::string pattern(attr(call, "pattern"));
  if (pattern.empty()) pattern = trimmed(call.body);
  auto first = tools::glob_to_regex(pattern);
  if (!first) return {"Invalid pattern: " + pattern, false};
  std::optional<tools::GlobRegex> second;
  if (pattern.find('/') == std::string::npos) second = tools::glob_to_regex("**/" + pattern);
  auto listed = list_project_files(*ctx.sandbox, ctx.project);
  if (!listed) return {listed.error(), false};
  std::vector<std::string> kept;
  // With neither an attribute nor a body the pattern is empty, and the answer is that no files
  // match.
  if (!pattern.empty()) {
    for (const Json& f : *listed) {
      const std::string& path = f.get_ref<const std::string&>();
      if (first->matches(path) || (second && second->matches(path))) kept.push_back(path);
    }
  }
  std::string text;
  if (kept.empty()) {
    text = "No files match.";
  } else {
    // Every kept path becomes an argument of a single stat, so the number of paths is bounded to
    // keep the command line in check.
    if (kept.size() <= 4000) {
      std::map<std::string, std::int64_t> times;
      std::string script = "cd " + q(ctx.project) + " || exit 1\nstat -c '%Y %n' --";
      for (const std::string& p : kept) script += " " + q(p);
      // A file that has vanished since the listing makes stat complain; the error is dropped and
      // the times of the others still count.
      script += " 2>/dev/null; true";
      if (auto out = sandbox_sh(*ctx.sandbox, script, 30)) {
        for (std::string_view line : helpers::split_lines(*out)) {
          // Split at the first blank only, so "1700000000 my file.txt" keeps the blank in its
          // path.
          auto space = line.find(' ');
          if (space == std::string_view::npos) continue;
          if (auto t = signed_number(line.substr(0, space))) times[std::string(line.substr(space + 1))] = *t;
        }
      }
      if (kept.size() >= 2) {
        // If the stat script failed, all times are 0 and the order is by path.
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const std::string& a, const std::string& b) { return newest_first(times, a, b); });
      }
    }
    std::size_t shown = std::min<std::size_t>(kept.size(), 400);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) text += '\n';
      text += kept[i];
    }
    if (kept.size() > 400) {
      text += fmt::format("\n[400 of {} files shown, newest first \u2013 narrow the pattern to see the rest]", kept.size());
    }
  }
  return {cut_listing(drop_read_denied(ctx, static_cast<int>(ListingTool::glob), text, ctx.project)), true};
}

ToolOutput grep_tool(TurnContext& ctx, const ToolCall& call) {
  std::string pattern(attr(call, "pattern"));
  if (pattern.empty()) pattern = trimmed(call.body);
  if (pattern.empty()) return {"grep needs a pattern", false};
  std::string written = tools::path_attr(call);
  // Without a path the whole project is searched.
  auto dir = resolve_in_folder(ctx.project, written.empty() ? std::string(".") : written);
  if (!dir) return {dir.error(), false};
  std::uint64_t offset = std::min<std::uint64_t>(attr_num(call, "offset").value_or(0), 1'000'000);
  GrepMode mode = grep_output_mode(call);
  std::uint64_t limit = attr_num(call, "head_limit").value_or(0);
  // 0 counts as not given: 250 lines for content, 200 for the other modes, and never more than
  // 2000.
  if (limit == 0) limit = mode == GrepMode::content ? 250 : 200;
  limit = std::min<std::uint64_t>(limit, 2000);
  // Asks for one line more than is shown, to learn whether there are more: offset 200 and limit
  // 200 give "tail -n +201 | head -n 201".
  std::string paging = fmt::format("| tail -n +{} | head -n {}", offset + 1, limit + 1);

  // A single file is searched from its folder, its name shown like a folder search shows it. The
  // search's own exit code and error output are kept apart from its lines, so a failure (a bad
  // pattern, a missing folder, no sandbox) is reported as such rather than as "No matches.".
  std::string d = q(*dir);
  // $e collects the error output and $e.rc the exit code, since a pipeline's own status is that of
  // its last command, here head.
  std::string script = "e=$(mktemp) || exit 1\n";
  script += "if [ -f " + d + " ]; then cd \"$(dirname " + d + ")\" || exit 1; t=$(basename " + d +
            "); else cd " + d + " || exit 1; t=.; fi\n";
  // Whether the path is a file is known only to the shell, so both forms of the command are
  // written out and the script picks one at run time.
  std::string rg_any = "if [ \"$t\" = . ]; then " + rg_command(call, pattern) + "; else " +
                       rg_command(call, pattern, "\"$t\"") + "; fi";
  std::string grep_any = "if [ \"$t\" = . ]; then " + grep_command(call, pattern) + "; else " +
                         grep_command(call, pattern, "\"$t\"") + "; fi";
  script += "if command -v rg >/dev/null 2>&1; then { " + rg_any + "; echo $? > \"$e.rc\"; } 2>\"$e\" " + paging +
            "; else { " + grep_any + "; echo $? > \"$e.rc\"; } 2>\"$e\" " + paging + "; fi\n";
  // The trailer holds the exit code, then the folder searched, then up to 2000 bytes of errors;
  // the parsing below relies on this order.
  script += "printf '@@RC %s\\n%s\\n' \"$(cat \"$e.rc\" 2>/dev/null)\" \"$PWD\"\nhead -c 2000 \"$e\"; rm -f \"$e\" \"$e.rc\"";
  ShellOutput out = ctx.sandbox->run(script, 60);
  // The search's own code travels in the trailer, so a non-zero code here means that the script
  // itself failed, for example at cd or mktemp.
  if (out.code != 0) return {script_error_text(out), false};
  std::string_view all = out.out;
  // Searched from the end, because a line found in a file may contain the marker too.
  auto marker = all.rfind("@@RC ");
  std::string_view lines_part = marker == std::string_view::npos ? all : all.substr(0, marker);
  // 5 is the length of "@@RC ". Without a marker the tail is empty, the code counts as 0 and all
  // the output is taken as lines.
  std::string_view tail = marker == std::string_view::npos ? std::string_view() : all.substr(marker + 5);
  auto nl = tail.find('\n');
  int rc = static_cast<int>(signed_number(helpers::trim(tail.substr(0, nl))).value_or(0));
  std::string_view after = nl == std::string_view::npos ? std::string_view() : tail.substr(nl + 1);
  auto nl2 = after.find('\n');
  // For a single file this is its parent folder, not the path asked for; the names in the lines
  // are relative to it.
  std::string folder(after.substr(0, nl2));
  std::string errors = nl2 == std::string_view::npos ? std::string() : trimmed(after.substr(nl2 + 1));
  if (folder.empty()) folder = *dir;

  std::vector<std::string_view> lines = helpers::split_lines(lines_part);
  bool more = lines.size() > limit;
  // With a limit of 200, a 201st line sets more and is then dropped.
  if (more) lines.resize(limit);
  bool any = std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return !helpers::trim(l).empty(); });
  // rg and grep: 0 found, 1 nothing found, 2 trouble; a signal means the paging stopped reading.
  bool failed = (rc >= 2 && rc < 128) || (!any && !errors.empty());
  // Trouble is fatal only when nothing was found. Matches that came along with errors, say from an
  // unreadable folder, are kept and the errors are added below them.
  if (!any && failed) return {errors.empty() ? fmt::format("grep failed (exit code {})", rc) : errors, false};
  std::string text;
  if (!any) {
    text = offset > 0 ? "No more matches." : "No matches.";
  } else {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text.append(lines[i]);
    }
    if (mode == GrepMode::count) {
      std::uint64_t total = 0;
      // Adds up the lines of this page; one without a readable count adds 0.
      for (std::string_view l : lines) total += count_after_colon(l).value_or(0);
      text += fmt::format("\n[{} matches in {} files]", total, lines.size());
    }
    // The next page starts after the lines shown: offset 200 with limit 200 continues at 400.
    if (more) text += fmt::format("\n[more results \u2013 continue with offset=\"{}\"]", offset + limit);
    if (!errors.empty()) text += "\n[" + errors + "]";
  }
  return {drop_read_denied(ctx, static_cast<int>(ListingTool::grep), text, folder), true};
}

}  // namespace velk::code::exec
