#include "commands/agent_connectors.hpp"

#include <string>

#include "agent/run_state.hpp"
#include "connectors/tools.hpp"
#include "vault/settings_changes.hpp"

namespace velk::commands {

AgentToolFn connector_tools(vault::Vault vault) {
  return [vault](std::string_view tool, std::string_view input, agent::TaskContext& ctx) -> agent::ToolOutcome {
    connectors::ConnectorToolEnv env;
    env.connectors = ctx.task_settings.connectors;
    env.freedom = ctx.freedom;
    env.free_external_actions = ctx.task_settings.free_external_actions;
    env.ask = [&ctx](const std::string& question) {
      return agent::ask_user(ctx.agent, question, "question", ctx.ask_hooks);
    };
    env.is_plain_yes = [](std::string_view answer) { return agent::is_plain_yes(answer); };
    env.upload_file = [&ctx](std::string_view folder, std::string_view name,
                             std::string_view bytes) -> std::expected<std::string, std::string> {
      if (!ctx.sandbox.write_file) return std::unexpected(std::string("No sandbox is set up."));
      std::string path(folder);
      if (!path.empty() && path.back() != '/') path += '/';
      path += name;
      return ctx.sandbox.write_file(path, bytes);
    };
    env.open_path = [&ctx](std::string_view path) {
      if (ctx.desktop.open_path) (void)ctx.desktop.open_path(path);
    };
    env.save_smtp_host = [vault](std::string_view host) -> std::expected<void, std::string> {
      nlohmann::json connectors_patch = nlohmann::json::object();
      connectors_patch["smtp_host"] = std::string(host);
      auto patched = vault::patch_settings(vault, nlohmann::json{{"connectors", connectors_patch}});
      if (!patched) return std::unexpected(patched.error());
      return {};
    };
    // Every network wait of the call ends when the task is stopped.
    env.imap.stop = ctx.stop;
    env.smtp.stop = ctx.stop;
    env.calendar.stop = ctx.stop;
    auto outcome = connectors::run_connector_tool(env, tool, input);
    agent::ToolOutcome out;
    out.text = std::move(outcome.text);
    out.ok = outcome.ok;
    return out;
  };
}

}  // namespace velk::commands
