/*
 * Filters the output of the listing tools line by line against the project's read rules.
 * drop_read_denied_lines splits the output and picks one of three line filters; these differ only
 * in how they read a path from a line and share one loop, which asks the caller's matcher about
 * the full path. The views they pass around point into the output text, and the context holds
 * references to the caller's arguments, so none of them may be kept after the call.
 */
#include "code/tools/read_rules.hpp"

#include <fmt/format.h>

#include "helpers/unicode.hpp"

namespace velk::code::tools {

// "/p//" with "././a/b//" gives "/p/a/b". A path text that strips down to nothing leaves the
// folder with a "/", as "./" in "/p" gives "/p/".
std::string full_rule_path(std::string_view tool_folder, std::string_view path_text) {
  while (path_text.starts_with("./")) path_text.remove_prefix(2);
  while (path_text.ends_with('/')) path_text.remove_suffix(1);
  while (tool_folder.ends_with('/')) tool_folder.remove_suffix(1);
  std::string full(tool_folder);
  full += '/';
  full.append(path_text);
  return full;
}

namespace {
bool denied(const ReadRuleContext& ctx, std::string_view path_text) {
  return ctx.matches(ctx.rules, ctx.project_folder, full_rule_path(ctx.tool_folder, path_text));
}

// A line for which path_of finds no path is kept without asking the matcher. The count is raised
// and never reset here, so the caller sets it to 0 first.
template <class PathOf>
std::vector<std::string_view> filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                     std::size_t& hidden, PathOf path_of) {
  std::vector<std::string_view> kept;
  for (auto line : lines) {
    std::optional<std::string> path = path_of(line);
    if (path && denied(ctx, *path)) {
      ++hidden;
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}
}  // namespace

std::vector<std::string_view> list_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               std::size_t& hidden) {
  return filter(lines, ctx, hidden, [](std::string_view line) -> std::optional<std::string> {
    while (line.ends_with(" (skipped)")) line.remove_suffix(10);
    // Only this copy loses the mark; a kept line still shows it. The "/" after a folder name is
    // taken off later by full_rule_path.
    return std::string(line);
  });
}

std::vector<std::string_view> glob_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               std::size_t& hidden) {
  return filter(lines, ctx, hidden, [](std::string_view line) -> std::optional<std::string> {
    // A line that begins with "[" is read as a note, which names no path.
    if (line.starts_with('[')) return std::nullopt;
    return std::string(line);
  });
}

std::vector<std::string_view> grep_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               const GrepLinePath& grep_line_path, std::size_t& hidden) {
  return filter(lines, ctx, hidden, [&](std::string_view line) { return grep_line_path(line); });
}

std::string drop_read_denied_lines(ListingTool tool, const std::vector<std::string>& rules,
                                   std::string_view project_folder, std::string_view output,
                                   std::string_view tool_folder, const ReadRuleMatches& matches,
                                   const GrepLinePath& grep_line_path) {
  // Without a read rule the output goes back byte for byte. Past this point it is rebuilt from
  // split lines, so "a\r\nb\n" comes back as "a\nb" even when nothing is hidden.
  bool any = false;
  for (const auto& r : rules) any = any || r.starts_with("read:");
  if (!any) return std::string(output);
  auto lines = helpers::split_lines(output);
  ReadRuleContext ctx{tool_folder, rules, project_folder, matches};
  std::size_t hidden = 0;
  std::vector<std::string_view> kept;
  switch (tool) {
    case ListingTool::list: kept = list_line_filter(lines, ctx, hidden); break;
    case ListingTool::glob: kept = glob_line_filter(lines, ctx, hidden); break;
    case ListingTool::grep: kept = grep_line_filter(lines, ctx, grep_line_path, hidden); break;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(kept[i]);
  }
  if (hidden == 0) return joined;
  // When every line is hidden, the joined part is empty and the result starts with the line break.
  return fmt::format("{}\n[{} hidden by the project's read rules]", joined, hidden);
}

}  // namespace velk::code::tools
