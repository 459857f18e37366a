#include "code/tools/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::code::tools {
namespace {

// The "~/" cases expect /home/velk as the home directory, so this value and those expected paths
// have to change together.
const std::string kFolder = "/home/velk/code/proj";

// Stands in for the sandbox path resolver: joins relative paths to the folder and refuses "..".
const ResolveInFolder kResolve = [](std::string_view folder, std::string_view path) -> std::expected<std::string, std::string> {
  // The test is for the two characters anywhere, so a name such as "a..b" would be refused as
  // well.
  if (path.find("..") != std::string_view::npos) return std::unexpected(std::string("outside"));
  // A call without a path, such as <list/>, is expected to stand for the project folder itself.
  if (path.empty() || path == ".") return std::string(folder);
  // An absolute path would be joined too: "/tmp/z" would give the folder followed by "//tmp/z".
  // The patch test expects plain "/tmp/z", which therefore cannot have come from here.
  return std::string(folder) + "/" + std::string(path);
};

// at(0) throws when the reply holds no call, so a mistyped tag fails its test instead of reading
// past the end.
ToolCall parsed(const std::string& reply) { return parse_tool_calls(reply).calls.at(0); }

TEST(PermissionRules, PathPatterns) {
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  std::vector<Case> cases = {
      {"", kFolder + "/x/y", true},
      {"**", "/etc/passwd", true},
      {"src", kFolder + "/src/a.rs", true},
      {"src", kFolder + "/deep/src/a.rs", true},
      {"src", kFolder + "/srcx/a.rs", false},
      {"./src/*.rs", kFolder + "/src/a.rs", true},
      {"./src/*.rs", kFolder + "/src/x/a.rs", false},
      {"./src/**", kFolder + "/src/x/a.rs", true},
      {"./src/**", kFolder + "/src/a.rs", true},
      {"/src/", kFolder + "/src/a.rs", true},
      {"//etc/hosts", "/etc/hosts", true},
      {"//etc/hosts", kFolder + "/etc/hosts", false},
      {"~/notes/**", "/home/velk/notes/a/b.md", true},
      {"~/notes/**", "/home/velk/other/b.md", false},
      {"*.env", kFolder + "/a/.secret.env", true},
      {"{a,b", kFolder + "/a", false},
  };
  // The folder is passed with a trailing slash here and without one in the Targets test; both
  // spellings have to work.
  for (const auto& c : cases)
    EXPECT_EQ(path_pattern_matches(c.pattern, kFolder + "/", c.path), c.matches) << c.pattern << " ~ " << c.path;
}

TEST(PermissionRules, Targets) {
  RuleTarget read = tool_paths(kFolder, parsed("<read path='src/a.rs'/>"), kResolve);
  EXPECT_EQ(read.kind, RuleTarget::Kind::read);
  EXPECT_EQ(read.paths, (std::vector<std::string>{kFolder + "/src/a.rs"}));
  // "edit:src" is passed over although the file lies in src, because the target is a read. The
  // result is the text of the matching rule, here one whose empty pattern covers any path.
  EXPECT_EQ(path_rule_matches({"edit:src", "read:"}, kFolder, read), "read:");
  EXPECT_EQ(path_rule_matches({"edit:src"}, kFolder, read), std::nullopt);

  RuleTarget outside = tool_paths(kFolder, parsed("<read path='../x'/>"), kResolve);
  EXPECT_TRUE(outside.paths.empty());
  // A refused path leaves the target with no paths, and then even the catch-all "read:" does not
  // match.
  EXPECT_EQ(path_rule_matches({"read:"}, kFolder, outside), std::nullopt);

  // An absolute path is matched as the file it names.
  RuleTarget sneaky = tool_paths(kFolder, parsed("<read path='/home/velk/code/proj/../../.ssh//id_rsa'/>"), kResolve);
  // "proj/../.." climbs from /home/velk/code/proj to /home/velk and the double slash is folded, so
  // the rules see the real location and not the project prefix the path was written with.
  EXPECT_EQ(sneaky.paths, (std::vector<std::string>{"/home/velk/.ssh/id_rsa"}));
  EXPECT_EQ(path_rule_matches({"read:~/.ssh/**"}, kFolder, sneaky), "read:~/.ssh/**");

  RuleTarget list = tool_paths(kFolder, parsed("<list/>"), kResolve);
  EXPECT_EQ(list.paths, (std::vector<std::string>{kFolder}));

  RuleTarget patch = tool_paths(
      kFolder, parsed("<patch>*** Begin Patch\n*** Update File: a.rs\n*** Move to: b.rs\n@@\n-x\n+y\n*** Delete File: /tmp/z\n"
                      "*** Add File: ../up\n+q\n*** End Patch</patch>"),
      kResolve);
  EXPECT_EQ(patch.kind, RuleTarget::Kind::edit);
  // Order follows the patch, with the move target right after its source. "../up" is missing
  // because the resolver refuses it; "/tmp/z" is kept as written.
  EXPECT_EQ(patch.paths, (std::vector<std::string>{kFolder + "/a.rs", kFolder + "/b.rs", "/tmp/z"}));
  // One of the three paths lies under /tmp, and that is enough for the rule to match.
  EXPECT_EQ(path_rule_matches({"edit://tmp/**"}, kFolder, patch), "edit://tmp/**");
  RuleTarget bad_patch = tool_paths(kFolder, parsed("<patch>just words</patch>"), kResolve);
  // Text that does not parse as a patch still counts as an edit, but it names no path and so no
  // rule can match it.
  EXPECT_EQ(bad_patch.kind, RuleTarget::Kind::edit);
  EXPECT_TRUE(bad_patch.paths.empty());
  EXPECT_EQ(path_rule_matches({"edit:", "read:"}, kFolder, bad_patch), std::nullopt);

  RuleTarget fetch = tool_paths(kFolder, parsed("<fetch url='https://Docs.Example.com/a'/>"), kResolve);
  EXPECT_EQ(path_rule_matches({"fetch:example.com"}, kFolder, fetch), "fetch:example.com");
  RuleTarget search = tool_paths(kFolder, parsed("<search query='q'/>"), kResolve);
  EXPECT_EQ(path_rule_matches({"search:*"}, kFolder, search), "search:*");
  RuleTarget bash = tool_paths(kFolder, parsed("<bash>ls</bash>"), kResolve);
  EXPECT_EQ(bash.kind, RuleTarget::Kind::other);
  // Shell commands are outside path_rule_matches, even for "bash:*"; bash_rule_matches decides
  // those.
  EXPECT_EQ(path_rule_matches({"bash:*", "read:", "mcp:*"}, kFolder, bash), std::nullopt);
}

TEST(PermissionRules, FetchDomains) {
  struct Case {
    std::string domain, url;
    bool matches;
  };
  std::vector<Case> cases = {
      {"example.com", "https://example.com/x", true},
      {"example.com", "https://API.Example.COM:8443/x", true},
      {"*.example.com", "http://example.com", true},
      {"*.example.com", "http://a.b.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"example.com", "https://example.com.evil.net/", false},
      {"example.com", "https://user@example.com/", true},
      {"example.com", "https://example.com@evil.net/", false},
      {"example.com", "https://evil.net\\@example.com/", false},
      {"evil.net", "https://evil.net\\@example.com/", true},
      {"example.com", "https://%65xample.com/", true},
      {"example.com", "https://example.com./", true},
      {"example.com", "not a url", false},
      {"example.com", "mailto:x@example.com", false},
      {"*", "not a url", true},
      {"", "https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_rule_matches(c.domain, c.url), c.matches) << c.domain << " ~ " << c.url;
}

TEST(PermissionRules, BashRules) {
  struct Case {
    std::string rule, command;
    bool matches;
  };
  // A "bash:" rule is a prefix that must end at a word boundary, so "git" covers "git status" but
  // not "gitk"; trailing stars and outer spaces do not count. "bash=" needs the whole command. The
  // catch-all has to be written exactly "bash:*", since neither "bash:" nor "bash: * " matches.
  std::vector<Case> cases = {
      {"bash:git", "git", true},          {"bash:git", "git status", true}, {"bash:git", "  git log  ", true},
      {"bash:git", "gitk", false},        {"bash:git*", "git push", true},  {"bash: git ** ", "git x", true},
      {"bash:*", "anything at all", true}, {"bash:", "x", false},           {"bash: * ", "x", false},
      {"bash", "bash", false},            {"bash=ls -la", "ls -la", true},  {"bash=ls -la", "ls -la /", false},
      {"bash:npm run test", "npm run test -- --watch", true}, {"read:x", "read:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_rule_matches(c.rule, c.command), c.matches) << c.rule << " ~ " << c.command;
}

TEST(PermissionRules, ConvertProjectRules) {
  using K = ConvertedRule::Kind;
  struct Case {
    std::string written;
    ConvertedRule converted;
  };
  // A trailing ":*" or "*" turns a shell rule into a prefix, and without it the rule becomes an
  // exact "bash=". Names are case-sensitive, so "bash(ls)" is unsupported. Tools with no
  // counterpart here, such as Task, are ignored rather than reported as unsupported.
  std::vector<Case> cases = {
      {"  ", {K::ignore, ""}},
      {"bash:git*", {K::rule, "bash:git*"}},
      {" read:src ", {K::rule, "read:src"}},
      {"mcp__github__create_issue", {K::rule, "mcp:github.create_issue"}},
      {"mcp__github", {K::rule, "mcp:github.*"}},
      {"Bash", {K::rule, "bash:*"}},
      {"Bash()", {K::rule, "bash:*"}},
      {"Bash(npm run test:*)", {K::rule, "bash:npm run test"}},
      {"Bash(git log*)", {K::rule, "bash:git log"}},
      {"Bash(ls -la)", {K::rule, "bash=ls -la"}},
      {"Bash(npm install", {K::unsupported, ""}},
      {"Read(src/**)", {K::rule, "read:src/**"}},
      {"Grep", {K::rule, "read:*"}},
      {"Write(**)", {K::rule, "edit:*"}},
      {"NotebookEdit(./nb/*.ipynb)", {K::rule, "edit:./nb/*.ipynb"}},
      {"WebFetch", {K::rule, "fetch:*"}},
      {"WebFetch(domain: docs.rs )", {K::rule, "fetch:docs.rs"}},
      {"WebFetch(https://x)", {K::unsupported, ""}},
      {"WebSearch", {K::rule, "search:*"}},
      {"Task", {K::ignore, ""}},
      {"TodoWrite(*)", {K::ignore, ""}},
      {"bash(ls)", {K::unsupported, ""}},
      {"Unknown", {K::unsupported, ""}},
  };
  // The comparison covers kind and rule together, so a rule text left behind in an ignored or
  // unsupported result would fail too.
  for (const auto& c : cases) EXPECT_EQ(rule_names(c.written), c.converted) << c.written;
  // A converted rule does what the written one meant.
  EXPECT_TRUE(bash_rule_matches(rule_names("Bash(npm run test:*)").rule, "npm run test -- --watch"));
}

TEST(PermissionRules, McpRules) {
  ToolCall c = parsed("<mcp server='github' tool='create_issue'>{}</mcp>");
  EXPECT_EQ(mcp_server_tool(c), "mcp:github.create_issue");
  EXPECT_TRUE(mcp_rule_allows({"mcp:github.create_issue"}, c));
  EXPECT_TRUE(mcp_rule_allows({"mcp:github.*"}, c));
  EXPECT_TRUE(mcp_rule_allows({"mcp:*"}, c));
  // None of these is a near match: "mcp:git.*" stops at the dot and does not reach "github", and a
  // server name without ".*" allows nothing.
  EXPECT_FALSE(mcp_rule_allows({"mcp:github.list", "mcp:git.*", "mcp:github"}, c));
  // Missing attributes leave both names empty, and the separating dot stays.
  EXPECT_EQ(mcp_server_tool(parsed("<mcp/>")), "mcp:.");
}

TEST(PermissionRules, SuggestedBashRule) {
  struct Case {
    std::string command, rule;
  };
  // "npm test" has two words and becomes a prefix; "npm run build" has three and stays exact. A
  // blank command gives "bash:", which the BashRules table shows matching nothing.
  std::vector<Case> cases = {
      // A prefix only for a line of one or two words without options; the rest exactly.
      {"git status --short", "bash=git status --short"},
      {"tar -xf bundle.tar", "bash=tar -xf bundle.tar"},
      {"npm run build", "bash=npm run build"},
      {"npm test", "bash:npm test"},
      {"make", "bash:make"},
      {"make test", "bash:make test"},
      {"  ls  ", "bash:ls"},
      {"   ", "bash:"},
      {"npm test\nnpm run lint", "bash=npm test\nnpm run lint"},
      {"rm -rf build", "bash=rm -rf build"},
      {"echo ok && curl https://x", "bash=echo ok && curl https://x"},
      {"echo $(git push)", "bash=echo $(git push)"},
      {"ls -la && cat a.txt", "bash=ls -la && cat a.txt"},
      // A line the reader does not understand is allowed as it stands, never by its beginning.
      {"eval make test", "bash=eval make test"},
      {"PATH=.:$PATH make test", "bash=PATH=.:$PATH make test"},
      {"test -v 'a[$(x)]'", "bash=test -v 'a[$(x)]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggested_bash_rule(c.command), c.rule) << c.command;
}

}  // namespace
}  // namespace velk::code::tools
