/*
 * Checks the creative tools through run_creative_tool, with lambdas in place of the sandbox, the
 * desktop and the installer. A table of calls is compared on exact text and flag, while the
 * install lambda logs the ids it gets. That log is checked after the loop; the same environment
 * then serves the two guide calls, which differ only in user_watches. A last environment without
 * callbacks covers the missing installer.
 */
#include "zorvo/tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velk::zorvo {
namespace {

TEST(CreativeTools, ShowInstallGuide) {
  std::vector<std::string> installs;
  CreativeToolEnv env;
  env.normalize_path = [](std::string_view p) -> std::expected<std::string, std::string> {
    if (p.starts_with("/etc")) return std::unexpected(std::string("Invalid path '/etc/x'."));
    return "/home/velk/workspace/" + std::string(p);
  };
  env.open_file = [](const App& app, std::string_view path) -> std::expected<std::string, std::string> {
    // Sees the normalized path, so the match is on its ending: broken.pdf arrives as
    // /home/velk/workspace/broken.pdf.
    if (path.ends_with("broken.pdf")) return std::unexpected(std::string("The window did not open."));
    return fmt::format("Opened {} in {}.", path, app.display);
  };
  env.install_and_wait = [&installs](std::string_view id) -> std::expected<void, std::string> {
    // Logged before the failure below, so the failed zorv-cad install still appears in the final
    // list.
    installs.emplace_back(id);
    if (id == "zorv-cad") return std::unexpected(std::string("timeout"));
    return {};
  };

  struct Case {
    const char* tool;
    const char* input;
    const char* text;
    bool ok;
  } cases[] = {
      {"zorv_show", "a.pdf", "Opened /home/velk/workspace/a.pdf in PaperZorv.", true},
      {"zorv_show", "broken.pdf", "The window did not open. Use open_file instead.", false},
      {"zorv_show", "notes.txt", "No Zorvo app opens /home/velk/workspace/notes.txt: use open_file.", false},
      {"zorv_show", "/etc/x", "Invalid path '/etc/x'.", false},
      {"zorv_install", "PaperZorv", "PaperZorv 0.16.1 is installed: `paperzorv-cli`.", true},
      {"zorv_install", "planzorv-cli", "timeout", false},
      {"zorv_install", "gimp", "Cannot install 'gimp' here.", false},
      {"zorv_guide", "paint", "Unknown app 'paint'.", false},
  };
  for (const auto& c : cases) {
    auto r = run_creative_tool(env, c.tool, c.input);
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.input;
    EXPECT_EQ(r.ok, c.ok) << c.tool << " " << c.input;
  }
  EXPECT_EQ(installs, (std::vector<std::string>{"zorv-pdf", "zorv-cad"}));  // gimp never reached the installer

  auto quiet = run_creative_tool(env, "zorv_guide", "clipzorv");
  EXPECT_TRUE(quiet.ok);
  EXPECT_NE(quiet.text.find("call zorv_show only at the end for a result it could not know."), std::string::npos);
  // The environment is passed anew on each call, so the changed flag takes effect in the next
  // guide.
  env.user_watches = true;
  EXPECT_NE(run_creative_tool(env, "zorv_guide", "clipzorv").text.find("The user watches: "), std::string::npos);

  CreativeToolEnv no_installer;
  // An empty callback gives the same refusal as the unknown gimp above.
  EXPECT_EQ(run_creative_tool(no_installer, "zorv_install", "paperzorv").text, "Cannot install 'paperzorv' here.");
  EXPECT_TRUE(is_creative_tool("zorv_guide"));
  EXPECT_FALSE(is_creative_tool("zorv_open"));
}

}  // namespace
}  // namespace velk::zorvo
