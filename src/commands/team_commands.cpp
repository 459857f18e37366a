#include "commands/team_commands.hpp"

#include <fmt/format.h>

#include <chrono>

#include "agent/run_state.hpp"
#include "agent/run.hpp"
#include "delegate/delegate.hpp"
#include "llm_client/complete.hpp"
#include "router/router.hpp"

namespace velk::commands {
namespace {

std::vector<agent::HelperEntry> status_entries(const std::vector<delegate::HelperEntry>& list) {
  std::vector<agent::HelperEntry> out;
  for (const auto& e : list) {
    agent::HelperEntry h;
    h.task = e.task;
    h.state = e.state;
    h.line = e.line;
    h.started = e.started;
    out.push_back(std::move(h));
  }
  return out;
}

agent::ToolOutcome run_delegate_tool(const llm_client::ModelClient& client, std::string_view input, agent::TaskContext& ctx) {
  delegate::DelegateEnv env;
  env.helper_limit = ctx.helper_limit;
  // Helpers use the helper model setting, else the lead's explicit model, else the lead's route.
  std::optional<agent::ModelChoice> choice = agent::parse_model_choice(ctx.task_settings.subagent_model);
  if (!choice) choice = agent::parse_model_choice(ctx.task_settings.chat_model);
  std::optional<router::RouteDecision> lead_route = agent::status_copy(ctx.agent).route;
  env.run.model = [client, choice, lead_route](const std::vector<llm_client::ChatMessage>& messages)
      -> std::expected<std::string, std::string> {
    llm_client::ChatCompletionRequest request;
    request.messages = messages;
    request.temperature = 0.2f;
    request.max_tokens = 1500;
    std::expected<llm_client::Completion, llm_client::LlmError> done;
    if (choice) {
      done = llm_client::complete(client, request, choice->model, choice->tier);
    } else {
      router::RouteDecision decision = lead_route ? *lead_route : router::route_prompt(client, std::nullopt);
      done = router::complete(client, request, decision);
    }
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    return done->text;
  };
  agent::SandboxPort sandbox = ctx.sandbox;
  std::stop_token stop = ctx.stop;
  if (sandbox.run) {
    env.run.tools.run_command = [sandbox, stop](std::string_view command) -> std::expected<std::string, std::string> {
      agent::SandboxOutput out = sandbox.run(command, std::chrono::seconds(60), stop);
      return fmt::format("exit code: {}\n{}{}", out.code, out.stdout_text, out.stderr_text);
    };
  }
  if (sandbox.read_text_head) {
    env.run.tools.read_file = [sandbox](std::string_view path) { return sandbox.read_text_head(path); };
  }
  if (ctx.fetch_page) {
    env.run.tools.fetch = [fetch = ctx.fetch_page](std::string_view address) { return fetch(address); };
  }
  agent::AgentShared agent = ctx.agent;
  env.run.task_text = agent::status_copy(agent).task;
  env.run.cancelled = [agent, stop] { return stop.stop_requested() || agent.state().cancel.load(); };
  env.set_note = [agent](const std::string& note) {
    agent::update_status(agent, [&](agent::AgentStatus& s) { s.last_thought = note; });
  };
  env.publish_helpers = [agent](const std::vector<delegate::HelperEntry>& list) {
    auto entries = status_entries(list);
    agent::update_status(agent, [&](agent::AgentStatus& s) { s.helpers = entries; });
  };
  delegate::ToolOutcome done = delegate::run_delegate(env, input);
  return {std::move(done.text), done.ok, std::nullopt};
}

}  // namespace

HelperTools helper_tools(llm_client::ModelClient client) {
  return [client](std::string_view tool, std::string_view input, agent::TaskContext& ctx) -> agent::ToolOutcome {
    if (tool == "delegate") return run_delegate_tool(client, input, ctx);
    std::optional<std::uint8_t> tier;
    if (auto route = agent::status_copy(ctx.agent).route) tier = route->requested_tier;
    if (auto refused = delegate::team_refusal(ctx.team_enabled, tier)) return {refused->text, refused->ok, std::nullopt};
    return {"The team tool is not available in this build. Use delegate for independent parts, or do them yourself.",
            false, std::nullopt};
  };
}

}  // namespace velk::commands
