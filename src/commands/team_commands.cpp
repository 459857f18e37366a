#include "commands/team_commands.hpp"

#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/run_state.hpp"
#include "agent/run.hpp"
#include "delegate/delegate.hpp"
#include "delegate/team_helper.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/task_scope.hpp"
#include "net/endpoints.hpp"
#include "sandbox_resources/resources.hpp"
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
    h.step = e.step;
    h.cost_usd = e.cost_usd;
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

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lets `stop_helper` reach the list of the running call until the call ends.
class HelperSlot {
 public:
  HelperSlot(const agent::AgentShared& agent, std::shared_ptr<delegate::HelperList> list) : agent_(agent) {
    std::lock_guard l(agent_.state().helper_slot_lock);
    agent_.state().stop_helper = [list](std::size_t index) { delegate::request_stop(*list, index); };
  }
  ~HelperSlot() {
    std::lock_guard l(agent_.state().helper_slot_lock);
    agent_.state().stop_helper = nullptr;
  }
  HelperSlot(const HelperSlot&) = delete;
  HelperSlot& operator=(const HelperSlot&) = delete;

 private:
  agent::AgentShared agent_;
};

// A team helper's model: the team model setting when it names one, else a route for the part's
// goal; every call marked as team work.
delegate::TeamAsk team_model(const llm_client::ModelClient& client, const settings::AppSettings& settings,
                             std::stop_token stop) {
  std::optional<agent::ModelChoice> choice = agent::parse_model_choice(settings.swarm_worker_model);
  return [client, choice, stop](const std::vector<llm_client::ChatMessage>& messages,
                                std::string_view goal) -> std::expected<delegate::TeamAnswer, std::string> {
    llm_client::ChatCompletionRequest request;
    request.messages = messages;
    request.temperature = 0.2f;
    request.max_tokens = 4000;
    llm_client::TaskValues values = llm_client::task_values();
    values.purpose = "team";
    values.stop = stop;
    llm_client::TaskScope scope(std::move(values));
    std::expected<llm_client::Completion, llm_client::LlmError> done;
    if (choice) {
      done = router::complete_with_model(client, request, choice->model, choice->tier);
    } else {
      router::RouteDecision decision = router::route_prompt(client, goal);
      done = router::complete(client, request, decision);
    }
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    return delegate::TeamAnswer{done->text, done->model, done->cost_usd};
  };
}

// The reports of the parts a part needs, in the order of its needs.
std::string needed_reports(const team::TeamPart& part, const std::vector<team::TeamPart>& plan,
                           const std::vector<std::optional<delegate::TeamHelperOutcome>>& results) {
  std::string out;
  for (auto need : part.needs)
    for (std::size_t i = 0; i < plan.size(); ++i)
      if (plan[i].number == need && results[i]) {
        if (!out.empty()) out += "\n\n";
        out += fmt::format("Part {}: {}", need, results[i]->report);
      }
  return out;
}

// Helpers at the same time: the setting, lowered to what the sandbox's processors and memory carry.
std::uint32_t team_width(const agent::TaskContext& ctx) {
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  if (auto usage = sandbox_resources::usage()) {
    if (usage->cpus > 0) cpus = usage->cpus;
    if (usage->mem_total > 0) memory = usage->mem_total;
  }
  return delegate::team_parallel(ctx.team_size, cpus, memory);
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
  HelperSlot slot(ctx.agent, env.helpers);
  env.set_note(delegate::team_note(parts.size()));
  std::vector<delegate::HelperEntry> shown = list.copy();
  env.publish_helpers(shown);
  auto last_publish = std::chrono::steady_clock::now();

  delegate::TeamContext team;
  team.model = team_model(client, ctx.task_settings, ctx.stop);
  team.sandbox = ctx.sandbox;
  agent::add_file_ops(team.sandbox);
  team.fetch_page = ctx.fetch_page;
  team.search_base = ctx.search_base.empty() ? net::endpoints::base("web_search") : ctx.search_base;
  team.autonomy = ctx.freedom;
  team.budget = delegate::team_budget(ctx.token_budget, status.tokens);
  team.cancelled = env.run.cancelled;
  team.stop = ctx.stop;

  const std::uint32_t width = team_width(ctx);
  team.mailbox = fmt::format("/home/velk/.velk/teams/t{}", unix_ms());
  const std::uint32_t first_step = status.step;
  std::vector<bool> reported(parts.size(), false);
  // Done and failed parts each get one step record; stopped ones none.
  auto refresh = [&](bool force) {
    auto current = list.copy();
    for (std::size_t i = 0; i < current.size() && i < parts.size(); ++i) {
      const auto& e = current[i];
      if (reported[i] || (e.state != "done" && e.state != "failed")) continue;
      reported[i] = true;
      agent::AgentStep step;
      step.step = 100000 + 16 * first_step + static_cast<std::uint32_t>(i);
      step.kind = "info";
      step.tool = "team_part";
      step.input = fmt::format("Part {}: {}", parts[i].number, parts[i].goal);
      step.output = e.report;
      step.ok = e.state == "done";
      agent::record_step(ctx.agent, std::move(step));
    }
    bool changed = current.size() != shown.size();
    for (std::size_t i = 0; !changed && i < current.size(); ++i) changed = current[i].state != shown[i].state;
    if (force || changed || std::chrono::steady_clock::now() - last_publish >= env.refresh_every) {
      shown = std::move(current);
      env.publish_helpers(shown);
      last_publish = std::chrono::steady_clock::now();
    }
  };

  std::vector<std::string> states(parts.size(), "waiting");
  std::vector<std::optional<delegate::TeamHelperOutcome>> results(parts.size());
  std::vector<std::string> warnings;
  for (;;) {
    if (env.run.cancelled && env.run.cancelled()) break;
    auto ready = team::ready_parts(parts, states);
    if (ready.empty()) break;
    if (ready.size() > width) ready.resize(width);
    std::vector<delegate::TeamHelperInput> inputs;
    for (auto i : ready) {
      states[i] = "working";
      list.update(i, [](delegate::HelperEntry& e) {
        e.state = "working";
        e.started = unix_ms();
      });
      inputs.push_back({parts[i], i, env.run.task_text, needed_reports(parts[i], parts, results)});
    }
    {
      // The whole wave ends before the next starts; the status follows it meanwhile.
      std::atomic<std::size_t> running{ready.size()};
      std::vector<std::jthread> wave;
      for (std::size_t k = 0; k < ready.size(); ++k)
        wave.emplace_back([&, k] {
          auto outcome = delegate::run_team_helper(team, inputs[k], list);
          const std::string state = outcome.done                            ? "done"
                                    : outcome.report.starts_with("Stopped") ? "stopped"
                                                                            : "failed";
          list.update(ready[k], [&](delegate::HelperEntry& e) {
            e.report = outcome.report;
            e.state = state;
            if (!outcome.done) e.line = std::string(helpers::first_chars(outcome.report, 140));
          });
          results[ready[k]] = std::move(outcome);
          --running;
        });
      while (running > 0) {
        auto until = std::chrono::steady_clock::now() + env.tick;
        while (running > 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        refresh(false);
      }
    }
    for (auto i : ready) {
      const auto& r = *results[i];
      states[i] = r.done ? "done" : r.report.starts_with("Stopped") ? "stopped" : "failed";
      warnings.insert(warnings.end(), r.warnings.begin(), r.warnings.end());
    }
    refresh(false);
  }

  std::vector<std::string> messages;
  if (ctx.sandbox.run) {
    auto drained = ctx.sandbox.run(team::mailbox_command(team.mailbox, "coordinator"), std::chrono::seconds(15), ctx.stop);
    messages = team::split_messages(drained.stdout_text);
    ctx.sandbox.run("rm -rf " + team::shell_quote(team.mailbox), std::chrono::seconds(15), ctx.stop);
  }
  std::vector<team::PartResult> paired;
  bool any_done = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (results[i]) {
      any_done = any_done || results[i]->done;
      paired.push_back({parts[i].goal, results[i]->model, results[i]->report, results[i]->done});
    } else {
      paired.push_back({parts[i].goal, "", "Not started: a part it needs did not finish.", false});
    }
  }
  // What the helpers' models cost belongs to the lead's task.
  double cost = 0;
  for (const auto& e : list.copy()) cost += e.cost_usd;
  agent::update_status(ctx.agent, [&](agent::AgentStatus& s) { s.cost_usd += cost; }, false);
  {
    std::unique_lock l(list.lock);
    list.entries.clear();
  }
  env.publish_helpers({});
  return {memory::shorten_middle(team::lead_report(parts, paired, messages, warnings), 12000), any_done, std::nullopt};
}

agent::ToolOutcome run_delegate_tool(const llm_client::ModelClient& client, std::string_view input, agent::TaskContext& ctx) {
  delegate::DelegateEnv env = helper_env(client, ctx);
  HelperSlot slot(ctx.agent, env.helpers);
  delegate::ToolOutcome done = delegate::run_delegate(env, input);
  return {std::move(done.text), done.ok, std::nullopt};
}

}  // namespace

HelperTools helper_tools(llm_client::ModelClient client) {
  return [client](std::string_view tool, std::string_view input, agent::TaskContext& ctx) -> agent::ToolOutcome {
    if (tool == "delegate") return run_delegate_tool(client, input, ctx);
    return run_team_tool(client, input, ctx);
  };
}

void register_team_commands(core::Dispatcher& d) {
  d.register_handler("stop_helper", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto index = args.get<std::uint64_t>("index");
    if (!index) return std::unexpected(index.error());
    auto& state = ctx.state.agent.state();
    std::lock_guard l(state.helper_slot_lock);
    if (!state.stop_helper) return core::Value(false);
    if (*index < std::numeric_limits<std::size_t>::max()) state.stop_helper(static_cast<std::size_t>(*index));
    return core::Value(true);
  });
}

}  // namespace velk::commands
