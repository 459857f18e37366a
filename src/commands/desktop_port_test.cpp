#include "commands/desktop_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/after_run.hpp"

namespace velk::commands {
namespace {

// A research answer's sources reach the desktop's open-address action as the addresses the answer
// cites, in order, and the written answer page after them.
TEST(ResearchTabs, SourcesOpenThroughTheDesktopAction) {
  std::vector<std::string> opened;
  agent::OpenTabs tabs = open_tabs_through([&](std::string_view address) -> std::expected<void, std::string> {
    opened.emplace_back(address);
    return {};
  });
  agent::SandboxPort sandbox;
  sandbox.write_file = [](std::string_view, std::string_view) -> std::expected<std::string, std::string> { return std::string(); };
  const std::string answer = "Report\n## Sources\n[1] A – https://a.org/x?y=1&z=%C3%A4\n[2] B – http://b.org/p q.";
  auto asked = agent::show_research_sources(sandbox, tabs, "Ports", answer);
  ASSERT_EQ(asked.size(), 3u);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "https://a.org/x?y=1&z=%C3%A4");
  EXPECT_EQ(opened[1].rfind("http://b.org/p", 0), 0u) << opened[1];
  EXPECT_EQ(opened[2], "file:///home/velk/Recherche/ports.html");
}

// Tab addresses that do not carry a web page or a file of the sandbox user open nothing, and the
// first failure ends the list.
TEST(ResearchTabs, RefusesWhatIsNoSourceAndStopsAtAFailure) {
  const struct {
    const char* tab;
    const char* opens;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:19223/json/new?https%3A%2F%2Fexample.org%2Fa%3Fb%3D1", "https://example.org/a?b=1"},
      {"http://127.0.0.1:19223/json/new?file%3A%2F%2F%2Fhome%2Fvelk%2Fr.html", "file:///home/velk/r.html"},
      {"http://127.0.0.1:19223/json/new?javascript%3Aalert(1)", nullptr},
      {"http://127.0.0.1:19223/json/new?file%3A%2F%2F%2Fetc%2Fpasswd", nullptr},
      {"http://127.0.0.1:19223/json/new?https%3A%2F%2Fa.org%0Ax", nullptr},
      {"http://127.0.0.1:19223/json/new?https%3A%2F%2Fa.org%2", nullptr},
      {"https://example.org/", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    agent::OpenTabs tabs = open_tabs_through([&](std::string_view address) -> std::expected<void, std::string> {
      opened.emplace_back(address);
      return {};
    });
    auto r = tabs({c.tab});
    if (c.opens) {
      EXPECT_TRUE(r) << c.tab;
      EXPECT_EQ(opened, std::vector<std::string>{c.opens}) << c.tab;
    } else {
      EXPECT_FALSE(r) << c.tab;
      EXPECT_TRUE(opened.empty()) << c.tab;
    }
  }
  int calls = 0;
  agent::OpenTabs failing = open_tabs_through([&](std::string_view) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected(std::string("no browser"));
  });
  auto r = failing({"http://127.0.0.1:19223/json/new?https%3A%2F%2Fa.org", "http://127.0.0.1:19223/json/new?https%3A%2F%2Fb.org"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no browser");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velk::commands
