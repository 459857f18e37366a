#include "code/exec/subagent.hpp"

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/executor.hpp"
#include "code/mod/paths.hpp"
#include "shell_read/verdicts.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/patch.hpp"
#include "code/tools/text_helpers.hpp"
#include "code/tools/tools_prompt.hpp"
#include "helpers/text.hpp"
#include "llm_client/cost_account.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"
#include "util/ascii.hpp"
#include "util/tasks.hpp"
#include "code/exec/claims.hpp"

namespace velk::code::exec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStepLimit = 30;
constexpr std::size_t kCallsPerReply = 12;

std::string cut_chars(std::string_view text, std::size_t n) {
  std::string_view head = helpers::first_chars(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += "…";
  return out;
}

// What a sub-agent is running as.
struct Run {
  Run(const AgentDef& d, Msg m) : def(d), msg(std::move(m)) {}
  const AgentDef& def;
  Msg msg;
  std::string log;
  bool team = false;
  std::string helper;
  std::vector<std::string> claims;
  std::optional<tools::ModelChoice> choice;
  Clock::time_point start = Clock::now();
};

llm_client::ChatMessage chat(std::string role, std::string content) {
  llm_client::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

bool any_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

std::optional<tools::ModelChoice> parse_choice(std::string_view text) {
  // No hosted-plan status is known here, and then every model counts as served.
  return tools::parse_model_choice(text, false, [](std::string_view, bool) { return true; });
}

std::optional<tools::ModelChoice> model_choice(TurnContext& ctx, const AgentDef& def, std::string_view task) {
  if (any_of(def.model, {"opus", "sonnet", "haiku"}) && ctx.model_client) {
    std::string_view effort = def.model == "opus" ? "ultra" : def.model == "sonnet" ? "high" : "low";
    router::RouteDecision d = router::route_code_task(*ctx.model_client, task, effort);
    if (!d.model.empty()) return tools::ModelChoice{d.tier, d.model};
  } else if (def.model == "inherit") {
    return std::nullopt;
  }
  if (auto c = parse_choice(def.model)) return c;
  std::string setting = ctx.settings ? ctx.settings().subagent_model : std::string();
  return parse_choice(setting);
}

bool on_local_model(TurnContext& ctx) {
  if (ctx.fixed_model) return ctx.fixed_model->tier == 1;
  std::lock_guard lock(ctx.route->lock);
  return ctx.route->decision.tier == 1;
}

std::string tools_text(const AgentDef& def) {
  if (all_read_only(def)) return std::string(read_only_tools_text());
  std::string allowed;
  for (const std::string& name : tool_set_names()) {
    if (!agent_allows_tool(def, name)) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += name;
  }
  return std::string(tools::tools_prompt_full()) + "\n\nYou may use only these tools: " + allowed + ".";
}

std::string team_section(const Run& run) {
  std::string claims;
  for (const std::string& c : run.claims) claims += (claims.empty() ? "" : ", ") + c;
  return "\n\nYou are " + run.helper + " in a team. Change only these files and folders: " + claims +
         ". To tell another sub-agent or the main agent something: <send_message to=\"helper-N|main\">text</send_message>. "
         "Messages for you arrive before your next step.";
}

std::string system_prompt(TurnContext& ctx, const Run& run) {
  std::string tools = tools_text(run.def);
  if (run.team) tools += team_section(run);
  const std::string closing = "When you are done, reply without tool blocks: that reply is your report to the main agent.";
  std::string folder = "Project folder: " + ctx.project + " (Linux sandbox).";
  if (on_local_model(ctx)) return run.def.prompt + "\n\n" + folder + "\n\n" + tools + "\n" + closing;
  return folder + "\n\n" + tools + "\n" + closing + "\n\n" + run.def.prompt;
}

struct ModelAnswer {
  enum class Kind { reply, stopped, failed } kind = Kind::reply;
  std::string text;
};

ModelAnswer call_model(TurnContext& ctx, Run& run, const std::vector<llm_client::ChatMessage>& conversation,
                       std::uint32_t step_index) {
  if (!ctx.model_client) return {ModelAnswer::Kind::failed, "no model client is available"};
  llm_client::ModelClient client = *ctx.model_client;
  std::optional<tools::ModelChoice> choice = run.choice ? run.choice : ctx.fixed_model;
  router::RouteDecision decision;
  {
    std::lock_guard lock(ctx.route->lock);
    decision = ctx.route->decision;
  }
  llm_client::ChatCompletionRequest request;
  request.messages = conversation;
  // The model call runs on another thread: it takes the turn's task values along, without the
  // main reply's streaming.
  llm_client::TaskValues values = llm_client::task_values();
  values.on_delta = {};
  auto future = util::run_blocking("subagent-model", [client, choice, decision, request, values]() mutable {
    llm_client::TaskScope scope(std::move(values));
    auto done = choice ? router::complete_with_model(client, request, choice->model, choice->tier)
                       : router::complete(client, request, decision);
    if (!done) return std::expected<std::string, std::string>(std::unexpected(done.error().message));
    llm_client::book_task_cost(*done);
    return std::expected<std::string, std::string>(done->text);
  });
  auto next_tick = Clock::now() + std::chrono::seconds(20);
  while (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready) {
    if (ctx.stop_requested()) return {ModelAnswer::Kind::stopped, {}};
    if (Clock::now() >= next_tick) {
      next_tick += std::chrono::seconds(20);
      subagent_progress(run.msg, step_index, run.start, run.log);
      emit_msg_event(ctx.session_id, run.msg);
    }
  }
  auto reply = future.get();
  if (!reply) return {ModelAnswer::Kind::failed, reply.error()};
  return {ModelAnswer::Kind::reply, *reply};
}

void deliver_messages(TurnContext& ctx, Run& run, std::vector<llm_client::ChatMessage>& conversation) {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(ctx.mailbox_lock);
    auto it = ctx.mailbox.find(run.helper);
    if (it == ctx.mailbox.end()) return;
    waiting = std::move(it->second);
    ctx.mailbox.erase(it);
  }
  if (waiting.empty()) return;
  std::string text = "Messages for you:\n";
  for (std::size_t i = 0; i < waiting.size(); ++i) text += (i ? "\n" : "") + waiting[i];
  conversation.push_back(chat("user", text));
}

std::string send_message(TurnContext& ctx, const Run& run, const ToolCall& call) {
  std::string to = helpers::to_lower(helpers::trim(tools::attr(call, "to")));
  std::optional<std::string> recipient;
  if (to == "coordinator" || to == "koordinator" || to == "main") {
    recipient = "main";
  } else if (auto role = canonical_role(to); role && *role != "coordinator") {
    recipient = *role;
  }
  if (!run.team || !recipient) {
    return tool_result_text(ctx, call, "send_message works only in a team, to=\"helper-N\" or to=\"main\".", true);
  }
  std::string text = cut_chars(helpers::trim(call.body), 2000);
  {
    std::lock_guard lock(ctx.mailbox_lock);
    ctx.mailbox[*recipient].push_back(run.helper + ": " + text);
  }
  return tool_result_text(ctx, call, "Sent to " + *recipient + ".", false);
}

// The answer the turn loop gives a file change whose closing tag never came: nothing is written.
std::string truncated_write(const ToolCall& call) {
  return fmt::format(
      "<result tool=\"{0}\" path=\"{1}\" error=\"true\">\nYour reply was cut off at the output limit before </{0}> "
      "\u2013 NOTHING was written. Write long files in parts: first <write> with the beginning (up to ~300 lines), then "
      "add the rest with further <edit> blocks that append after the last lines.\n</result>",
      call.name, tools::path_attr(call));
}

struct CallsOutcome {
  std::vector<std::string> results;
  bool stopped = false;
};

CallsOutcome run_calls(TurnContext& ctx, Run& run, const std::vector<ToolCall>& calls, std::string_view model) {
  CallsOutcome out;
  for (std::size_t i = 0; i < calls.size() && i < kCallsPerReply; ++i) {
    const ToolCall& call = calls[i];
    bool read_only_line = call.name == "bash" && !tools::attr_true(call, "background") &&
                          shell_read::is_read_only_line(helpers::trim(call.body));
    bool allowed = agent_allows_tool(run.def, call.name) ||
                   (read_only_line && (!run.def.tools || std::find(run.def.tools->begin(), run.def.tools->end(),
                                                                   "bash_ro") != run.def.tools->end()));
    run.log += "\u00b7 " + tools::tool_call_label(call) + "\n";
    run.msg.output = run.log;
    emit_msg_event(ctx.session_id, run.msg);
    if (call.name == "done") continue;
    if (call.name == "send_message") {
      out.results.push_back(send_message(ctx, run, call));
      continue;
    }
    if (!allowed) {
      out.results.push_back(
          tool_result_text(ctx, call, "Not available for the sub-agent \"" + run.def.name + "\".", true));
      continue;
    }
    if (changes_files(call.name) && call.unclosed) {
      out.results.push_back(truncated_write(call));
      continue;
    }
    if (run.team && changes_files(call.name)) {
      std::vector<std::string> outside;
      for (const std::string& p : write_targets(ctx, call)) {
        if (!path_in_list(p, run.claims)) outside.push_back(p);
      }
      if (!outside.empty()) {
        std::string paths, claims;
        for (const auto& p : outside) paths += (paths.empty() ? "" : ", ") + p;
        for (const auto& c : run.claims) claims += (claims.empty() ? "" : ", ") + c;
        out.results.push_back(tool_result_text(
            ctx, call, "Refused: " + paths + " is not one of your files (" + claims + "). Ask the main agent with send_message.",
            true));
        continue;
      }
    }
    if (call.name == "todos") {
      out.results.push_back(tool_result_text(ctx, call, "Sub-agents keep no task list; just work through the steps.", false));
      continue;
    }
    // Every other call, read-only ones included, passes the runner: the project's deny rules,
    // hooks and the permission gate apply to sub-agents as they do to the main agent.
    CallResult r = run_tool_call(ctx, call, model);
    if (r.stop) {
      out.stopped = true;
      return out;
    }
    out.results.push_back(std::move(r.block));
  }
  return out;
}

std::string subagent_loop(TurnContext& ctx, const ToolCall& call, Run& run, std::string_view model) {
  std::string task = std::string(tools::attr(call, "description")) + "\n\n" + call.body;
  settings::AppSettings settings = ctx.settings ? ctx.settings() : settings::AppSettings{};
  std::string_view claims = tools::attr(call, "claims");
  std::string id(tools::attr(call, "id"));
  run.helper = "helper-" + (id.empty() ? std::string("1") : id);
  run.team = settings.swarm_enabled && !claims.empty();
  if (run.team) {
    run.claims = code::exec::claims_attr(claims, ctx.project, [](std::string_view p) {
      return normalize_path(p).value_or(std::string(p));
    });
  }
  std::vector<llm_client::ChatMessage> conversation{chat("system", system_prompt(ctx, run)), chat("user", task)};
  run.choice = model_choice(ctx, run.def, task);

  bool hook_ran = false;
  for (std::uint32_t steps = 0;;) {
    if (steps >= kStepLimit) return "The sub-agent ran out of steps; its findings so far:\n" + run.log;
    std::uint32_t index = steps++;
    if (ctx.stop_requested()) return "Stopped.";
    if (run.team) deliver_messages(ctx, run, conversation);
    subagent_progress(run.msg, index, run.start, run.log);
    emit_msg_event(ctx.session_id, run.msg);
    ModelAnswer answer = call_model(ctx, run, conversation, index);
    if (answer.kind == ModelAnswer::Kind::stopped) return "Stopped.";
    if (answer.kind == ModelAnswer::Kind::failed) return "The sub-agent failed: " + answer.text;
    tools::ParsedReply reply = tools::parse_tool_calls(answer.text);
    conversation.push_back(chat("assistant", answer.text));
    bool only_done = !reply.calls.empty() && std::all_of(reply.calls.begin(), reply.calls.end(),
                                                         [](const ToolCall& c) { return c.name == "done"; });
    if (reply.calls.empty() || only_done) {
      if (!hook_ran && ctx.hooks.active("SubagentStop")) {
        hook_ran = true;
        Json payload{{"hook_event_name", "SubagentStop"},
                     {"session_id", ctx.session_id},
                     {"cwd", ctx.project},
                     {"agent", run.def.name},
                     {"stop_hook_active", false}};
        HookAnswer a = ctx.hooks.run("SubagentStop", payload, run.def.name);
        if (a.decision == HookAnswer::Decision::deny) {
          run.log += "\u00b7 [hook] " + a.reason + "\n";
          conversation.push_back(chat("user", "A SubagentStop hook of the project does not let you finish yet:\n" + a.reason +
                                                  "\nContinue with the work."));
          continue;
        }
      }
      run.msg.output = trimmed(run.log) + "\n\n" + reply.text;
      return reply.text;
    }
    CallsOutcome outcome = run_calls(ctx, run, reply.calls, model);
    if (outcome.stopped) return "The user stopped the sub-agent. Its work so far:\n" + run.log;
    if (ctx.check_changes) {
      for (std::string& note : ctx.check_changes(ctx)) outcome.results.push_back(std::move(note));
    }
    std::string results;
    for (std::size_t i = 0; i < outcome.results.size(); ++i) results += (i ? "\n\n" : "") + outcome.results[i];
    conversation.push_back(chat("user", results));
  }
}

}  // namespace

std::string_view read_only_tools_text() {
  static const std::string text =
      "Tools (XML blocks, several per reply allowed):\n"
      "<read path=\"…\" offset=\"1\" limit=\"400\"/>  <list path=\".\" depth=\"2\"/>  <glob pattern=\"**/*.ts\"/>  "
      "<grep pattern=\"regex\" path=\".\" glob=\"*.ts\" ignore_case=\"true\" output_mode=\"content\"/> (default: only "
      "the matching files)  <bash>read-only command</bash>  <fetch url=\"…\"/>  <search query=\"…\"/>";
  return text;
}

const AgentDef* subagent_type(const std::vector<AgentDef>& defs, const ToolCall& call) {
  std::string_view wanted = tools::attr(call, "agent");
  if (wanted.empty()) wanted = tools::attr(call, "subagent_type");
  std::string name = wanted.empty() ? std::string("explore") : util::lower_ascii(wanted);
  for (const AgentDef& d : defs) {
    if (util::lower_ascii(d.name) == name) return &d;
  }
  return nullptr;
}

bool agent_allows_tool(const AgentDef& def, std::string_view tool) {
  if (tool == "task" || tool == "plan") return false;
  if (!def.tools || tool == "done") return true;
  return std::find(def.tools->begin(), def.tools->end(), tool) != def.tools->end();
}

bool all_read_only(const AgentDef& def) { return tools::all_read_only(def.tools); }

void subagent_progress(Msg& msg, std::uint32_t step_index, Clock::time_point start, std::string_view log) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::string_view last = log;
  while (last.ends_with('\n')) last.remove_suffix(1);
  if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
  while (last.starts_with("\u00b7")) last.remove_prefix(std::string_view("\u00b7").size());
  std::string rest = trimmed(last);
  std::string tail = rest.empty() ? std::string() : " \u00b7 " + cut_chars(rest, 120);
  std::string line = fmt::format("{} {} \u00b7 {}:{:02}{}", pick3("step", "Schritt", "paso"), step_index + 1,
                                 seconds / 60, seconds % 60, tail);
  if (!msg.input.is_object()) msg.input = Json::object();
  msg.input["progress"] = line;
}

std::vector<std::string> write_targets(TurnContext& ctx, const ToolCall& call) {
  std::vector<std::string> written;
  if (call.name == "write" || call.name == "edit") {
    written.push_back(tools::path_attr(call));
  } else if (call.name == "patch") {
    if (auto patches = tools::parse_patch(call.body)) {
      for (const tools::FilePatch& p : *patches) written.push_back(p.path);
    }
  }
  std::vector<std::string> paths;
  for (std::string p : written) {
    if (p.starts_with('/')) {
      paths.push_back(std::move(p));
      continue;
    }
    std::string_view rest = p;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    paths.push_back(ctx.project + "/" + std::string(rest));
  }
  return paths;
}

CallResult run_task_tool(TurnContext& ctx, const ToolCall& call, std::string_view model) {
  Msg msg;
  msg.id = new_id();
  msg.kind = "tool";
  msg.tool = "task";
  msg.input = tools::attrs_to_json(call);
  msg.state = "running";
  msg.model = std::string(model);
  msg.ts = now_ms();
  const AgentDef* def = subagent_type(ctx.agents, call);
  if (!def) {
    std::string wanted(tools::attr(call, "agent"));
    if (wanted.empty()) wanted = std::string(tools::attr(call, "subagent_type"));
    std::string names;
    for (const AgentDef& d : ctx.agents) names += (names.empty() ? "" : ", ") + d.name;
    std::string text = "Unknown agent \"" + wanted + "\". Available: " + names;
    msg.state = "error";
    msg.output = text;
    ctx.store.push_msg(ctx.session_id, msg);
    return {tool_result_text(ctx, call, text, true), false};
  }
  AgentDef copy = *def;
  if (!msg.input.is_object()) msg.input = Json::object();
  msg.input["agent"] = copy.name;
  ctx.store.push_msg(ctx.session_id, msg);
  Run run{copy, msg};
  std::string report = subagent_loop(ctx, call, run, model);
  if (run.msg.output.empty()) run.msg.output = run.log;
  run.msg.state = "done";
  ctx.store.push_msg(ctx.session_id, run.msg);
  return {tool_result_text(ctx, call, report, false), false};
}

}  // namespace velk::code::exec
