#include "zorvo/tools.hpp"

#include <fmt/format.h>

namespace velk::zorvo {
namespace {

ToolOutcome show(const CreativeToolEnv& env, std::string_view input) {
  auto path = env.normalize_path ? env.normalize_path(input)
                                 : std::expected<std::string, std::string>(std::string(input));
  if (!path) return {path.error(), false};
  const App* app = app_for_file_type(*path);
  if (app == nullptr) return {fmt::format("No Zorvo app opens {}: use open_file.", *path), false};
  if (!env.open_file) return {"The live desktop is not available in this build. Use open_file instead.", false};
  auto opened = env.open_file(*app, *path);
  if (!opened) return {fmt::format("{} Use open_file instead.", opened.error()), false};
  return {*opened, true};
}

ToolOutcome install(const CreativeToolEnv& env, std::string_view input) {
  const App* app = is_app_name(input);
  if (app == nullptr || !env.install_and_wait) return {fmt::format("Cannot install '{}' here.", input), false};
  auto done = env.install_and_wait(app->name);
  if (!done) return {done.error(), false};
  return {fmt::format("{} {} is installed: `{}`.", app->role, app->title, app->command), true};
}

ToolOutcome guide(const CreativeToolEnv& env, std::string_view input) {
  const App* app = is_app_name(input);
  if (app == nullptr) return {fmt::format("Unknown app '{}'.", input), false};
  std::string_view note =
      env.user_watches
          ? "The user watches: VELK shows the file of every CLI step in its app on the live desktop by itself. Work in "
            "small visible steps (one change per command) and call zorv_show only for a file VELK could not know."
          : "VELK shows the file of a CLI step in its app on the live desktop by itself; call zorv_show only at the end "
            "for a result it could not know.";
  return {app_guide(*app, note), true};
}

}  // namespace

bool is_creative_tool(std::string_view tool) { return tool == "zorv_show" || tool == "zorv_install" || tool == "zorv_guide"; }

ToolOutcome run_creative_tool(const CreativeToolEnv& env, std::string_view tool, std::string_view input) {
  if (tool == "zorv_show") return show(env, input);
  if (tool == "zorv_install") return install(env, input);
  if (tool == "zorv_guide") return guide(env, input);
  return {fmt::format("Unknown tool '{}'.", tool), false};
}

}  // namespace velk::zorvo
