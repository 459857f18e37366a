/*
 * Works out what a tool call touches, tests that against the project's rules, and writes rules in
 * the form those tests expect. tool_paths turns a call into a RuleTarget with resolved paths or a
 * url, and path_rule_matches returns the rule that covers it; MCP calls are compared as whole
 * strings instead. rule_names converts rules from another notation, and suggested_bash_rule makes
 * one from a command line. The prefixes such as "read:" and "mcp:" link the writing and the
 * matching functions, so a change to one has to be made in both.
 */
#include "code/tools/rules.hpp"

#include "code/tools/glob.hpp"
#include "helpers/unicode.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <array>

namespace velk::code::tools {

namespace {

using helpers::trim;

using util::lower_ascii;

// "." and ".." segments and repeated "/" of an absolute path worked out on the text, so that a
// rule sees the file the path names ("/home/velk/code/p/../../.ssh/id" is "/home/velk/.ssh/id").
std::string normalize_absolute(std::string_view path) {
  // "/a/./b/../c//d" ends as "/a/c/d". A ".." with nothing left to remove is ignored, so "/../x"
  // is "/x".
  std::vector<std::string_view> parts;
  for (std::string_view part : helpers::split_on(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

// An absolute path is worked out here without the resolver. A relative one needs it, and gives
// none when the resolver is unset or returns nothing.
std::optional<std::string> resolve_path(std::string_view folder, std::string_view path, const ResolveInFolder& resolve) {
  if (path.starts_with('/')) return normalize_absolute(path);
  if (!resolve) return std::nullopt;
  auto resolved = resolve(folder, path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A pattern that does not compile matches nothing.
bool glob_matches(const std::string& pattern, std::string_view path) {
  auto re = glob_to_regex(pattern);
  return re && re->matches(path);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex, or the "%" is copied as it stands. Decoding is done once:
    // "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  url = trim(url);
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = lower_ascii(url.substr(0, colon));
  // The colon is not at position 0, so the scheme has at least one character to look at.
  if (scheme[0] < 'a' || scheme[0] > 'z') return std::nullopt;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  const bool special = std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
  std::string_view rest = url.substr(colon + 1);
  // Browsers read any run of "/" and "\" after a special scheme as the start of the host.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 address keeps its brackets, and its colons are not taken for a port.
    host = lower_ascii(rest.substr(0, close + 1));
  } else {
    // The port is cut before decoding. An encoded delimiter such as "%3A" therefore turns up in
    // the decoded host, where the loop below refuses it, as it does a "%" left over from double
    // encoding.
    host = lower_ascii(percent_decode(rest.substr(0, rest.find(':'))));
    for (char c : host)
      if (std::string_view(" #%/:<>?@[\\]^|\t\n\r").find(c) != std::string_view::npos) return std::nullopt;
    // "example.com." and "example.com" name the same host, so one final dot is dropped to let
    // rules compare equal.
    if (host.ends_with('.')) host.pop_back();
  }
  if (host.empty()) return std::nullopt;
  return host;
}

std::vector<std::string> patch_paths(std::string_view project_folder, const std::vector<FilePatch>& patches,
                                     const ResolveInFolder& resolve) {
  std::vector<std::string> out;
  auto add = [&](std::string_view path) {
    if (auto p = resolve_path(project_folder, path, resolve)) out.push_back(std::move(*p));
  };
  for (const auto& p : patches) {
    add(p.path);
    // A move touches two files, so the new path is listed along with the old one.
    if (p.kind == FilePatch::Kind::update && p.move_to) add(*p.move_to);
  }
  return out;
}

// The tool name decides which rule kind applies: listing and search tools over files count as
// reads, and a patch counts as an edit of the paths it names. A path that cannot be resolved is
// left out of the target.
RuleTarget tool_paths(std::string_view project_folder, const ToolCall& call, const ResolveInFolder& resolve) {
  RuleTarget target;
  const std::string& n = call.name;
  auto single = [&](RuleTarget::Kind kind) {
    target.kind = kind;
    if (auto p = resolve_path(project_folder, path_attr(call), resolve)) target.paths.push_back(std::move(*p));
  };
  if (n == "read" || n == "list" || n == "glob" || n == "grep") {
    single(RuleTarget::Kind::read);
  } else if (n == "edit" || n == "write") {
    single(RuleTarget::Kind::edit);
  } else if (n == "patch") {
    target.kind = RuleTarget::Kind::edit;
    if (auto patches = parse_patch(call.body)) target.paths = patch_paths(project_folder, *patches, resolve);
  } else if (n == "fetch") {
    target.kind = RuleTarget::Kind::fetch;
    target.url = std::string(attr(call, "url"));
  } else if (n == "search") {
    target.kind = RuleTarget::Kind::search;
  }
  return target;
}

bool path_pattern_matches(std::string_view pattern, std::string_view project_folder, std::string_view path) {
  pattern = trim(pattern);
  // These match before the folder comes into play, so they also cover paths outside the project.
  if (pattern.empty() || pattern == "*" || pattern == "**") return true;
  const std::string folder(strip_trailing_slashes(project_folder));
  std::string expanded;
  if (pattern.starts_with("//")) expanded = "/" + std::string(pattern.substr(2));
  else if (pattern.starts_with("~/")) expanded = "/home/velk/" + std::string(pattern.substr(2));
  else if (pattern.starts_with("./")) expanded = folder + "/" + std::string(pattern.substr(2));
  else if (pattern.starts_with('/')) expanded = folder + "/" + std::string(pattern.substr(1));
  else expanded = folder + "/**/" + std::string(pattern);
  while (expanded.size() > 1 && expanded.ends_with('/')) expanded.pop_back();
  const std::string_view p = strip_trailing_slashes(path);
  return glob_matches(expanded, p) || glob_matches(expanded + "/**", p);
}

bool fetch_rule_matches(std::string_view domain, std::string_view url) {
  std::string_view d = trim(domain);
  // Returns before the url is read, so "*" also covers a url from which no host can be taken.
  if (d == "*") return true;
  while (d.starts_with("*.")) d.remove_prefix(2);
  const std::string pattern = lower_ascii(d);
  auto host = url_host(url);
  if (!host || pattern.empty()) return false;
  // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com" but
  // not "myexample.com". Since a leading "*." is removed above, "*.example.com" covers
  // "example.com" itself as well.
  return *host == pattern || host->ends_with("." + pattern);
}

// Rules are tried in list order and the first match is returned as written. A break inside the
// switch leaves only the switch, so the search goes on with the next rule.
std::optional<std::string> path_rule_matches(const std::vector<std::string>& rules, std::string_view project_folder,
                                             const RuleTarget& target) {
  for (const std::string& rule : rules) {
    switch (target.kind) {
      case RuleTarget::Kind::read:
      case RuleTarget::Kind::edit: {
        std::string_view prefix = target.kind == RuleTarget::Kind::read ? "read:" : "edit:";
        if (!rule.starts_with(prefix)) break;
        std::string_view pattern = trim(std::string_view(rule).substr(prefix.size()));
        for (const auto& p : target.paths)
          if (path_pattern_matches(pattern, project_folder, p)) return rule;
        break;
      }
      case RuleTarget::Kind::fetch:
        if (rule.starts_with("fetch:") && fetch_rule_matches(std::string_view(rule).substr(6), target.url)) return rule;
        break;
      case RuleTarget::Kind::search:
        // Search has no narrower form; the rule has to be exactly this text.
        if (rule == "search:*") return rule;
        break;
      case RuleTarget::Kind::other:
        break;
    }
  }
  return std::nullopt;
}

// Rules already in the project's own form pass through trimmed. Others are split into a name and
// an argument, and the name picks the prefix; a name without brackets gets the argument "*", so
// "Read" becomes "read:*". Names that need no rule give ignore, and what cannot be expressed gives
// unsupported.
ConvertedRule rule_names(std::string_view written) {
  using Kind = ConvertedRule::Kind;
  const std::string_view rule = trim(written);
  if (rule.empty()) return {Kind::ignore, {}};
  for (std::string_view prefix : {"bash:", "bash=", "read:", "edit:", "fetch:", "search:", "mcp:"})
    if (rule.starts_with(prefix)) return {Kind::rule, std::string(rule)};
  if (rule.starts_with("mcp__")) {
    std::string_view rest = rule.substr(5);
    // Only the first "__" separates server from tool: "mcp__srv__do__it" becomes "mcp:srv.do__it".
    // Without one, the rule covers the whole server, as "mcp__srv" becomes "mcp:srv.*".
    std::size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return {Kind::rule, "mcp:" + std::string(rest) + ".*"};
    return {Kind::rule, "mcp:" + std::string(rest.substr(0, sep)) + "." + std::string(rest.substr(sep + 2))};
  }
  std::string_view name = rule, arg = "*";
  if (std::size_t open = rule.find('('); open != std::string_view::npos) {
    if (!rule.ends_with(')')) return {Kind::unsupported, {}};
    name = trim(rule.substr(0, open));
    arg = trim(rule.substr(open + 1, rule.size() - open - 2));
    if (arg.empty() || arg == "**") arg = "*";
  }
  const std::string a(arg);
  if (name == "Bash") {
    if (arg == "*") return {Kind::rule, "bash:*"};
    // This must come before the plain "*" test, which would leave the colon in the rule. "Bash(npm
    // test:*)" becomes the prefix rule "bash:npm test", and an argument without a final "*"
    // becomes the exact form "bash=".
    if (arg.ends_with(":*")) return {Kind::rule, "bash:" + std::string(trim(arg.substr(0, arg.size() - 2)))};
    if (arg.ends_with('*')) return {Kind::rule, "bash:" + std::string(trim(arg.substr(0, arg.size() - 1)))};
    return {Kind::rule, "bash=" + a};
  }
  if (name == "Read" || name == "Glob" || name == "Grep" || name == "LS") return {Kind::rule, "read:" + a};
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") return {Kind::rule, "edit:" + a};
  if (name == "WebFetch") {
    if (arg == "*") return {Kind::rule, "fetch:*"};
    // "WebFetch(domain:example.com)" becomes "fetch:example.com"; any argument without "domain:"
    // other than "*" is unsupported.
    if (arg.starts_with("domain:")) return {Kind::rule, "fetch:" + std::string(trim(arg.substr(7)))};
    return {Kind::unsupported, {}};
  }
  if (name == "WebSearch") return {Kind::rule, "search:*"};
  for (std::string_view ignored : {"Task", "TodoRead", "TodoWrite", "KillShell", "BashOutput", "ExitPlanMode", "SlashCommand"})
    if (name == ignored) return {Kind::ignore, {}};
  return {Kind::unsupported, {}};
}

// Builds the same "mcp:server.tool" form that rule_names writes, which is what lets
// mcp_rule_allows compare plain strings.
std::string mcp_server_tool(const ToolCall& call) {
  return "mcp:" + std::string(attr(call, "server")) + "." + std::string(attr(call, "tool"));
}

bool mcp_rule_allows(const std::vector<std::string>& rules, const ToolCall& call) {
  const std::string key = mcp_server_tool(call);
  const std::string server_all = "mcp:" + std::string(attr(call, "server")) + ".*";
  // Three spellings count: this tool, this server's ".*" and "mcp:*". A "*" elsewhere in a rule is
  // not treated as a wildcard.
  return std::any_of(rules.begin(), rules.end(),
                     [&](const std::string& r) { return r == key || r == server_all || r == "mcp:*"; });
}

std::string suggested_bash_rule(std::string_view command) {
  const std::string_view c = trim(command);
  // A prefix rule stands for every line that begins alike: only for a plain line the reader
  // understands that holds no risky command.
  if (c.find('\n') != std::string_view::npos || shell_read::command_class(c) ||
      !shell_read::read(c, ".").understood())
    return "bash=" + std::string(c);
  // It stands for no more than the line it was given for: a prefix only for a line of one or two
  // words without options ("make", "npm test"), whose rule then admits other operands but no
  // other option; every other line exactly as written.
  auto words = helpers::split_white_space(c);
  if (words.empty()) return "bash:";
  // "npm run build" has three words and "ls -l" has an option, so both keep the exact form.
  if (words.size() > 2 || std::any_of(words.begin(), words.end(),
                                      [](std::string_view w) { return w.starts_with('-'); }))
    return "bash=" + std::string(c);
  if (words.size() == 1) return "bash:" + std::string(words[0]);
  // The words are joined by one blank, whatever white space stood between them in the command.
  return "bash:" + std::string(words[0]) + " " + std::string(words[1]);
}

}  // namespace velk::code::tools
