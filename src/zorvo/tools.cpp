/*
 * Runs the agent's creative-app tools by name and turns each outcome into a text and a success
 * flag. run_creative_tool picks a handler, which looks up the app and, to open or install, calls a
 * callback from the environment. No state is kept between calls, and an error from a callback
 * comes back as text with ok false.
 */
#include "zorvo/tools.hpp"

#include <fmt/format.h>

#include "zorvo/routing.hpp"

namespace velk::zorvo {
namespace {

ToolOutcome show(const CreativeToolEnv& env, std::string_view input) {
  auto path = env.normalize_path ? env.normalize_path(input)
                                 : std::expected<std::string, std::string>(std::string(input));
  if (!path) return {path.error(), false};
  const App* app = app_for_file_type(*path);
  if (app == nullptr) return {fmt::format("No Zorvo app opens {}: use open_file.", *path), false};
  // Tested after the app lookup, so notes.txt hears that no app opens it even where there is no
  // desktop.
  if (!env.open_file) return {"The live desktop is not available in this build. Use open_file instead.", false};
  auto opened = env.open_file(*app, *path);
  if (!opened) return {fmt::format("{} Use open_file instead.", opened.error()), false};
  return {*opened, true};
}

ToolOutcome install(const CreativeToolEnv& env, std::string_view input) {
  const App* app = find_app(input);
  // One refusal covers an unknown app and an empty install_and_wait; calling an empty
  // std::function would throw.
  if (app == nullptr || !env.install_and_wait) return {fmt::format("Cannot install '{}' here.", input), false};
  auto done = env.install_and_wait(app->toolset);
  if (!done) return {done.error(), false};
  return {fmt::format("{} {} is installed: `{}`.", app->display, app->version, app->cli), true};
}

ToolOutcome guide(const CreativeToolEnv& env, std::string_view input) {
  const App* app = find_app(input);
  if (app == nullptr) return {fmt::format("Unknown app '{}'.", input), false};
  return {guide_text(*app, guide_rule(env.user_watches)), true};
}

}  // namespace

// The names must match those run_creative_tool dispatches on.
bool is_creative_tool(std::string_view tool) { return tool == "zorv_show" || tool == "zorv_install" || tool == "zorv_guide"; }

ToolOutcome run_creative_tool(const CreativeToolEnv& env, std::string_view tool, std::string_view input) {
  if (tool == "zorv_show") return show(env, input);
  if (tool == "zorv_install") return install(env, input);
  if (tool == "zorv_guide") return guide(env, input);
  return {fmt::format("Unknown tool '{}'.", tool), false};
}

}  // namespace velk::zorvo
