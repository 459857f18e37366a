/*
 * Builds the callables through which the chat agent reaches the creative apps: running their
 * tools, showing a file that a shell command made, and waiting for a turn in the render queue.
 * Each factory copies what it needs out of the app state, so the returned callable keeps no
 * reference to that state. For tools and result files, the task's own sandbox comes in with the
 * context of each call.
 */
#include "commands/agent_creative.hpp"

#include <string>

#include <fmt/format.h>

#include "agent/run_state.hpp"
#include "core/app_state.hpp"
#include "desktop/programs.hpp"
#include "toolsets/installer.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"
#include "zorvo/queue.hpp"
#include "zorvo/routing.hpp"
#include "zorvo/tools.hpp"

namespace velk::commands {

// The environment is built anew for each call because it is tied to that call's context, through
// its sandbox, stop token and `user_watches`.
AgentToolFn creative_tools(core::AppState& state) {
  core::ToolsetManager toolsets = state.toolsets;
  vault::Vault vault = state.vault;
  return [toolsets, vault](std::string_view tool, std::string_view input, agent::TaskContext& ctx) -> agent::ToolOutcome {
    zorvo::CreativeToolEnv env;
    // Holds the context by reference, so `env` must not outlive this call.
    env.normalize_path = [&ctx](std::string_view path) { return ctx.sandbox.resolve_path(path); };
    env.open_file = [desktop = toolsets.desktop](const zorvo::App& app, std::string_view path) {
      return desktop::open_file(desktop, path, app.name);
    };
    // The set joins the installer's work beside the stored selection, which itself stays as the
    // user chose it; the run's cancel ends the wait.
    env.install_and_wait = [installer = toolsets.installer, vault, stop = ctx.stop](std::string_view id) {
      // Settings are read when an install is asked for, so the selection is the one stored then,
      // not the one at binding time.
      return toolsets::install_and_wait(installer, id, vault::read_settings(vault).sandbox_tools, stop);
    };
    env.user_watches = ctx.user_watches;
    return agent_outcome(zorvo::run_creative_tool(env, tool, input));
  };
}

// Gives nullopt, and opens nothing, when there is no installer, when the command yields no result
// file for the installed apps, or when the sandbox does not resolve the file's path.
std::function<std::optional<std::string>(std::string_view command, agent::TaskContext& ctx)> result_shower(
    core::AppState& state) {
  core::ToolsetManager toolsets = state.toolsets;
  return [toolsets](std::string_view command, agent::TaskContext& ctx) -> std::optional<std::string> {
    if (!toolsets.installer) return std::nullopt;
    auto found = zorvo::result_file(command, toolsets::installed_ids(*toolsets.installer));
    if (!found) return std::nullopt;
    auto path = ctx.sandbox.resolve_path(found->second);
    if (!path) return std::nullopt;
    // The task below captures the path and the app's name by value, since it may still run after
    // this call has returned.
    const zorvo::App* app = found->first;
    // The command's answer does not wait for the app's window.
    util::spawn_task("show result file", [desktop = toolsets.desktop, file = *path, program = app->name](std::stop_token) {
      if (auto shown = desktop::open_file(desktop, file, program); !shown)
        util::logf("ZORVO", "{} nicht gezeigt: {}", file, shown.error());
    });
    return fmt::format("\n\n[VELK shows {} in {} on the live desktop.]", *path, app->display);
  };
}

agent::RenderQueue render_queue(core::AppState& state) {
  agent::AgentShared agent = state.agent;
  return [agent](const std::function<bool()>& cancelled) {
    zorvo::RenderWait wait;
    wait.queue = zorvo::queue_config();
    wait.cancelled = cancelled;
    wait.show_waiting = [agent](const std::string& note) {
      agent::update_status(agent, [&](agent::AgentStatus& s) { s.last_thought = note; });
    };
    zorvo::RenderSlot slot = zorvo::wait_for_render_slot(wait);
    agent::RenderSlot out;
    // The release passes to the caller whatever the kind, so ending the slot is the caller's part
    // from here on.
    out.release = std::move(slot.release);
    // Kinds are paired one by one without a default: a kind added to the queue's side alone would
    // leave `out.kind` at its initial value.
    switch (slot.kind) {
      case zorvo::RenderSlot::Kind::held:
        out.kind = agent::RenderSlot::Kind::held;
        break;
      case zorvo::RenderSlot::Kind::cancelled:
        out.kind = agent::RenderSlot::Kind::cancelled;
        break;
      case zorvo::RenderSlot::Kind::no_queue:
        out.kind = agent::RenderSlot::Kind::no_queue;
        break;
    }
    return out;
  };
}

}  // namespace velk::commands
