/*
 * Runs the tools through which the model talks to the user: the task list, questions and plans.
 * The task list is parsed from text, stored and announced without waiting. A question, or a plan
 * in plan mode, is pushed as a pending message before the call blocks for the answer; the same
 * message is then pushed again with its final state, and the answer goes back to the model as the
 * tool result.
 */
#include "code/exec/conversation.hpp"

#include "code/exec/common.hpp"

namespace velk::code::exec {
namespace {

// Reads one line such as "- [x] Write tests": the bullet goes, "x" is the marker and "Write tests"
// the text. Lines without a bracket pair in front or without text after it are no steps, so prose
// between steps is skipped.
std::optional<Todo> todo_line(std::string_view line) {
  std::string_view t = helpers::trim(line);
  while (!t.empty() && (t.front() == ' ' || t.front() == '*' || t.front() == '-')) t.remove_prefix(1);
  t = helpers::trim(t);
  if (!t.starts_with('[')) return std::nullopt;
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string text = trimmed(t.substr(close + 1));
  if (text.empty()) return std::nullopt;
  // Lowercased, so "[X]" and "[WIP]" count too. An empty or unknown marker leaves the step
  // pending.
  std::string marker = helpers::to_lower(helpers::trim(t.substr(1, close - 1)));
  std::string status = "pending";
  if (marker == "x" || marker == "done" || marker == "\u2713") {
    status = "completed";
  } else if (marker == ">" || marker == "*" || marker == "-" || marker == "~" || marker == "wip" || marker == "\u2026") {
    status = "in_progress";
  }
  return Todo{std::move(text), std::move(status)};
}

Json todos_value(const std::vector<Todo>& todos) {
  Json list = Json::array();
  for (const Todo& t : todos) list.push_back(Json{{"text", t.text}, {"status", t.status}});
  return list;
}

}  // namespace

std::vector<Todo> parse_todos(std::string_view body) {
  std::vector<Todo> todos;
  for (std::string_view line : helpers::split_on(body, "\n")) {
    if (auto todo = todo_line(line)) todos.push_back(std::move(*todo));
  }
  return todos;
}

bool normalise_todos(std::vector<Todo>& todos) {
  bool seen = false, changed = false;
  for (Todo& t : todos) {
    if (t.status != "in_progress") continue;
    if (seen) {
      t.status = "pending";
      changed = true;
    }
    seen = true;
  }
  return changed;
}

std::string render_todos(const std::vector<Todo>& todos) {
  std::string out;
  for (const Todo& t : todos) {
    if (!out.empty()) out += '\n';
    // These markers are ones parse_todos reads back to the same status.
    out += t.status == "completed" ? "[x] " : t.status == "in_progress" ? "[>] " : "[ ] ";
    out += t.text;
  }
  return out;
}

CallResult todos_tool(TurnContext& ctx, const ToolCall& call) {
  std::vector<Todo> todos = parse_todos(call.body);
  bool changed = normalise_todos(todos);
  // The new list replaces the old one whole, so a body without any step clears it.
  ctx.store.update(ctx.session_id, [&](CodeSession& s) { s.todos = todos; });
  emit_code_event("todos", Json{{"session", ctx.session_id}, {"todos", todos_value(todos)}});
  // The count of calls since the last task list starts over.
  ctx.calls_since_todos.exchange(0);
  std::string text = "Task list updated.";
  if (changed) {
    text += " Only one step can be in progress: the first one marked so stays [>], the others are back to [ ].";
  }
  return {tool_result_text(ctx, call, text, false), false};
}

CallResult ask_tool(TurnContext& ctx, const ToolCall& call, Msg& msg) {
  std::string question = trimmed(call.body);
  // The body comes first; the attribute is used only when the body is blank.
  if (question.empty()) question = std::string(tools::attr(call, "question"));
  msg.kind = "question";
  msg.text = question;
  msg.state = "pending";
  // Must come before the wait, so that the pending question is in the store while the call blocks
  // on its id.
  ctx.store.push_msg(ctx.session_id, msg);
  if (ctx.live) ctx.live->set_state("asking");
  notification_hook_input(ctx, "question", question);
  set_thought_and_emit(ctx, question);
  auto answer = wait_for_answer(ctx, msg.id);
  // Set back before the answer is checked, so a stopped wait leaves the "asking" state too.
  if (ctx.live) ctx.live->set_state("running");
  if (!answer) return {tool_result_text(ctx, call, "No answer (stopped).", true), true};
  msg.state = "answered";
  msg.output = answer->text;
  ctx.store.push_msg(ctx.session_id, msg);
  return {tool_result_text(ctx, call, "The user answered: " + answer->text, false), false};
}

CallResult plan_tool(TurnContext& ctx, const ToolCall& call, Msg& msg) {
  std::string plan = trimmed(call.body);
  if (plan.empty()) plan = std::string(tools::attr(call, "plan"));
  msg.kind = "plan";
  msg.text = plan;
  auto session = ctx.store.get(ctx.session_id);
  // Outside plan mode there is nothing to approve: the plan is shown as done and the call returns
  // without waiting. A session that is not found is treated the same way.
  if (!session || session->mode != "plan") {
    msg.state = "done";
    ctx.store.push_msg(ctx.session_id, msg);
    return {tool_result_text(ctx, call, "Plan shown. Go on with the work.", false), false};
  }
  msg.state = "pending";
  ctx.store.push_msg(ctx.session_id, msg);
  if (ctx.live) ctx.live->set_state("plan");
  set_thought_and_emit(ctx, pick3("The plan is ready for your review", "Der Plan wartet auf deine Freigabe",
                                  "El plan espera tu aprobación"));
  auto answer = wait_for_answer(ctx, msg.id);
  if (ctx.live) ctx.live->set_state("running");
  if (!answer) return {tool_result_text(ctx, call, "Stopped.", true), true};
  // Stays empty for any decision other than the three approvals, and an empty mode is what marks a
  // refusal below.
  std::string mode;
  if (answer->decision == "approve") mode = "edits";
  if (answer->decision == "approve_ask") mode = "ask";
  if (answer->decision == "approve_auto") mode = "auto";
  std::string note = trimmed(answer->text);
  if (!mode.empty()) {
    // Approval ends plan mode by storing the chosen mode. This comes before the event, so the
    // event goes out with the new mode already in the store.
    ctx.store.update(ctx.session_id, [&](CodeSession& s) { s.mode = mode; });
    emit_session_event(ctx.store, ctx.session_id);
    msg.state = "approved";
    ctx.store.push_msg(ctx.session_id, msg);
    std::string text = "The user approved the plan.";
    if (!note.empty()) text += " Their note: " + note;
    text += " Plan mode is over: implement the plan now, step by step, with a task list.";
    return {tool_result_text(ctx, call, text, false), false};
  }
  msg.state = "rejected";
  msg.output = answer->text;
  ctx.store.push_msg(ctx.session_id, msg);
  // A refusal with a note returns false as its last value, like an answered question, and asks for
  // a revised plan. One without a note returns true, as a stopped wait does, and tells the model
  // to wait.
  if (!note.empty()) {
    return {tool_result_text(ctx, call,
                             "The user wants changes to the plan: " + note + "\nStay in plan mode and present a revised plan.",
                             true),
            false};
  }
  return {tool_result_text(ctx, call, "The user did not accept the plan. Wait for their instructions.", true), true};
}

}  // namespace velk::code::exec
