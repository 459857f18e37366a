#pragma once
// Permission rules of code sessions: "bash:…", "bash=…", "read:…", "edit:…", "fetch:…",
// "search:*" and "mcp:…"; what a tool call is matched as; the conversion of project rules
// written as "Bash(npm test:*)", "Read(src/**)", "mcp__server__tool"; and the rule offered when
// the user is asked about a shell command.
#include "code/tools/patch.hpp"
#include "code/tools/tool_call.hpp"
#include "shell_read/verdicts.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::tools {

using shell_read::bash_rule_matches;
// The sandbox path resolver: the absolute path inside the project folder, or its refusal.
using ResolveInFolder =
    std::function<std::expected<std::string, std::string>(std::string_view folder, std::string_view path)>;

struct RuleTarget {
  enum class Kind { read, edit, fetch, search, other };
  Kind kind = Kind::other;
  std::vector<std::string> paths;  // read and edit: the resolved paths (none when unresolvable)
  std::string url;                 // fetch: the url attribute as written
};

// What a call is matched as: read, list, glob and grep read their path; edit and write edit
// theirs; patch edits every path it names; fetch has its url; search is search; the rest other.
RuleTarget tool_paths(std::string_view project_folder, const ToolCall& call, const ResolveInFolder& resolve);

// The paths of a parsed patch (an update's move target too): absolute ones kept, others
// resolved inside the folder, unresolvable ones left out.
std::vector<std::string> patch_paths(std::string_view project_folder, const std::vector<FilePatch>& patches,
                                     const ResolveInFolder& resolve);

// The first rule of the list that matches the target.
std::optional<std::string> path_rule_matches(const std::vector<std::string>& rules, std::string_view project_folder,
                                             const RuleTarget& target);

// A rule's path pattern against an absolute path: "//abs", "~/home", "./below", "/below", or a
// pattern found anywhere below the project; a directory covers everything below it.
bool path_pattern_matches(std::string_view pattern, std::string_view project_folder, std::string_view path);

// A rule's domain ("example.com", "*.example.com", "*") against a URL's host.
bool fetch_rule_matches(std::string_view domain, std::string_view url);

// The host of a URL as a browser reads it (lower-cased, percent-decoded, one trailing dot
// dropped), or none when there is no readable host.
std::optional<std::string> url_host(std::string_view url);

struct ConvertedRule {
  enum class Kind { rule, ignore, unsupported };
  Kind kind = Kind::ignore;
  std::string rule;  // kind rule only
  bool operator==(const ConvertedRule&) const = default;
};
// A rule as written in a project settings file, in this rule language.
ConvertedRule rule_names(std::string_view rule);

// "mcp:<server>.<tool>" of an mcp call.
std::string mcp_server_tool(const ToolCall& call);
// Some rule names the call's tool, its server ("mcp:<server>.*") or every MCP tool ("mcp:*").
bool mcp_rule_allows(const std::vector<std::string>& rules, const ToolCall& call);

// The rule offered with a permission request for a shell command: the exact command when it
// spans lines or runs something risky, else its first one or two words as a prefix.
std::string suggested_bash_rule(std::string_view command);

}  // namespace velk::code::tools
