/*
 * Builds a code::Env from the application state for each code_call and passes it with the method
 * name and parameters to code::code_call. The environment is largely made of closures over copies
 * of the state's handles, so the services do not lean on the locals of the function that made
 * them. Files meant for export meet in the export guard's staging: the stage_export service puts
 * them there, and three further commands list them, export one by its id or reject one.
 */
#include "commands/code_commands.hpp"

#include <string>

#include "code/agent/turn.hpp"
#include "code/exec/shell.hpp"
#include "code/mod/dispatch.hpp"
#include "code/mod/trust.hpp"
#include "code/snapshot/snapshot.hpp"
#include "commands/code_sandbox.hpp"
#include "commands/code_turn_services.hpp"
#include "commands/code_web.hpp"
#include "commands/code_workspace.hpp"
#include "commands/heartbeats_commands.hpp"
#include "core/dispatcher.hpp"
#include "desktop/browser.hpp"
#include "diff_guard/staging.hpp"
#include "json/json.hpp"
#include "router/router.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/installer.hpp"
#include "util/workspace.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

// What the code operations reach of the application state, for one call.
code::Env code_env(core::AppState& state) {
  // The settings reader is still null here and the services are empty. The agent environment
  // further down copies env.settings, so the reader has to be set before that.
  code::Env env{state.code_sessions, code_sandbox(state), nullptr, code::trusted_file_path(), {}};
  vault::Vault vault = state.vault;
  env.settings = [vault] { return vault::read_settings(vault); };
  // The model choices of the code window (the coding ones) and of heartbeats.
  llm_client::ModelClient client = state.llm.client;
  env.services.models = [client](std::string_view method, const code::Json&) -> code::Result {
    // One service answers several method names: "models" passes true, every other name false.
    return json::to_free(router::chat_model_choices(client, method == "models"));
  };
  // Heartbeats and their assistant, as the heartbeat commands reach them.
  env.services.heartbeat = heartbeat_forward(state);
  // Snapshots of project folders, and the window's stop of a background job.
  env.services.snapshot = code::snapshot::service(env.sandbox);
  // The text from kill_background serves both ways: as the error when ok is false, as the answer
  // otherwise. A missing id goes in as an empty string.
  env.services.process = [sandbox = env.sandbox](std::string_view, const code::Json& p) -> code::Result {
    auto [text, ok] = code::exec::kill_background(*sandbox, p.value("id", std::string()));
    if (!ok) return std::unexpected(text);
    return code::Json(text);
  };
  // The window's preview: the address opens in the sandbox browser; the page itself is not answered.
  desktop::DesktopState desktop = state.desktop;
  env.services.preview = [desktop](std::string_view, const code::Json& p) -> code::Result {
    auto page = desktop::navigate(desktop, p.value("url", std::string()));
    if (!page) return std::unexpected(page.error());
    return code::Json{{"ok", true}};
  };
  // The turn loop and the operations around turns.
  code::agent::AgentEnv agent{env.store, env.sandbox, env.settings, client, env.trust_file, {}};
  // Both calls fill agent.services and must come before the turn lambda below, which copies agent:
  // a service added to this local afterwards would not reach the turns.
  add_turn_services(agent.services, env.sandbox, env.trust_file);
  add_turn_web(agent.services, env.sandbox, client, state.desktop);
  if (auto installer = state.toolsets.installer) {
    agent.services.installed_toolsets = [installer] { return toolsets::installed_ids(*installer); };
  }
  env.services.turn = [agent](std::string_view method, const code::Json& params) -> code::Result {
    return code::agent::turn_service(agent, method, params);
  };
  core::ExportGuard guard = state.export_guard;
  // Captures are const in this lambda, so the local copy gives stage_files a Staging that is not.
  // The export itself is asked for later, in approve_and_export_file.
  env.services.stage_export = [guard](const std::string& name, const std::string& bytes) -> code::Result {
    diff_guard::Staging staging = guard.staging;
    auto staged = diff_guard::stage_files(staging, name, bytes, core::stage_options(guard));
    if (!staged) return std::unexpected(staged.error());
    return json::to_free(diff_guard::staged_file_to_value(*staged));
  };
  add_workspace_services(env, state);
  return env;
}

core::Answer answer(code::Result result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::to_ordered(*result);
}

}  // namespace

void register_code_commands(core::Dispatcher& d) {
  d.register_handler("code_call", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto method = args.get<std::string>("method");
    if (!method) return std::unexpected(method.error());
    // Two layers: a failed get ends the command with its error, while an empty optional means
    // params was left out and becomes JSON null below.
    auto params = args.get<std::optional<nlohmann::json>>("params");
    if (!params) return std::unexpected(params.error());
    code::Env env = code_env(ctx.state);
    return answer(code::code_call(*method, params->value_or(nlohmann::json()), env));
  });

  d.register_handler("get_staged_files", [](const core::Args&, core::CommandContext& ctx) -> core::Answer {
    diff_guard::Staging staging = ctx.state.export_guard.staging;
    core::Value list = core::Value::array();
    for (const diff_guard::StagedFile& f : staging.list()) list.push_back(diff_guard::staged_file_to_value(f));
    return list;
  });

  d.register_handler("approve_and_export_file", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto id = args.get<std::string>("stagedId");
    if (!id) return std::unexpected(id.error());
    diff_guard::Staging staging = ctx.state.export_guard.staging;
    // The caller picks the staged id but not the target folder, which is fixed here.
    auto exported = staging.export_staged(*id, util::default_workspace_path());
    if (!exported) return std::unexpected(exported.error());
    return json::to_value(*exported);
  });

  d.register_handler("reject_staged_file", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto id = args.get<std::string>("stagedId");
    if (!id) return std::unexpected(id.error());
    diff_guard::Staging staging = ctx.state.export_guard.staging;
    // What reject returns is the answer as it stands; no result of it is turned into an error
    // here.
    return core::Value(staging.reject(*id));
  });
}

}  // namespace velk::commands
