/*
 * Serves heartbeat requests from two sides, the window's commands and the code command's
 * forwarder, over one shared store, and connects that store to the background scheduler. Both
 * sides parse the input, settle the project before a save, call the store and turn its result into
 * JSON, with errors passed on as strings. For timed runs, the scheduler offers a due heartbeat to
 * the runner, whose task callback starts an ordinary agent task through the dispatcher and polls
 * until that run has ended. Store changes, chat updates and scheduler notices all leave as
 * "heartbeat-event".
 */
#include "commands/heartbeats_commands.hpp"

#include <cstdlib>
#include <thread>

#include "agent/run_state.hpp"
#include "chats/store.hpp"
#include "cloud_link/link.hpp"
#include "core/dispatcher.hpp"
#include "events/events.hpp"
#include "heartbeats/assist.hpp"
#include "heartbeats/record.hpp"
#include "heartbeats/runner.hpp"
#include "heartbeats/scheduler.hpp"
#include "heartbeats/schedule.hpp"
#include "heartbeats/store.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "projects/store.hpp"
#include "router/router.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/build_values.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Records in the window form: compact, keys in declared order (Value keeps member order).
Value record_value(const heartbeats::Heartbeat& h) { return Value::parse(heartbeats::heartbeat_to_json(h)); }

Answer record_answer(std::expected<heartbeats::Heartbeat, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return record_value(*r);
}

std::shared_ptr<heartbeats::Store> store_of(CommandContext& ctx) { return ctx.state.heartbeats.store; }

// A project that exists at the time of the save: the named one, else the active one.
void choose_project(heartbeats::Heartbeat& h) {
  auto& projects = projects::store();
  // Both save paths call this first, so a record naming a project that has since been deleted
  // moves to the active one instead of keeping a dead id.
  if (h.project.empty() || !projects.get(h.project)) h.project = projects.active().id;
}

std::expected<std::string, std::string> id_arg(const Args& args) { return args.get<std::string>("id"); }

// The chat-agent task of one heartbeat run, through the same command the window uses; waits for
// the task's end and reads its outcome from the agent's status.
heartbeats::RunTask agent_task(core::Dispatcher& dispatcher, std::chrono::milliseconds poll) {
  // The callback keeps a reference to the dispatcher, which must therefore outlive every run. It
  // blocks its thread until the agent task is over.
  return [&dispatcher, poll](const heartbeats::TaskRequest& r,
                             std::stop_token stop) -> std::expected<heartbeats::TaskOutcome, std::string> {
    core::Payload payload;
    Value history = Value::array();
    for (const auto& t : r.history) history.push_back({{"prompt", t.prompt}, {"answer", t.answer}});
    payload.value = {{"prompt", r.prompt}, {"history", history}, {"chat", r.chat}};
    // The key is left out, not sent empty, when the request names no project.
    if (!r.project.empty()) payload.value["projectId"] = r.project;
    auto started = dispatcher.call("start_agent_task", std::move(payload));
    if (!started) return std::unexpected(started.error());
    agent::AgentShared agent = dispatcher.state().agent;
    // The run this start began: its number stands in the status until the run has ended, and its
    // outcome is then read from its own record, never from a task that started after it.
    const std::uint64_t number = agent::run_number_of(agent::status_copy(agent).run);
    bool cancelled = false;
    std::optional<agent::RunRecord> ended;
    while (!(ended = agent::run_record(agent, number))) {
      agent::AgentStatus now = agent::status_copy(agent);
      // If this start was run 7 and the status already shows 8, run 7 is over and nothing in that
      // status belongs to it.
      const bool ours = agent::run_number_of(now.run) == number;
      if (!ours || !agent::is_busy_word(now.status)) {
        // Over without a record (it ended abnormally): whatever its status says, or failed.
        if ((ended = agent::run_record(agent, number))) break;
        // A status that still carries our number is kept as it stands. Otherwise a blank one is
        // used, so that another run's answer and cost never end up in this outcome.
        ended = agent::RunRecord{number, ours ? now : agent::AgentStatus{}, {}};
        if (!ours) ended->status.status = "failed";
        break;
      }
      // Reached only when the status just read shows our run still busy, so a stop is not aimed at
      // a later task. The flag keeps the cancel to one call, and polling goes on because the
      // outcome still has to be read from the cancelled run.
      if (stop.stop_requested() && !cancelled) {
        agent::cancel_task(agent);
        cancelled = true;
      }
      std::this_thread::sleep_for(poll);
    }
    // Every way out of the loop has filled `ended`, so it can be read here without a check.
    const agent::AgentStatus& s = ended->status;
    heartbeats::TaskOutcome o;
    o.status = s.status;
    o.answer = s.answer;
    o.cost_usd = s.cost_usd;
    o.cost_assumed = s.cost_assumed;
    o.run = s.run;
    o.model = s.model;
    o.steps = nlohmann::json::array();
    // Going through text gives plain nlohmann::json whatever JSON type step_json returns.
    for (const auto& step : ended->steps) o.steps.push_back(nlohmann::json::parse(agent::step_json(step).dump()));
    return o;
  };
}

heartbeats::ChatAccess chat_access() {
  heartbeats::ChatAccess c;
  // Searches the whole chat list by id; a chat without an "id" compares as the empty string. No
  // match gives nullopt, not an error.
  c.load = [](std::string_view id) -> std::optional<nlohmann::json> {
    for (auto& chat : chats::store().list())
      if (chat.value("id", std::string()) == id) return std::move(chat);
    return std::nullopt;
  };
  c.update = [](std::string_view id, const heartbeats::ChatAccess::Change& change) -> std::expected<void, std::string> {
    // The change runs inside the store's update and gets the stored chat, or nullopt if there is
    // none. An error it returns takes the place of a new chat.
    auto saved = chats::store().update(id, [&](std::optional<nlohmann::json> stored) -> std::expected<nlohmann::json, std::string> {
      return change(std::move(stored));
    });
    // Sent only after a successful update, so listeners are not told to reload a chat that did not
    // change.
    if (saved) events::emit("heartbeat-event", nlohmann::json{{"kind", "chat"}, {"chat", std::string(id)}});
    return saved;
  };
  return c;
}

// The assistant's model: one route decision per call, every attempt at low effort on it.
heartbeats::AssistModel assist_model(const llm_client::ModelClient& client, std::stop_token stop) {
  // Both callbacks must see the same decision, hence the shared pointer; captured by value, each
  // would hold its own copy. choose_route has to run before complete, which otherwise works with a
  // default-constructed decision.
  auto decision = std::make_shared<router::RouteDecision>();
  heartbeats::AssistModel m;
  m.choose_route = [client, decision](std::string_view task) { *decision = router::route_task(client, task, ""); };
  m.complete = [client, decision, stop](const heartbeats::AssistRequest& r) -> std::expected<std::string, std::string> {
    llm_client::ChatCompletionRequest request;
    for (const auto& t : r.messages) request.messages.push_back(llm_client::message_new(t.role, t.text));
    request.temperature = static_cast<float>(r.temperature);
    request.max_tokens = r.max_tokens;
    // Effort and stop are not set on the request but travel in the task values, so the scope has
    // to be open before router::complete is called and stay open until it returns.
    llm_client::TaskValues values = llm_client::task_values();
    values.effort = "low";
    values.stop = stop;
    llm_client::TaskScope scope(std::move(values));
    auto done = router::complete(client, request, *decision);
    // Falls back to the error code when the message is empty, so the caller does not get a blank
    // error.
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    return done->text;
  };
  return m;
}

std::expected<nlohmann::ordered_json, std::string> assist_once(const llm_client::ModelClient& client,
                                                               const nlohmann::json& turns, std::string_view lang,
                                                               std::stop_token stop) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The model is built anew for each call, so a route decision is never carried over from one
  // assistant call to the next.
  return heartbeats::assist(turns, lang, heartbeats::local_day_time(now, nullptr), assist_model(client, stop));
}

}  // namespace

// The returned function holds its own copies of the store pointer and the client, taken now, and
// no reference to `state`.
HeartbeatForward heartbeat_forward(core::AppState& state) {
  std::shared_ptr<heartbeats::Store> store = state.heartbeats.store;
  llm_client::ModelClient client = state.llm.client;
  return [store, client](std::string_view method, const nlohmann::json& p) -> std::expected<nlohmann::json, std::string> {
    auto record = [](std::expected<heartbeats::Heartbeat, std::string> r) -> std::expected<nlohmann::json, std::string> {
      if (!r) return std::unexpected(r.error());
      return heartbeats::heartbeat_to_value(*r);
    };
    // contains() must come before [], because reading a missing key from a const json object is
    // undefined. A missing or non-string id becomes "" and is left to the store to judge.
    const std::string id = p.is_object() && p.contains("id") && p["id"].is_string() ? p["id"].get<std::string>() : "";
    // Tested before the method name, so without a store even the list, the assistant and unknown
    // operations answer "hb_not_found".
    if (!store) return std::unexpected(std::string("hb_not_found"));
    if (method == "heartbeats") return nlohmann::json{{"heartbeats", heartbeats::list_to_value(store->list())}};
    if (method == "heartbeat_save") {
      // A missing heartbeat is passed on as null, which leaves the verdict and the error text to
      // heartbeat_from_value.
      auto h = heartbeats::heartbeat_from_value(p.is_object() && p.contains("heartbeat") ? p["heartbeat"] : nlohmann::json());
      if (!h) return std::unexpected(h.error());
      choose_project(*h);
      return record(store->save(std::move(*h)));
    }
    if (method == "heartbeat_delete") {
      if (auto done = store->remove(id); !done) return std::unexpected(done.error());
      return nlohmann::json();
    }
    if (method == "heartbeat_run") return record(store->run_now(id));
    if (method == "heartbeat_assist") {
      // The empty stop token at the end can never be triggered, so this call runs to its end; the
      // window's command passes its own token instead.
      auto answer = assist_once(client, p.is_object() && p.contains("turns") ? p["turns"] : nlohmann::json(),
                                p.is_object() && p.contains("lang") && p["lang"].is_string() ? p["lang"].get<std::string>() : "",
                                {});
      if (!answer) return std::unexpected(answer.error());
      return nlohmann::json::parse(answer->dump());
    }
    return std::unexpected(fmt::format("unknown heartbeat operation {}", method));
  };
}

HeartbeatRunOptions heartbeat_run_options() {
  HeartbeatRunOptions o;
  if (const char* tick = util::test_env("VELK_HEARTBEAT_TICK_MS"); tick && *tick) {
    char* end = nullptr;
    long ms = std::strtol(tick, &end, 10);
    // The whole text must be a number from 10 to 10000: "250" gives a 250 ms tick, while "250ms",
    // "5" and "20000" leave the default period in place.
    if (end && *end == '\0' && ms >= 10 && ms <= 10'000) o.period = std::chrono::milliseconds(ms);
  }
  return o;
}

// Each handler checks its arguments before it touches the store, so a call with bad arguments
// changes nothing.
void register_heartbeats_commands(core::Dispatcher& d) {
  d.register_handler("list_heartbeats", [](const Args&, CommandContext& ctx) -> Answer {
    return Value::parse(heartbeats::list_to_json(store_of(ctx)->list()));
  });
  d.register_handler("save_heartbeat", [](const Args& args, CommandContext& ctx) -> Answer {
    auto raw = args.get<nlohmann::json>("heartbeat");
    if (!raw) return std::unexpected(raw.error());
    auto h = heartbeats::heartbeat_from_value(*raw);
    if (!h) return std::unexpected(fmt::format("invalid args `heartbeat` for command `save_heartbeat`: {}", h.error()));
    choose_project(*h);
    return record_answer(store_of(ctx)->save(std::move(*h)));
  });
  d.register_handler("delete_heartbeat", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = id_arg(args);
    if (!id) return std::unexpected(id.error());
    if (auto done = store_of(ctx)->remove(*id); !done) return std::unexpected(done.error());
    return Value();
  });
  d.register_handler("heartbeat_run_now", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = id_arg(args);
    if (!id) return std::unexpected(id.error());
    return record_answer(store_of(ctx)->run_now(*id));
  });
  d.register_handler("heartbeat_started", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = id_arg(args);
    if (!id) return std::unexpected(id.error());
    return record_answer(store_of(ctx)->started(*id));
  });
  d.register_handler("heartbeat_finished", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = id_arg(args);
    if (!id) return std::unexpected(id.error());
    auto status = args.get<std::string>("status");
    if (!status) return std::unexpected(status.error());
    // Two layers: the outer one fails on an unusable value, the inner one may be empty. The empty
    // case goes to the store as it is, so an unknown cost stays distinct from 0.
    auto cost = args.get<std::optional<double>>("costUsd");
    if (!cost) return std::unexpected(cost.error());
    return record_answer(store_of(ctx)->finished(*id, *status, *cost));
  });
  d.register_handler("heartbeat_assist", [](const Args& args, CommandContext& ctx) -> Answer {
    auto turns = args.get<std::optional<nlohmann::json>>("turns");
    if (!turns) return std::unexpected(turns.error());
    auto lang = args.get<std::optional<std::string>>("lang");
    if (!lang) return std::unexpected(lang.error());
    // Absent turns become null and an absent language "", the same defaults the forwarder uses.
    auto answer = assist_once(ctx.state.llm.client, turns->value_or(nlohmann::json()), lang->value_or(""), ctx.stop);
    if (!answer) return std::unexpected(answer.error());
    return Value::parse(answer->dump());
  });
}

void start_heartbeats(core::Dispatcher& dispatcher, HeartbeatRunOptions options) {
  core::AppState& state = dispatcher.state();
  std::shared_ptr<heartbeats::Store> store = state.heartbeats.store;
  if (!store) return;
  // Set before the scheduler task exists, so changes made by its first runs are reported too.
  store->on_change([] { events::emit("heartbeat-event", nlohmann::json{{"kind", "changed"}}); });

  agent::AgentShared agent = state.agent;
  heartbeats::RunnerEnv run;
  run.store = store;
  run.run_task = agent_task(dispatcher, options.poll);
  run.chats = chat_access();
  run.agent_busy = [agent] { return agent.is_busy(); };
  // A run blocks until its agent task ends, so the runner is given a way to put that work on a
  // task of its own.
  run.spawn = [](std::function<void(std::stop_token)> work) { util::spawn_task("heartbeat run", std::move(work)); };
  auto runner = std::make_shared<heartbeats::Runner>(std::move(run));

  heartbeats::SchedulerEnv env;
  env.store = store;
  env.agent_busy = [agent] { return agent.is_busy(); };
  // The cloud rule: on a paid plan only the account's leading device runs heartbeats.
  env.cloud = [link = state.cloud]() -> std::optional<heartbeats::CloudStatus> {
    if (!link) return std::nullopt;
    const cloud_link::CloudStatus s = cloud_link::status_copy(*link);
    return heartbeats::CloudStatus{.logged_in = s.logged_in, .enabled = s.enabled, .leader = s.leader, .plan = s.plan};
  };
  env.emit = [](const nlohmann::json& payload) { events::emit("heartbeat-event", payload); };
  env.on_due = [runner](const heartbeats::Heartbeat& h) {
    // A refused offer is only logged; nothing is queued here.
    if (!runner->offer(h)) util::logf("HEARTBEATS", "Heartbeat {} wartet: ein Lauf oder eine Aufgabe läuft noch", h.id);
  };
  env.period = options.period;
  env.repeat_guard = options.repeat_guard;
  // The environment moves into the task and from there into the scheduler, which lives on that
  // task's stack and keeps the runner alive through on_due.
  util::spawn_task("heartbeat scheduler", [env = std::move(env)](std::stop_token stop) mutable {
    heartbeats::Scheduler scheduler(std::move(env));
    scheduler.run(stop);
  });
}

}  // namespace velk::commands
