#include "commands/team_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/run_state.hpp"
#include "agent/run.hpp"
#include "delegate/delegate.hpp"
#include "llm_client/complete.hpp"
#include "memory/note.hpp"
#include "router/router.hpp"
#include "team/mailbox.hpp"
#include "team/plan.hpp"

namespace velk::commands {
namespace {

// A helper list line: at most 160 characters (not bytes).
std::string helper_line(const std::string& text) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 160) return text.substr(0, i) + "…";
      ++chars;
    }
  }
  return text;
}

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

// What every helper of a call shares: the model on the lead's choice, the sandbox tools, the cancel
// check and the status publication of the helper list.
delegate::DelegateEnv helper_env(const llm_client::ModelClient& client, agent::TaskContext& ctx) {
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
  return env;
}

agent::ToolOutcome run_delegate_tool(const llm_client::ModelClient& client, std::string_view input, agent::TaskContext& ctx) {
  delegate::ToolOutcome done = delegate::run_delegate(helper_env(client, ctx), input);
  return {std::move(done.text), done.ok, std::nullopt};
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One helper's job: its part, the whole job, the reports of the parts it needs and how to reach
// the coordinator through the mailbox.
std::string helper_job(const team::TeamPart& part, const std::vector<team::TeamPart>& plan,
                       const std::vector<std::optional<delegate::HelperResult>>& results, std::string_view task,
                       std::string_view folder) {
  std::string job = fmt::format("Part {} of a team job: {}", part.number, part.goal);
  if (!part.claims.empty()) {
    job += "\nYou may change only: ";
    for (std::size_t i = 0; i < part.claims.size(); ++i) job += (i ? ", " : "") + part.claims[i];
  }
  if (!task.empty()) job += fmt::format("\nThe whole job (other helpers do the other parts): {}", task);
  for (auto need : part.needs)
    for (std::size_t i = 0; i < plan.size(); ++i)
      if (plan[i].number == need && results[i]) job += fmt::format("\nPart {}: {}", need, results[i]->report);
  const std::string box = team::shell_quote(std::string(folder) + "/coordinator");
  job += fmt::format(
      "\nTo leave the coordinator a message, run the command: mkdir -p {0} && printf %s 'helper-{1}: <message>' > "
      "{0}/$(date +%s%N).msg",
      box, part.number);
  return job;
}

agent::ToolOutcome run_team_tool(const llm_client::ModelClient& client, std::string_view input, agent::TaskContext& ctx) {
  if (!ctx.team_enabled)
    return {"The team mode is off (Settings → Agent → Team). Do the parts yourself, or use delegate for research.", false,
            std::nullopt};
  agent::AgentStatus status = agent::status_copy(ctx.agent);
  if (status.route && status.route->requested_tier < 2)
    return {"This task is small: do it yourself, a team would only cost time.", false, std::nullopt};
  auto plan = team::parse_plan(input);
  if (!plan) return {plan.error(), false, std::nullopt};
  const auto& parts = *plan;

  delegate::DelegateEnv env = helper_env(client, ctx);
  delegate::HelperList& list = *env.helpers;
  {
    std::unique_lock l(list.lock);
    list.entries.clear();
    for (const auto& p : parts)
      list.entries.push_back({helper_line(fmt::format("{}. {}", p.number, p.goal)), "waiting", "", 0});
  }
  env.set_note(delegate::team_note(parts.size()));
  env.publish_helpers(list.copy());

  const std::size_t width = std::clamp<std::size_t>(ctx.team_size == 0 ? 1 : ctx.team_size, 1, 8);
  const std::string folder = fmt::format("/home/velk/.velk/teams/t{}", unix_ms());
  const std::uint32_t first_step = status.step;
  // The coordinator's folder exists from the start, so a helper can find the run's mailbox.
  if (ctx.sandbox.run)
    ctx.sandbox.run("mkdir -p " + team::shell_quote(folder + "/coordinator"), std::chrono::seconds(15), ctx.stop);
  std::vector<std::string> states(parts.size(), "waiting");
  std::vector<std::optional<delegate::HelperResult>> results(parts.size());
  for (;;) {
    if (env.run.cancelled && env.run.cancelled()) break;
    auto ready = team::ready_parts(parts, states);
    if (ready.empty()) break;
    if (ready.size() > width) ready.resize(width);
    std::vector<std::string> jobs;
    for (auto i : ready) {
      states[i] = "working";
      jobs.push_back(helper_job(parts[i], parts, results, env.run.task_text, folder));
    }
    {
      // The whole wave ends before the next starts.
      std::vector<std::jthread> wave;
      for (std::size_t k = 0; k < ready.size(); ++k)
        wave.emplace_back([&, k] { results[ready[k]] = delegate::run_helper(jobs[k], env.run, list, ready[k]); });
    }
    for (auto i : ready) {
      const auto& r = *results[i];
      states[i] = r.success ? "done" : r.report.starts_with("Stopped") ? "stopped" : "failed";
      if (states[i] == "stopped") continue;
      agent::AgentStep step;
      step.step = 100000 + 16 * first_step + static_cast<std::uint32_t>(i);
      step.kind = "info";
      step.tool = "team_part";
      step.input = fmt::format("Part {}: {}", parts[i].number, parts[i].goal);
      step.output = r.report;
      step.ok = r.success;
      agent::record_step(ctx.agent, std::move(step));
    }
    env.publish_helpers(list.copy());
  }

  std::vector<std::string> messages;
  if (ctx.sandbox.run) {
    auto drained = ctx.sandbox.run(team::mailbox_command(folder, "coordinator"), std::chrono::seconds(15), ctx.stop);
    messages = team::split_messages(drained.stdout_text);
    ctx.sandbox.run("rm -rf " + team::shell_quote(folder), std::chrono::seconds(15), ctx.stop);
  }
  std::vector<team::PartResult> paired;
  bool any_done = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (results[i]) {
      any_done = any_done || results[i]->success;
      paired.push_back({parts[i].goal, "", results[i]->report, results[i]->success});
    } else {
      paired.push_back({parts[i].goal, "", "Not started: a part it needs did not finish.", false});
    }
  }
  {
    std::unique_lock l(list.lock);
    list.entries.clear();
  }
  env.publish_helpers({});
  return {memory::shorten_middle(team::lead_report(parts, paired, messages, {}), 12000), any_done, std::nullopt};
}

}  // namespace

HelperTools helper_tools(llm_client::ModelClient client) {
  return [client](std::string_view tool, std::string_view input, agent::TaskContext& ctx) -> agent::ToolOutcome {
    if (tool == "delegate") return run_delegate_tool(client, input, ctx);
    return run_team_tool(client, input, ctx);
  };
}

}  // namespace velk::commands
