#include "agent/mcp_status.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "net/endpoints.hpp"
#include "settings/app_settings.hpp"

namespace velk::agent {
namespace {

code::mcp::HandlePtr handle(std::string name, std::string source, std::string state, std::string error,
                            std::size_t tools) {
  code::mcp::McpServer entry;
  entry.name = std::move(name);
  entry.source = std::move(source);
  auto h = std::make_shared<code::mcp::McpHandle>(entry, std::string(code::mcp::kWorkspaceFolder), nullptr);
  h->state = std::move(state);
  h->error = std::move(error);
  for (std::size_t i = 0; i < tools; ++i) h->tools.push_back({"t" + std::to_string(i), "", nullptr, false});
  return h;
}

TEST(ChatMcpStatus, ObjectsInTheWindowsOrder) {
  EXPECT_EQ(mcp_status_json({}).dump(), "[]");
  auto states = server_states({handle("files", ".mcp.json", "ready", "", 3), nullptr,
                               handle("github", "VELK", "error", "401 Unauthorized", 0)});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(mcp_status_json(states).dump(),
            R"([{"name":"files","source":".mcp.json","status":"ready","error":"","tools":3},)"
            R"({"name":"github","source":"VELK","status":"error","error":"401 Unauthorized","tools":0}])");
}

TEST(ChatMcpStatus, GithubServerOnlyWhenSwitchedOnWithAKey) {
  struct Case {
    bool on;
    std::string key;
    bool expected;
  };
  const Case cases[] = {{false, "ghp_x", false}, {true, "  ", false}, {true, "", false}, {true, " ghp_x ", true}};
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.connectors.github_mcp = c.on;
    s.api_keys.github = c.key;
    auto extra = chat_extra_servers(s);
    ASSERT_EQ(extra.size(), c.expected ? 1u : 0u) << c.on << " '" << c.key << "'";
    if (!c.expected) continue;
    EXPECT_EQ(extra[0].name, "github");
    EXPECT_EQ(extra[0].source, "VELK");
    EXPECT_TRUE(extra[0].argv.empty());
    EXPECT_EQ(extra[0].url, net::endpoints::base("github_mcp") + "/mcp/");
    EXPECT_EQ(extra[0].headers.at("Authorization"), "Bearer ghp_x");
  }
}

TEST(ChatMcpStatus, NoSandboxMeansNoServers) {
  // Without a sandbox nothing can be read or started: the list is empty, never a pretended server.
  code::mcp::McpContext none{nullptr, {}, {}};
  EXPECT_TRUE(connect_workspace_mcp({}, none).empty());
}

}  // namespace
}  // namespace velk::agent
