#pragma once
// Hides the output lines of the list, glob and grep tools that name a path the project's "read:"
// rules deny, and counts them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::tools {

// The rule matcher of the code tools: does a "read:" rule of `rules` match `full_path`?
using ReadRuleMatches = std::function<bool(const std::vector<std::string>& rules, std::string_view project_folder,
                                           std::string_view full_path)>;
// The grep line reader: the path a grep output line names, or none.
using GrepLinePath = std::function<std::optional<std::string>(std::string_view line)>;

struct ReadRuleContext {
  std::string_view tool_folder;
  const std::vector<std::string>& rules;
  std::string_view project_folder;
  const ReadRuleMatches& matches;
};

// Each step keeps the lines of `lines` that no read rule denies, exactly as they stood, and
// raises `hidden` for every line it drops.
std::vector<std::string_view> list_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               std::size_t& hidden);
std::vector<std::string_view> glob_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               std::size_t& hidden);
std::vector<std::string_view> grep_line_filter(const std::vector<std::string_view>& lines, const ReadRuleContext& ctx,
                                               const GrepLinePath& grep_line_path, std::size_t& hidden);

// Tool folder (trailing '/' removed) + '/' + path text (leading "./" and trailing '/' removed).
std::string full_rule_path(std::string_view tool_folder, std::string_view path_text);

enum class ListingTool { list, glob, grep };
// The whole filter as the code agent runs it: unchanged output when no rule begins with "read:";
// otherwise the kept lines joined with "\n", followed by "\n[N hidden by the project's read rules]"
// when lines were hidden.
std::string drop_read_denied_lines(ListingTool tool, const std::vector<std::string>& rules,
                                   std::string_view project_folder, std::string_view output,
                                   std::string_view tool_folder, const ReadRuleMatches& matches,
                                   const GrepLinePath& grep_line_path);

}  // namespace velk::code::tools
