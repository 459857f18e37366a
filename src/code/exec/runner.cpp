/*
 * Takes one tool call of the model from request to result block in a fixed order: repeat check,
 * calls answered by handlers of their own, hooks before the run, prepared file changes,
 * permission, execution, hooks after it. One Msg follows the call and is stored again as its state
 * changes, so the session shows it waiting, running and finished. The tool's output then feeds two
 * texts that differ: msg.output for the window and for_model for the model. A refused or denied
 * call still returns a block with the error mark, so the model learns why nothing ran.
 */
#include "code/exec/runner.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/conversation.hpp"
#include "code/exec/executor.hpp"
#include "code/exec/mcp.hpp"
#include "code/exec/subagent.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/text_helpers.hpp"
#include "untrusted/untrusted.hpp"
#include "util/tasks.hpp"

namespace velk::code::exec {
namespace {

using Decision = HookAnswer::Decision;

// Goes unquoted into the cleaning script of spill_large_output, so it must hold no blanks or shell
// characters.
constexpr std::string_view kOutDir = "/home/velk/.velk-code/out";

// Tools whose output carries text from outside the agent: files, program output, the web, MCP
// servers, sub-agents that read such things.
bool outside_text(std::string_view tool) {
  // A tool named here gets its result wrapped as untrusted by tool_result_text; one that is not,
  // such as write or edit, has its text passed on as it is. A new tool that returns foreign text
  // must be added.
  for (std::string_view t : {"read", "list", "glob", "grep", "bash", "bash_output", "fetch", "search", "open", "mcp",
                             "tools_detail", "task"}) {
    if (tool == t) return true;
  }
  return false;
}

// read is not among these: its large output is cut in the middle by tool_result_text and no file
// is saved for it.
bool spilled_tool(std::string_view tool) {
  for (std::string_view t : {"mcp", "bash", "grep", "fetch", "search", "bash_output"}) {
    if (tool == t) return true;
  }
  return false;
}

// Ranks decisions for merging, the stricter the higher, so that one hook's deny outweighs
// another's allow whatever order they answer in.
int strength(Decision d) {
  switch (d) {
    case Decision::none: return 0;
    case Decision::allow: return 1;
    case Decision::ask: return 2;
    case Decision::deny: return 3;
  }
  return 0;
}

// What the PreToolUse hooks of one call said, merged.
struct HookTally {
  Decision decision = Decision::none;
  std::string reason;
  std::optional<std::string> stop_reason;
  std::optional<Json> updated_input;
  std::string note;

  void add(const HookAnswer& a) {
    // Strictly greater, so among equals the first answer keeps its reason: allow, ask "A", ask "B"
    // ends as ask with "A".
    if (strength(a.decision) > strength(decision)) {
      decision = a.decision;
      reason = a.reason;
    }
    // The first stop reason and the first changed input win, and they count even when the decision
    // of the same answer was outweighed.
    if (!stop_reason && a.stop_reason) stop_reason = a.stop_reason;
    if (!updated_input && a.updated_input) updated_input = a.updated_input;
    for (const std::string* part : {&a.system_message, &a.additional_context}) {
      if (part->empty()) continue;
      if (!note.empty()) note += '\n';
      note += *part;
    }
  }
};

std::string hook_tool_name(TurnContext& ctx, const ToolCall& call) {
  return ctx.hooks.tool_name ? ctx.hooks.tool_name(call) : call.name;
}

std::vector<Json> hook_inputs(TurnContext& ctx, const ToolCall& call) {
  // One call can yield several inputs, and the hooks run once for each of them; without a
  // converter the call's attributes are the single input.
  if (ctx.hooks.inputs) return ctx.hooks.inputs(call, ctx.project);
  return {tools::attrs_to_json(call)};
}

Json hook_payload(TurnContext& ctx, std::string_view event, std::string_view tool, const Json& input) {
  return Json{{"hook_event_name", event}, {"session_id", ctx.session_id}, {"cwd", ctx.project},
              {"tool_name", tool},        {"tool_input", input}};
}

std::string escape_attribute(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Works character by character, so an ampersand it has written is not escaped again: a<b
    // becomes a&lt;b. Line breaks turn into blanks to keep the attribute on one line.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': case '\r': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

// The runner's own permission question.
GateVerdict ask_user(TurnContext& ctx, Msg& msg) {
  // The message is stored as pending before the wait begins, because the answer is awaited under
  // this message's id.
  msg.state = "pending";
  ctx.store.push_msg(ctx.session_id, msg);
  if (ctx.live) ctx.live->set_state("permission");
  notification_hook_input(ctx, "permission_prompt",
                          pick3("VELK Code needs your permission", "VELK Code braucht deine Freigabe",
                                "VELK Code necesita tu permiso"));
  set_thought_and_emit(ctx, pick3("Waiting for your approval", "Wartet auf deine Freigabe", "Esperando tu aprobación"));
  auto answer = wait_for_answer(ctx, msg.id);
  if (ctx.live) ctx.live->set_state("running");
  if (!answer) return GateVerdict::stopped();
  if (answer->decision == "allow" || answer->decision == "always") return GateVerdict::allow();
  std::string text = trimmed(answer->text);
  // A denial without words ends the turn, while one with words lets the model go on and act on
  // them. Worked out before the move below takes the text away.
  bool stop = text.empty();
  return GateVerdict::deny(std::move(text), stop);
}

GateVerdict permission(TurnContext& ctx, const ToolCall& call, Msg& msg, const HookTally& hooks) {
  // A hook's allow skips the gate altogether. A deny does not get this far, since run_tool_call
  // returns on it first.
  if (hooks.decision == Decision::allow) return GateVerdict::allow();
  if (hooks.decision == Decision::ask) {
    // Without settings the level counts as "balanced", so the question is asked. Under "free" the
    // hook's ask is dropped and the gate decides.
    std::string autonomy = ctx.settings ? ctx.settings().autonomy : std::string("balanced");
    if (autonomy != "free") return ask_user(ctx, msg);
  }
  // With nobody to decide, the call is refused instead of run; the turn goes on.
  if (!ctx.permission_gate) return GateVerdict::deny("No permission gate is set up for this turn.", false);
  return ctx.permission_gate(ctx, call, msg);
}

}  // namespace

bool changes_files(std::string_view tool) { return tool == "write" || tool == "edit" || tool == "patch"; }

Msg info_msg(std::string_view text) {
  Msg m;
  m.id = new_id();
  m.kind = "info";
  m.text = std::string(text);
  m.input = nullptr;
  m.ts = now_ms();
  return m;
}

Msg info_msg(std::string_view english, Said said) {
  Msg m = info_msg(english);
  m.said = std::move(said);
  return m;
}

void set_thought_and_emit(TurnContext& ctx, std::string_view text) {
  // The thought needs a live run, but the session event is sent with or without one.
  if (ctx.live) ctx.live->set_thought(std::string(helpers::first_chars(text, 200)));
  emit_session_event(ctx.store, ctx.session_id);
}

std::optional<UserAnswer> wait_for_answer(TurnContext& ctx, const std::string& message_id) {
  // Without a live run there is nowhere to put the request, so this returns at once; ask_user
  // turns that into a stopped verdict.
  if (!ctx.live) return std::nullopt;
  std::promise<PendingAnswer> promise;
  std::future<PendingAnswer> answer = promise.get_future();
  ctx.live->set_pending(PendingRequest{message_id, std::move(promise)});
  // An answer that is ready ends the loop before the stop flag is read again, so it wins over a
  // stop arriving at the same moment.
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (ctx.live->cancel.load()) {
      auto taken = ctx.live->take_pending();
      return std::nullopt;
    }
  }
  try {
    // get() throws a future_error when the promise was destroyed without a value, which is how a
    // replaced request shows itself here.
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // replaced by a newer request, or dropped
  }
}

void notification_hook_input(TurnContext& ctx, std::string_view type, std::string_view message) {
  if (!ctx.hooks.active("Notification")) return;
  Json payload{{"hook_event_name", "Notification"},
               {"session_id", ctx.session_id},
               {"cwd", ctx.project},
               {"message", message},
               {"notification_type", type}};
  // Hooks, payload and subject are copied into the task, as it may still run when ctx and the
  // caller's views are gone. The hooks' answer is ignored.
  util::spawn_task("notification-hook", [hooks = ctx.hooks, payload, subject = std::string(type)](std::stop_token) {
    (void)hooks.run("Notification", payload, subject);
  });
}

bool loop_guard(TurnContext& ctx, const ToolCall& call) {
  const std::string& n = call.name;
  if (n == "ask" || n == "plan" || n == "todos" || n == "bash_output") return false;
  // Every part is written with its length, so no content can imitate a separator.
  std::string key = fmt::format("{}:{}|", n.size(), n);
  // An attribute a with value b is written as "1:a=1:b|".
  for (const auto& [name, value] : call.attrs) key += fmt::format("{}:{}={}:{}|", name.size(), name, value.size(), value);
  key += fmt::format("{}:{}|", call.body.size(), call.body);
  for (const auto& e : call.edits) {
    key += fmt::format("{}:{}|{}:{}|", e.old_text.size(), e.old_text, e.new_text.size(), e.new_text);
  }
  // Held over both the count and the append, so that calls checked at the same time cannot slip
  // between them.
  std::lock_guard lock(ctx.guard_lock);
  std::size_t same = 0;
  // Counts equal keys from the newest backwards and stops at the first other one: after A, B, A a
  // new A finds one, after B, A, A it finds two and is refused.
  for (auto it = ctx.guard_history.rbegin(); it != ctx.guard_history.rend() && *it == key; ++it) ++same;
  // Keeps at most 30 keys by dropping the oldest. The refused call is recorded too, so a fourth
  // repeat is refused as well.
  if (ctx.guard_history.size() >= 30) ctx.guard_history.erase(ctx.guard_history.begin());
  ctx.guard_history.push_back(std::move(key));
  return same >= 2;
}

std::string tool_result_text(TurnContext& ctx, const ToolCall& call, std::string_view text, bool error) {
  std::string path = tools::path_attr(call);
  std::string path_attr = path.empty() ? std::string() : " path=\"" + escape_attribute(path) + "\"";
  std::string body;
  if (outside_text(call.name)) {
    // The tags are broken before the text is cut and wrapped, so the wrapper's own tags are not
    // touched by either step.
    std::string inner = untrusted::neutralise(text, tool_set_names());
    // Room for the wrapping element, so that the whole stays within the block's limit.
    inner = tools::cut_middle(inner, 29'800);
    // The counter rises with each wrapping, so blocks of one turn context carry different numbers.
    body = untrusted::wrap_tool_output(call.name, ++ctx.untrusted_ids, inner);
  }
  else {
    body = std::string(text);
  }
  // The limit applies to the body; the result element is added around it and is not counted.
  return fmt::format("<result tool=\"{}\"{}{}>\n{}\n</result>", call.name, path_attr, error ? " error=\"true\"" : "",
                     tools::cut_middle(body, 30'000));
}

std::string spill_large_output(TurnContext& ctx, const ToolCall& call, const std::string& output) {
  if (output.size() <= 30'000 || !spilled_tool(call.name)) return output;
  // A fresh id keeps several outputs of one session apart. The script also deletes old files; find
  // counts whole days, so -mtime +3 means at least four days old. Its outcome is ignored, as the
  // write below shows whether the folder can be used.
  std::string file = fmt::format("{}/{}-{}.txt", kOutDir, ctx.session_id, new_id());
  (void)sandbox_sh(*ctx.sandbox,
                   fmt::format("mkdir -p {0} && find {0} -type f -mtime +3 -delete 2>/dev/null; true", kOutDir), 15);
  // If saving fails, the whole output is returned and tool_result_text cuts it, without a pointer
  // to a file that does not exist.
  if (!ctx.sandbox->write_file(file, output)) return output;
  std::size_t lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
  // A last line without a line break counts too: "a\nb" has one break and two lines.
  if (!output.empty() && output.back() != '\n') ++lines;
  // Cutting to 29'400 instead of 30'000 leaves room for the pointer, which stands at the end.
  return fmt::format(
      "{}\n\n[The complete output ({} lines, {} characters) is saved in {} \u2013 read parts with <read path=\"{}\" "
      "offset=\"…\" limit=\"…\"/> or search it with <bash>grep -n 'pattern' {}</bash>.]",
      tools::cut_middle(output, 29'400), lines, output.size(), file, file, file);
}

CallResult run_tool_call(TurnContext& ctx, const ToolCall& original, std::string_view model) {
  // A copy, because a hook may rewrite the call and the gate may take its background attribute
  // away.
  ToolCall call = original;
  Msg msg;
  msg.id = new_id();
  msg.kind = "tool";
  msg.tool = call.name;
  msg.input = tools::attrs_to_json(call);
  msg.state = "running";
  msg.model = std::string(model);
  msg.ts = now_ms();
  // Captures msg by reference, so each use pushes the state it has at that moment.
  auto store = [&] { ctx.store.push_msg(ctx.session_id, msg); };

  if (loop_guard(ctx, call)) {
    // The count lives in the context and is not reset here, so refusals of different calls add up
    // and the third ends the turn.
    std::uint32_t refusals = ++ctx.refusals;
    msg.state = "error";
    msg.output = "Refused: the same call for the third time in a row.";
    msg.said = Said{"code_same_call_refused", {}};
    store();
    if (refusals >= 3) {
      ctx.store.push_msg(ctx.session_id,
                         info_msg("The agent was going round in circles \u2013 stopped. Tell it how to go on.",
                                  Said{"code_going_in_circles", {}}));
    }
    return {tool_result_text(ctx, call,
                             "Refused: you called this exact tool with the same input three times in a row \u2013 it "
                             "will not give a different result. Change your approach, or explain the problem to the "
                             "user.",
                             true),
            refusals >= 3};
  }
  // These four return before the hooks, the permission and the output handling below, so none of
  // those steps apply to them.
  if (call.name == "todos") return todos_tool(ctx, call);
  if (call.name == "ask") return ask_tool(ctx, call, msg);
  if (call.name == "plan") return plan_tool(ctx, call, msg);
  if (call.name == "task") return run_task_tool(ctx, call, model);
  // A tool's parameters shown first is no call: nobody is asked about it, and it failed in nothing.
  if (call.name == "mcp") {
    if (auto shown = mcp_parameters_first(ctx, call)) {
      msg.state = "done";
      msg.output = *shown;
      store();
      return {tool_result_text(ctx, call, *shown, false), false};
    }
  }

  HookTally pre;
  if (ctx.hooks.active("PreToolUse")) {
    std::string tool = hook_tool_name(ctx, call);
    for (const Json& input : hook_inputs(ctx, call)) {
      pre.add(ctx.hooks.run("PreToolUse", hook_payload(ctx, "PreToolUse", tool, input), tool));
    }
  }
  if (pre.decision == Decision::deny) {
    msg.state = "denied";
    msg.output = pre.reason;
    store();
    // The call is refused either way; the turn ends as well only if a hook also gave a stop
    // reason.
    return {tool_result_text(ctx, call, "A hook of the project refused this call: " + pre.reason, true),
            pre.stop_reason.has_value()};
  }
  // Must come before prepare_changes and permission, so that what is prepared and approved is the
  // rewritten call, not the model's first one.
  if (pre.updated_input && ctx.hooks.apply_updated_input) {
    call = ctx.hooks.apply_updated_input(call, *pre.updated_input, ctx.project);
    msg.input = tools::attrs_to_json(call);
  }
  // Shown while the permission is open; the tool's output replaces it later.
  if (!pre.note.empty()) msg.output = "[hook] " + pre.note;

  std::vector<PreparedChange> changes;
  if (changes_files(call.name)) {
    // Prepared before anyone is asked: a change that cannot be made ends here as an error, without
    // a permission question.
    auto prepared = prepare_changes(ctx, call, msg);
    if (!prepared) {
      msg.state = "error";
      msg.output = prepared.error();
      store();
      return {tool_result_text(ctx, call, prepared.error(), true), false};
    }
    changes = std::move(*prepared);
  }
  store();

  GateVerdict verdict = permission(ctx, call, msg, pre);
  if (verdict.kind == GateVerdict::Kind::stopped) {
    msg.state = "denied";
    store();
    return {tool_result_text(ctx, call, "Stopped by the user.", true), true};
  }
  if (verdict.kind == GateVerdict::Kind::deny) {
    msg.state = "denied";
    msg.output = verdict.text;
    msg.said = verdict.said;
    store();
    std::string text = verdict.text.empty()
                           ? std::string("The user denied this action. Stop and wait for their instructions.")
                           : "The user denied this action: " + verdict.text;
    return {tool_result_text(ctx, call, text, true), verdict.stop};
  }

  // The gate may insist on the foreground. The stored input is rebuilt too, so the message shows
  // the call as it runs.
  if (verdict.foreground && tools::attr_true(call, "background")) {
    call.attrs.erase("background");
    msg.input = tools::attrs_to_json(call);
  }
  msg.state = "running";
  store();
  set_thought_and_emit(ctx, tools::tool_call_label(call));
  ToolOutput out;
  if (verdict.around) {
    // The gate's wrapper has to call this function for the tool to run, and once at most, as the
    // prepared changes are moved out by the first call.
    verdict.around([&] { out = execute_tool(std::move(changes), ctx, call, msg); });
  } else {
    out = execute_tool(std::move(changes), ctx, call, msg);
  }
  // A stop reason without a deny does not prevent the call; it ends the turn after it.
  bool stop = pre.stop_reason.has_value();
  if (verdict.after) {
    // Runs before the output is cut and saved, so its note reaches both the window and the model,
    // and a failure it reports keeps the PostToolUse hooks from running.
    GateFollowUp follow = verdict.after(ctx, msg);
    if (!follow.note.empty()) out.text += (out.text.empty() ? "" : "\n\n") + follow.note;
    if (follow.failed) out.ok = false;
    stop = stop || follow.stop;
  }
  msg.output = tools::cut_middle(out.text, 60'000);
  msg.said = out.said;
  // Remembered to tell further down whether a hook has added anything to the output.
  const std::size_t shown_size = msg.output.size();
  std::string for_model = spill_large_output(ctx, call, out.text);

  if (out.ok && ctx.hooks.active("PostToolUse")) {
    std::string tool = hook_tool_name(ctx, call);
    for (const Json& input : hook_inputs(ctx, call)) {
      Json payload = hook_payload(ctx, "PostToolUse", tool, input);
      // Taken from for_model, so with several inputs a later hook run can also see what earlier
      // ones added.
      payload["tool_response"] = Json{{"output", tools::cut_middle(for_model, 20'000)}};
      HookAnswer a = ctx.hooks.run("PostToolUse", payload, tool);
      // The tool has already run, so a deny undoes nothing here; its reason becomes feedback for
      // both window and model.
      if (a.decision == Decision::deny) {
        for_model += "\n\nFeedback of a project hook:\n" + a.reason;
        msg.output += "\n\n[hook] " + a.reason;
      }
      // Additional context goes to the model alone, the system message to the window alone.
      if (!a.additional_context.empty()) for_model += "\n\n" + a.additional_context;
      if (!a.system_message.empty()) msg.output += "\n\n[hook] " + a.system_message;
      if (a.stop_reason) {
        msg.output += "\n\n[hook] " + *a.stop_reason;
        stop = true;
      }
    }
  }
  // A hook's note added to the output: the window shows the whole English text, not the key alone.
  if (msg.output.size() != shown_size) msg.said.reset();
  msg.state = out.ok ? "done" : "error";
  store();
  if (changes_files(call.name) && out.ok) {
    auto session = ctx.store.get(ctx.session_id);
    // A session no longer in the store gives an empty folder, and the event is still sent.
    emit_files_event(session ? session->folder : std::string());
  }
  if (stop) {
    ctx.store.push_msg(ctx.session_id, info_msg("A hook of the project ended the turn.",
                                                Said{"code_hook_ended_turn", {}}));
  }
  return {tool_result_text(ctx, call, for_model, !out.ok), stop};
}

}  // namespace velk::code::exec
