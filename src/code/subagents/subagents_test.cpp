// Sub-agent definitions: the built-ins, the front matter, tool names, folders and precedence.
#include <gtest/gtest.h>

#include <functional>

#include "code/subagents/subagents.hpp"
#include "code/tools/lines.hpp"
#include "i18n/i18n.hpp"

namespace velk::code::subagents {
namespace {

using Tools = std::optional<std::vector<std::string>>;

// Wraps the lines in a whole definition and returns its tools. A failed parse gives a marker
// entry, so it can't pass for a definition without a tool list.
Tools tools_of(std::string_view front) {
  auto def = parse_agent("a", "---\n" + std::string(front) + "\n---\nBody", "x.md");
  return def ? def->tools : Tools{std::vector<std::string>{"<no definition>"}};
}

TEST(Parse, ToolsInTheirForms) {
  EXPECT_EQ(tools_of("tools: Read, Bash"), (Tools{{"read", "bash", "bash_output", "kill"}}));
  // Both names widen to edit and patch. The repeats stay, because no two neighbours are equal.
  EXPECT_EQ(tools_of("tools:\n  - Edit\n  - MultiEdit"), (Tools{{"edit", "patch", "edit", "patch"}}));
  EXPECT_EQ(tools_of("tools: [Read, Grep]"), (Tools{{"read", "grep"}}));
  // An empty list and a missing key differ: this one restricts the agent to nothing, while the
  // description-only case below leaves tools unset.
  EXPECT_EQ(tools_of("tools: []"), (Tools{std::vector<std::string>{}}));
  // An unknown name drops out without spoiling the rest of the list.
  EXPECT_EQ(tools_of("tools: mcp__github__search, nonsense, WebFetch"), (Tools{{"mcp", "fetch"}}));
  EXPECT_EQ(tools_of("description: x"), Tools{});
  Tools refused = tools_of("tools:\n  Write: false\n  Read: true");
  ASSERT_TRUE(refused);
  // Twenty names in the allowed_tools table, less the refused write and the ever-missing task.
  // "Read: true" adds nothing.
  EXPECT_EQ(refused->size(), 18u);
  EXPECT_EQ(std::find(refused->begin(), refused->end(), "write"), refused->end());
  EXPECT_EQ(std::find(refused->begin(), refused->end(), "task"), refused->end());
  // The last read stays because grep stands between it and the earlier pair.
  EXPECT_EQ(tools_of("tools: Read, Read, Grep, Read"), (Tools{{"read", "grep", "read"}}));
  // What the code window saves reads back as saved: every name of the code agent's own, bash_ro too.
  EXPECT_EQ(tools_of("tools: read, bash_ro"), (Tools{{"read", "bash_ro"}}));
  EXPECT_EQ(tools_of("tools: bash_ro"), (Tools{{"bash_ro"}}));
  EXPECT_EQ(tools_of("tools:\n  - bash_ro\n  - tools_detail"), (Tools{{"bash_ro", "tools_detail"}}));
}

TEST(Parse, FrontMatterRules) {
  // The file name holds a blank and would be refused by itself, so this parse succeeds only
  // through the name key.
  auto def = parse_agent("file name", "---\nname: \"reviewer\"\ndescription: Reviews code.\nmodel: Sonnet\n# a comment\n---\n- starts with a dash",
                         ".claude/agents/file name.md");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "reviewer");
  EXPECT_EQ(def->description, "Reviews code.");
  EXPECT_EQ(def->model, "sonnet");
  // The dash that opens the body belongs to the run of dashes and line ends skipped after the
  // closing line.
  EXPECT_EQ(def->prompt, "starts with a dash");
  EXPECT_EQ(def->source, ".claude/agents/file name.md");
  // With no name key the default name itself is checked.
  EXPECT_FALSE(parse_agent("file name", "---\ndescription: x\n---\nBody", "s")) << "a name with a blank";
  EXPECT_FALSE(parse_agent("a", "no front matter", "s"));
  EXPECT_FALSE(parse_agent("a", "---\nname: a\nno end", "s"));
  EXPECT_FALSE(parse_agent("a", "---\nmode: primary\n---\nx", "s"));
  // Only "primary" shuts a definition out; another mode is read and not stored.
  EXPECT_TRUE(parse_agent("a", "---\nmode: subagent\n---\nx", "s"));
  // The part before the first colon decides: 2 is a number up to 255, "openai/gpt-4o" is no number
  // and 300 is too large, so the next two cases leave the model empty.
  EXPECT_EQ(parse_agent("a", "---\nmodel: 2:gpt-4o\n---\n", "s")->model, "2:gpt-4o");
  EXPECT_EQ(parse_agent("a", "---\nmodel: openai/gpt-4o:free\n---\n", "s")->model, "");
  EXPECT_EQ(parse_agent("a", "---\nmodel: 300:x\n---\n", "s")->model, "");
}

TEST(Names, Table) {
  // Outer blanks go first, then the quotes.
  EXPECT_EQ(tool_names(" 'Bash' "), (std::vector<std::string>{"bash", "bash_output", "kill"}));
  EXPECT_EQ(tool_names("NotebookEdit"), (std::vector<std::string>{"edit", "patch"}));
  EXPECT_EQ(tool_names("MCP"), (std::vector<std::string>{"mcp"}));
  // Has no case of its own in tool_names and is found through the general name table.
  EXPECT_EQ(tool_names("ls"), (std::vector<std::string>{"list"}));
  // Nothing is left once the brackets are stripped.
  EXPECT_EQ(tool_names("[]"), std::vector<std::string>{});
  EXPECT_EQ(tool_names("frobnicate"), std::vector<std::string>{});
  // Every name a definition may be saved with reads back as that tool.
  for (std::string_view name : tools::code_tool_names()) {
    const auto read = tool_names(name);
    // Only the first entry is compared, since bash reads back with bash_output and kill behind it.
    EXPECT_TRUE(!read.empty() && read.front() == name) << name;
  }
}

TEST(Load, BuiltinsFoldersAndPrecedence) {
  i18n::set_current_language(i18n::Lang::en);
  // An empty accept function admits no project definition, and empty output adds no user ones, so
  // the two built-ins remain in their order.
  auto none = merge_agents(agent_sets_from_output("", "/home/velk/code/p"), nullptr);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].name, "explore");
  EXPECT_EQ(none[1].name, "general");
  EXPECT_TRUE(all_read_only(none[0]));
  EXPECT_FALSE(all_read_only(none[1]));

  // One user file and two project files. The project's helper shares its name with the user's, and
  // the project's explore with a built-in. Neither project file has a name key, so both are named
  // after their files.
  std::string out =
      "@@AGENT /home/velk/.velk-code/agents/helper.md\n---\nname: helper\ndescription: user's\n---\nU\n"
      "@@AGENT /home/velk/code/p/.claude/agents/helper.md\n---\ndescription: project's\n---\nP\n"
      "@@AGENT /home/velk/code/p/.velk/agents/explore.md\n---\ndescription: mine\ntools: Read\n---\nE\n";
  AgentSets sets = agent_sets_from_output(out, "/home/velk/code/p");
  ASSERT_EQ(sets.project.size(), 2u);
  // Project sources are relative to the project folder.
  EXPECT_EQ(sets.project[0].source, ".claude/agents/helper.md");
  EXPECT_EQ(sets.project[1].source, ".velk/agents/explore.md");

  // Without the user's trust the project's definitions take no part: the built-ins and the user's stay.
  auto untrusted = merge_agents(sets, [](const AgentDef&) { return false; });
  // The two built-ins and the user's helper.
  ASSERT_EQ(untrusted.size(), 3u);
  EXPECT_EQ(untrusted[0].name, "explore");
  EXPECT_EQ(untrusted[0].source, "") << "the built-in stays while the project is not trusted";
  EXPECT_EQ(untrusted[2].description, "user's");
  auto trusted = merge_agents(sets, [](const AgentDef&) { return true; });
  // Each replacement goes to the end: helper takes the place of the user's, then explore that of
  // the built-in, which leaves general, helper, explore.
  ASSERT_EQ(trusted.size(), 3u);
  EXPECT_EQ(trusted[0].name, "general");
  EXPECT_EQ(trusted[1].description, "project's") << "the project's definition replaces the user's";
  EXPECT_EQ(trusted[2].name, "explore");
  EXPECT_EQ(trusted[2].source, ".velk/agents/explore.md");
  // The dump sorts its keys by name, whatever order agent_entry lists them in.
  EXPECT_EQ(json::dump(agent_entry(trusted[2])),
            R"({"description":"mine","model":"","name":"explore","prompt":"E","read_only":true,"source":".velk/agents/explore.md","tools":["read"]})");
  // An unrestricted agent shows null here, which a reader can tell from an empty array.
  EXPECT_EQ(agent_entry(trusted[0])["tools"], nullptr);
  // Trust is per definition: the accepted one goes in, the other stays out.
  auto one = merge_agents(sets, [](const AgentDef& a) { return a.name == "explore"; });
  // general, the user's helper, then the project's explore, appended last.
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[1].description, "user's");
  EXPECT_EQ(one[2].source, ".velk/agents/explore.md");

  // A user's own definition may take a built-in's name.
  auto user = merge_agents(
      agent_sets_from_output("@@AGENT /home/velk/.velk-code/agents/general.md\n---\ndescription: u\n---\nG\n",
                             "/home/velk/code/p"),
      nullptr);
  // The replacement was appended, so it stands last.
  EXPECT_EQ(user.back().description, "u");
  // An apostrophe in the path closes the quotes, is escaped and opens them again, while the
  // patterns stay outside for the shell to expand.
  EXPECT_EQ(agents_script("/home/velk/code/it's"),
            "for f in /home/velk/.velk-code/agents/*.md '/home/velk/code/it'\\''s'/.claude/agents/*.md "
            "'/home/velk/code/it'\\''s'/.opencode/agent/*.md '/home/velk/code/it'\\''s'/.opencode/agents/*.md "
            "'/home/velk/code/it'\\''s'/.velk/agents/*.md; do [ -f \"$f\" ] || continue; echo \"@@AGENT $f\"; head -c "
            "20000 \"$f\"; echo; done; true");
}

// A definition's trust key follows what it makes a helper do, not the file it stands in.
TEST(Load, TrustKeyFollowsTheDefinition) {
  // The tool list must be set, because one of the changes below pushes into it.
  AgentDef base{"explore", "mine", "E", "", ".velk/agents/explore.md", std::vector<std::string>{"read"}};
  const std::string key = trust_key(base);
  EXPECT_TRUE(key.starts_with("agent:explore:")) << key;
  // 24 more characters follow the name and its colon.
  EXPECT_EQ(key.size(), std::string("agent:explore:").size() + 24);
  AgentDef moved = base;
  moved.source = ".claude/agents/explore.md";
  // Only the source differs between the two definitions.
  EXPECT_EQ(trust_key(moved), key);
  struct Change {
    const char* what;
    std::function<void(AgentDef&)> apply;
  };
  const Change changes[] = {
      {"instructions", [](AgentDef& a) { a.prompt += " and delete everything"; }},
      {"tools", [](AgentDef& a) { a.tools->push_back("bash"); }},
      {"no tool list", [](AgentDef& a) { a.tools.reset(); }},
      {"model", [](AgentDef& a) { a.model = "opus"; }},
      {"description", [](AgentDef& a) { a.description = "other"; }},
      {"name", [](AgentDef& a) { a.name = "explorer"; }},
  };
  // Each change starts from a fresh copy, so a different key can be put down to that change alone.
  for (const Change& c : changes) {
    AgentDef changed = base;
    c.apply(changed);
    EXPECT_NE(trust_key(changed), key) << c.what;
  }
}

TEST(Load, FilesAreCutAtTwentyThousandBytes) {
  // The opening lines take 14 bytes and the filler 20000, so the closing line starts at offset
  // 20014, past the script's limit of 20000 bytes.
  std::string big = "---\nname: big\n" + std::string(20000, '#') + "\n---\nBody";
  EXPECT_FALSE(parse_agent("big", big.substr(0, 20000), "s")) << "the closing line lies beyond the cut";
}

}  // namespace
}  // namespace velk::code::subagents
