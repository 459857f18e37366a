// Folder trust's pure parts: the items a project brings with their keys and labels, the entry's
// pending items, and the sub-agents a turn takes from what the user trusted.
#include "code/agent/trust.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace velk::code::agent {
namespace {

SubagentDef def(std::string name, std::string prompt, std::string source) {
  return SubagentDef{std::move(name), std::move(prompt), "", std::nullopt, "d", std::move(source)};
}

TEST(FolderTrust, ItemsOfServersAndSubagentsWithTheirLabels) {
  i18n::set_current_language(i18n::Lang::en);
  ProjectConfig config;
  McpServerConfig server{"docs", {"python3", "docs.py"}, "", {{"TOKEN", "a\x1b"}}, {}};
  std::vector<TrustItem> items =
      trust_items(config, {server}, {def("explore", "Mine.", "project"), def("reviewer", "Review.", "project")});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].category, "mcp");
  EXPECT_EQ(items[0].label, "docs (python3 docs.py)");
  // The question and the registry read one key: the one writer's.
  EXPECT_EQ(items[0].key, code::mcp_trust_key("docs", {"python3", "docs.py"}, {{"TOKEN", "a\x1b"}}, "", {}));
  EXPECT_EQ(items[1].category, "agents");
  EXPECT_EQ(items[1].label, "explore (replaces the built-in)");
  EXPECT_EQ(items[2].label, "reviewer");
  EXPECT_EQ(items[1].key, agent_trust_key(def("explore", "Mine.", "project")));
  EXPECT_NE(items[1].key, agent_trust_key(def("explore", "Mine, changed.", "project")));
}

TEST(FolderTrust, ATurnTakesOnlyTheTrustedProjectSubagents) {
  SubagentSets sets{{def("explore", "Built in.", "builtin"), def("general", "Built in.", "builtin"),
                     def("helper", "The user's.", "user")},
                    {def("explore", "The project's.", "project"), def("helper", "The project's.", "project")}};
  struct Case {
    const char* what;
    std::vector<std::string> ok;  // keys the user trusted
    std::vector<std::string> prompts;
  };
  const std::string explore = agent_trust_key(sets.project[0]);
  const std::string helper = agent_trust_key(sets.project[1]);
  const Case cases[] = {
      {"nothing trusted", {}, {"Built in.", "Built in.", "The user's."}},
      {"the override trusted", {explore}, {"Built in.", "The user's.", "The project's."}},
      {"both trusted", {explore, helper}, {"Built in.", "The project's.", "The project's."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrustEntry entry{"/home/velk/code/p", false, c.ok, {}};
    std::vector<std::string> prompts;
    for (const auto& a : trusted_subagents(sets, entry)) prompts.push_back(a.prompt);
    EXPECT_EQ(prompts, c.prompts);
  }
  // A refused definition stays out; an adopted folder's current items become trusted ones.
  TrustEntry adopted{"/home/velk/code/p", true, {}, {}};
  std::vector<TrustItem> items = trust_items(ProjectConfig{}, {}, sets.project);
  EXPECT_TRUE(pending_trust_items(adopted, items).empty());
  EXPECT_FALSE(adopted.adopt);
  EXPECT_EQ(trusted_subagents(sets, adopted).back().prompt, "The project's.");
}

}  // namespace
}  // namespace velk::code::agent
