/*
 * Builds the callbacks through which `delegate` and `team` calls run helpers for a chat task, and
 * answers the command that stops one of them. Both tools start from one environment made from the
 * task context; the team run takes its callbacks and helper list from there and adds its own
 * model, budget and sandbox. While a call runs, a slot in the shared agent state leads to its
 * helper list, and `stop_helper` goes through that slot under the same lock. The callbacks hold
 * copies of ports, handles and the stop token, never a reference to the context.
 */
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
#include "delegate/team_run.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/cost_account.hpp"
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


// The status has its own entry type, so a field added to the delegate's entry shows up there only
// once it is copied here too.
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

// A helper's model: the model the helper setting names, else the one the user chose for the chat,
// else a route chosen for the part.
delegate::AskModel helper_model(const llm_client::ModelClient& client, std::string_view setting,
                                std::string_view chat_model, std::uint32_t max_tokens, std::optional<std::string> purpose,
                                std::stop_token stop, bool book_cost) {
  // Parsed once, when the callback is made, so all its requests share the same choice. With
  // neither text parsed, `choice` stays empty and each request is routed anew.
  std::optional<agent::ModelChoice> choice = agent::parse_model_choice(setting);
  if (!choice) choice = agent::parse_model_choice(chat_model);
  return [client, choice, max_tokens, purpose, stop, book_cost](const std::vector<llm_client::ChatMessage>& messages,
                                                     std::string_view goal) -> std::expected<delegate::ModelReply, std::string> {
    llm_client::ChatCompletionRequest request;
    request.messages = messages;
    request.temperature = 0.2f;
    request.max_tokens = max_tokens;
    // Starts from the values already in force, so a request without its own purpose keeps the
    // current one.
    llm_client::TaskValues values = llm_client::task_values();
    if (purpose) values.purpose = purpose;
    values.stop = stop;
    // Lives until the callback returns, so the model call and the cost booking both happen inside
    // the scope.
    llm_client::TaskScope scope(std::move(values));
    std::expected<llm_client::Completion, llm_client::LlmError> done;
    if (choice) {
      done = router::complete_chosen(client, request, choice->model, choice->tier);
    } else {
      // The route is judged by the goal alone, while the request carries the full message list.
      router::RouteDecision decision = router::route_prompt(client, goal);
      done = router::complete(client, request, decision);
    }
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    // A failed request has already returned, so only completed ones are booked. The team passes
    // false and adds its cost through `add_cost`; booking here as well would count it twice.
    if (book_cost) llm_client::book_task_cost(*done);
    return delegate::ModelReply{done->text, done->model, done->cost_usd};
  };
}

// What every helper of a call shares: the model on the lead's choice, the sandbox tools, the cancel
// check and the status publication of the helper list.
delegate::DelegateEnv helper_env(const llm_client::ModelClient& client, agent::TaskContext& ctx) {
  delegate::DelegateEnv env;
  env.helper_limit = ctx.helper_limit;
  // A delegate helper's cost goes straight to the task; a team's helpers are summed at its end.
  env.run.model =
      helper_model(client, ctx.task_settings.subagent_model, ctx.task_settings.chat_model, 2000, std::nullopt, ctx.stop, true);
  agent::SandboxPort sandbox = ctx.sandbox;
  std::stop_token stop = ctx.stop;
  // Each tool is set only if the context offers its port; otherwise the callback stays empty.
  if (sandbox.run) {
    env.run.tools.run_command = [sandbox, stop](std::string_view command) -> std::expected<std::string, std::string> {
      // A failing command is still a value, not an error, so the helper can read why: exit code 1
      // with "a" on stdout gives "exit 1", then "a" on the next line.
      agent::SandboxOutput out = sandbox.run(command, std::chrono::seconds(60), stop);
      return memory::shorten_middle(fmt::format("exit {}\n{}{}", out.code, out.stdout_text, out.stderr_text), 3500);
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
  // Either source ends the helpers: the task's stop token or the agent's cancel flag, both read
  // afresh at each check.
  env.run.cancelled = [agent, stop] { return stop.stop_requested() || agent.state().cancel.load(); };
  env.set_note = [agent](const std::string& note) {
    agent::update_status(agent, [&](agent::AgentStatus& s) { s.last_thought = note; });
  };
  // Each publication replaces the whole list. It is converted beforehand, so the update itself
  // only assigns.
  env.publish_helpers = [agent](const std::vector<delegate::HelperEntry>& list) {
    auto entries = status_entries(list);
    agent::update_status(agent, [&](agent::AgentStatus& s) { s.helpers = entries; });
  };
  return env;
}


// Lets `stop_helper` reach the list of the running call until the call ends.
class HelperSlot {
 public:
  // The callback holds a shared pointer, so the list stays alive as long as the slot can reach it.
  HelperSlot(const agent::AgentShared& agent, std::shared_ptr<delegate::HelperList> list) : agent_(agent) {
    std::lock_guard l(agent_.state().helper_slot_lock);
    agent_.state().stop_helper = [list](std::size_t index) { delegate::request_stop(*list, index); };
  }
  // Waits for the lock, so a stop request under way finishes first and later ones find the slot
  // empty.
  ~HelperSlot() {
    std::lock_guard l(agent_.state().helper_slot_lock);
    agent_.state().stop_helper = nullptr;
  }
  // A copy's destructor would empty the slot while the call still runs.
  HelperSlot(const HelperSlot&) = delete;
  HelperSlot& operator=(const HelperSlot&) = delete;

 private:
  agent::AgentShared agent_;
};

// The sandbox's processors and memory, where the probe answers.
void measure_sandbox(delegate::TeamRun& run) {
  // A missing answer or a zero leaves the run's own default in place.
  if (auto usage = sandbox_resources::usage()) {
    if (usage->cpus > 0) run.cpus = usage->cpus;
    if (usage->mem_total > 0) run.memory = usage->mem_total;
  }
}

agent::ToolOutcome run_team_tool(const llm_client::ModelClient& client, std::string_view input, agent::TaskContext& ctx) {
  delegate::DelegateEnv env = helper_env(client, ctx);
  // A snapshot from the start of the call: tier, remaining budget and lead step are all taken from
  // it.
  agent::AgentStatus status = agent::status_copy(ctx.agent);
  delegate::TeamRun run;
  run.enabled = ctx.team_enabled;
  if (status.route) run.requested_tier = status.route->requested_tier;
  run.team_size = ctx.team_size;
  run.budget = delegate::team_budget(ctx.token_budget, status.tokens);
  run.lead_step = status.step;
  run.model = helper_model(client, ctx.task_settings.swarm_worker_model, ctx.task_settings.chat_model, 4000, "team", ctx.stop,
                           false);
  run.sandbox = ctx.sandbox;
  // Applied to the run's own port object, after the copy from the context.
  agent::add_file_ops(run.sandbox);
  run.fetch_page = ctx.fetch_page;
  run.search_base = ctx.search_base.empty() ? net::endpoints::base("web_search") : ctx.search_base;
  run.autonomy = ctx.freedom;
  run.stop = ctx.stop;
  run.cancelled = env.run.cancelled;
  run.task_text = env.run.task_text;
  run.set_note = env.set_note;
  run.publish_helpers = env.publish_helpers;
  agent::AgentShared agent = ctx.agent;
  run.record_step = [agent](agent::AgentStep step) { agent::record_step(agent, std::move(step)); };
  run.add_cost = [agent](double cost) {
    agent::update_status(agent, [&](agent::AgentStatus& s) { s.cost_usd += cost; }, false);
  };
  run.measure = [](delegate::TeamRun& r) { measure_sandbox(r); };
  // The run and the slot share one list, so a stop flag set through the slot is visible to the
  // run.
  run.helpers = env.helpers;
  // Has to stay a named local: it must outlive `run_team`, or the helpers could not be stopped
  // while it works.
  HelperSlot slot(ctx.agent, env.helpers);
  delegate::ToolOutcome done = delegate::run_team(run, input);
  return {std::move(done.text), done.ok, std::nullopt};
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
    // Every name other than `delegate` lands here, so the caller must pass only these two tools.
    return run_team_tool(client, input, ctx);
  };
}

void register_team_commands(core::Dispatcher& d) {
  d.register_handler("stop_helper", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto index = args.get<std::uint64_t>("index");
    if (!index) return std::unexpected(index.error());
    auto& state = ctx.state.agent.state();
    // Held across the callback too, so the call's end can't clear the slot in between.
    std::lock_guard l(state.helper_slot_lock);
    if (!state.stop_helper) return core::Value(false);
    // Guards the narrowing: with a 32-bit size, 4294967297 would otherwise become 1 and stop the
    // wrong helper.
    if (*index < std::numeric_limits<std::size_t>::max()) state.stop_helper(static_cast<std::size_t>(*index));
    return core::Value(true);
  });
}

}  // namespace velk::commands
