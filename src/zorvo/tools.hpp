#pragma once
// The chat agent's creative-app tools: zorv_show opens a file in the fitting app on the live
// desktop, zorv_install installs one app and waits for it, zorv_guide returns an app's guide.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zorvo/apps.hpp"

namespace velk::zorvo {

struct ToolOutcome {
  std::string text;
  bool ok = false;
};

struct CreativeToolEnv {
  // The path inside the sandbox, or the refusal text.
  std::function<std::expected<std::string, std::string>(std::string_view path)> normalize_path;
  // Opens the file in the app on the live desktop (waiting up to 30 s for its window).
  std::function<std::expected<std::string, std::string>(const App& app, std::string_view path)> open_file;
  // The tool-set installer's waiting install; empty when the sandbox has no installer.
  std::function<std::expected<void, std::string>(std::string_view toolset_id)> install_and_wait;
  bool user_watches = false;
};

// True for zorv_show, zorv_install and zorv_guide.
bool is_creative_tool(std::string_view tool);
ToolOutcome run_creative_tool(const CreativeToolEnv& env, std::string_view tool, std::string_view input);

}  // namespace velk::zorvo
