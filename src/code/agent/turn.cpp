// One turn of the code agent: the start (memory note, configuration and trust, hooks, checkpoint,
// commands and mentions, route, sub-agents and MCP servers), the steps (steering notes, the
// context budget, one model call, the reply's tool calls in reply_calls.cpp, nudges, the
// final-answer checks) and the end (stop notice, route outcome, after-turn command, the
// checkpoint completed).
#include "code/agent/turn.hpp"

#include "code/exec/runner.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "code/agent/advisor.hpp"
#include "code/agent/checks.hpp"
#include "code/agent/compaction.hpp"
#include "code/agent/hooks.hpp"
#include "code/agent/prompt.hpp"
#include "code/agent/reply_calls.hpp"
#include "code/agent/trust.hpp"
#include "code/agent/turn_helpers.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"
#include "router/candidates.hpp"
#include "router/router.hpp"
#include "settings/app_settings.hpp"
#include "util/output_decode.hpp"
#include "util/tasks.hpp"
#include "zorvo/routing.hpp"

namespace velk::code::agent {
namespace {

using helpers::join;

using helpers::shell_quote;
using tools::ToolCall;

// The loop counts steps from 0, so the last one is 149. Every pass uses one up, including a pass
// that only nudges the model or sends a refused final answer back.
constexpr std::uint32_t kStepLimit = 150;

// Only `answer` counts as a success of the route; `gave_up` and `step_limit` are recorded as
// failures, while `cancelled` and `stopped` record no outcome. A new value needs a word in
// end_outcome and a decision in end_of_turn.
enum class End { answer, cancelled, step_limit, gave_up, stopped };

std::string_view end_outcome(End end) {
  switch (end) {
    case End::answer: return "completed";
    case End::cancelled: return "cancelled";
    case End::step_limit: return "step_limit";
    case End::gave_up: return "gave_up";
    case End::stopped: return "stopped";
  }
  return "completed";
}

// A rough count of four bytes to a token plus four for each message: 400 bytes of content give
// 104. It measures bytes, so text outside ASCII counts higher per character.
std::uint64_t history_estimate(const std::vector<HistMsg>& h) {
  std::uint64_t e = 0;
  for (const auto& m : h) e += m.content.size() / 4 + 4;
  return e;
}

// The set of unsupported rules already reported, "<project>|<rule>".
std::mutex& reported_lock() {
  static std::mutex m;
  return m;
}
// Shared by all sessions of the process and guarded by reported_lock, which the caller must hold
// for as long as it uses the set.
std::set<std::string>& reported_rules() {
  static std::set<std::string> s;
  return s;
}

// True when the turn may end here; false when verification or a Stop hook sends it back.
bool final_answer_accepted(TurnContext& ctx, TurnState& state) {
  // Verification comes first, and the Stop hook runs only once verification has nothing to send
  // back. A refusal by either keeps the step loop going, so this can run several times in one
  // turn.
  if (verify_after_turn(ctx, ctx.start_snapshot, state.verify_rounds)) return false;
  if (stop_hook(ctx, state.stop_hook_count)) return false;
  return true;
}

// The 90 % in these texts is the `budget * 9 / 10` of step_loop; change both together.
std::string info_text_compacted() {
  return std::string(i18n::pick(
      "The context was 90 % full – the earlier conversation was summarised (/compact).",
      "Der Kontext war zu 90 % voll – der bisherige Verlauf wurde zusammengefasst (/compact).",
      "El contexto estaba al 90 %: se resumió la conversación anterior (/compact)."));
}

// The step loop. Gives how the turn ended, or a failure text.
std::expected<std::pair<End, std::uint32_t>, std::string> step_loop(TurnContext& ctx, TurnState& state) {
  // The step returned with the end is the zero-based index of the step that ended the turn;
  // end_of_turn adds one to get the count.
  std::uint32_t step = 0;
  for (; step < kStepLimit; ++step) {
    if (ctx.cancelled()) return std::make_pair(End::cancelled, step);
    // Read anew in each step, because the step before has added the reply, and perhaps nudges, to
    // the stored history. A session that no longer exists ends the turn as a failure.
    auto session = ctx.env.store.get(ctx.session_id);
    if (!session) return std::unexpected(std::string("session gone"));
    auto prompt = prompt_for_step(ctx, *session);
    const std::uint64_t budget = context_budget(ctx);
    auto notes = ctx.live->take_steer();
    // Each note becomes a message of its own for the user to see, but all of them enter the
    // history as a single user entry, joined by blank lines.
    if (!notes.empty()) {
      std::vector<std::string> parts;
      for (const auto& note : notes) {
        Msg m = info_msg(note);
        m.kind = "note";
        ctx.env.store.push_msg(ctx.session_id, m);
        parts.push_back("[Note from the user while you work – take it into account from now on]\n" + note);
      }
      std::string content = join(parts, "\n\n");
      ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", content}); });
      // The copy taken at the top of the step lacks the notes just stored; without this second
      // read the model would see them only one step later.
      if (auto again = ctx.env.store.get(ctx.session_id)) session = std::move(again);
    }
    // Pruning and trimming work on this copy, so the stored history keeps its full outputs until a
    // compaction replaces it.
    std::vector<HistMsg> history = session->history;
    tools::prune_superseded_writes(history);

    const std::uint64_t system_len = prompt->text.size();
    // What is left for the history once nine tenths of the budget have paid for the system prompt.
    // A budget of 100000 and a prompt of 20000 bytes give 90000 - 5000 = 85000. The comparison
    // keeps the unsigned subtraction from wrapping: a prompt larger than the share gives 0, and
    // any history is then over the limit.
    const std::uint64_t limit = budget * 9 / 10 > system_len / 4 ? budget * 9 / 10 - system_len / 4 : 0;
    const std::size_t n = history.size();
    // The index where the last six messages begin, used as the bound for trimming: 20 messages
    // give 14, six or fewer give 0.
    const std::size_t w = n > 6 ? n - 6 : 0;
    auto [model_name, route_code] = ctx.current_model();
    (void)model_name;
    bool compact_now = false;
    if (history_estimate(history) > limit) {
      if (route_code == 1) {
        tools::trim_old_outputs(history, w);
        compact_now = history_estimate(history) > limit;
      } else {
        // On the other routes the trim bound moves in jumps, so the early part of the request
        // stays the same over several steps. With the mark at 10, a `w` of 15 leaves it there and
        // a `w` of 18 moves it. It also moves once the untrimmed history is more than a twentieth
        // over: for a limit of 85000, above 89250.
        if (w >= state.trim_mark + 8 || history_estimate(history) > limit + limit / 20) state.trim_mark = static_cast<std::uint32_t>(w);
        tools::trim_old_outputs(history, std::min<std::size_t>(state.trim_mark, w));
        // Compaction waits until the mark has caught up with `w`, that is, until trimming has
        // nothing further to give. While the mark lags behind, a history slightly over the limit
        // is sent as it is, within the tenth of the budget held back above.
        if (state.trim_mark >= w) compact_now = history_estimate(history) > limit;
      }
    }
    if (compact_now) {
      set_status_and_emit(ctx, i18n::pick("Compressing the conversation…", "Verdichte den Verlauf…",
                                          "Resumiendo la conversación…"));
      // When the compaction gives nothing, the step goes on with the trimmed history and the
      // stored one stays untouched.
      if (auto compacted = compact_history(ctx, history, kAutoCompact)) {
        history = *compacted;
        // The mark is an index into the old history and means nothing in the shorter one. The read
        // times go for a like reason: the file contents they vouch for were in the conversation
        // that has just been summarised.
        state.trim_mark = 0;
        ctx.env.store.update(ctx.session_id, [&](CodeSession& s) {
          s.history = history;
          s.read_times.clear();
        });
        ctx.env.store.push_msg(ctx.session_id, info_msg(info_text_compacted()));
      }
    }
    ContextUse use = history_context_use(history);
    use.limit = budget;
    use.system = system_len / 4;
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.stats.context = use; });

    std::vector<llm_client::ChatMessage> request;
    request.push_back(system_message(*prompt));
    for (const auto& h : history) request.push_back(llm_client::message_new(h.role, h.content));
    // The image travels with the first request only, on its last message, and is not kept in the
    // history. Of a data URL just the part after the first comma is sent:
    // "data:image/png;base64,AAAA" gives "AAAA"; text without a comma is taken whole.
    if (state.pending_image && request.size() > 1) {
      const std::string& url = *state.pending_image;
      auto comma = url.find(',');
      request.back().image = comma == std::string::npos ? url : url.substr(comma + 1);
      state.pending_image.reset();
    }
    set_status_text(*ctx.live, "running");
    set_status_and_emit(ctx, step == 0 ? i18n::pick("Thinking…", "Denke nach…", "Pensando…")
                                       : i18n::pick("Working…", "Arbeite…", "Trabajando…"));
    // Added before the call, so a request that is then cancelled or fails still counts in the
    // session's statistics.
    std::uint64_t tokens = request_estimate(request);
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.stats.tokens += tokens; });
    GuardVerdict verdict;
    {
      std::lock_guard lock(ctx.guards_lock);
      verdict = token_budget_notice(ctx.guards, request);
    }
    if (verdict.kind == GuardVerdict::Kind::notice) {
      // The notice is added to this request alone; the stored history does not carry it into later
      // steps.
      request.back().content += verdict.text;
    } else if (verdict.kind == GuardVerdict::Kind::stop) {
      ctx.env.store.push_msg(ctx.session_id, info_msg(tokens_stopped_text(verdict.text)));
      return std::make_pair(End::gave_up, step);
    }
    // Chosen before the call so that the stored message and the "msg_removed" events name the same
    // reply. An answer without visible text, or a cancelled one, is removed under this id.
    std::string reply_id = new_id();
    StepOutcome outcome = model_step(ctx, request, reply_id);
    if (std::holds_alternative<Cancelled>(outcome)) {
      emit_code_event("msg_removed", Json{{"session", ctx.session_id}, {"id", reply_id}});
      return std::make_pair(End::cancelled, step);
    }
    // A failure leaves through run_turn without end_of_turn: no route outcome, no after-turn
    // command, and the checkpoint gets no closing snapshot.
    if (auto* failed = std::get_if<Failed>(&outcome)) return std::unexpected(failed->text);
    llm_client::Completion reply = std::get<Answered>(outcome).reply;
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { count_reply(s.stats, reply.model, reply.text.size(), history); });

    tools::ParsedReply parsed = tools::parse_tool_calls(reply.text);
    // The history gets the whole reply with its tool blocks, which the model needs to follow its
    // own calls; the message shown to the user gets only the text around them.
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"assistant", reply.text}); });
    if (!parsed.text.empty()) {
      Msg m;
      m.id = reply_id;
      m.kind = "assistant";
      m.text = parsed.text;
      m.model = reply.model;
      m.state = "done";
      m.ts = now_ms();
      ctx.env.store.push_msg(ctx.session_id, m);
    } else {
      emit_code_event("msg_removed", Json{{"session", ctx.session_id}, {"id", reply_id}});
    }

    if (!parsed.calls.empty()) {
      CallsOutcome calls = run_reply_calls(ctx, parsed.calls, parsed.text, step, reply.model, state);
      if (calls.cancelled) return std::make_pair(End::cancelled, step);
      if (calls.stop) return std::make_pair(End::stopped, step);
      if (calls.gave_up) return std::make_pair(End::gave_up, step);
      // A final answer that is not accepted falls through to the next step, where the model sees
      // what verification or the Stop hook had to say.
      if (calls.final_answer && final_answer_accepted(ctx, state)) return std::make_pair(End::answer, step);
      if (step == kStepLimit - 1)
        ctx.env.store.push_msg(ctx.session_id,
                               info_msg("Step limit of this turn reached – send a message to continue.",
                                        Said{"code_step_limit", {}}));
      continue;
    }
    auto nudge = [&](std::string text) {
      ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", std::move(text)}); });
    };
    // Reached only when the reply held no tool call. The counter is shared with the empty replies
    // below; once it stands at 2, a reply that starts with "Thought:" is treated like any other
    // text and may end the turn.
    if (helpers::trim_start(reply.text).starts_with("Thought:") && state.nudges < 2) {
      ++state.nudges;
      nudge("You only thought and wrote no reply. Do not think at length now: call the next tool right away (write "
            "files in parts if they are long), or give your final answer.");
      continue;
    }
    if (!helpers::trim(reply.text).empty()) {
      // Sent once per turn. A second announcement without a call is taken as the final answer, so
      // the two cannot go back and forth until the step limit.
      if (!state.narration_nudged && tools::is_narration(parsed.text)) {
        state.narration_nudged = true;
        nudge("You announced a next step but called no tool. Call the tool now (as an XML tool block), or say clearly "
              "that you are done.");
        continue;
      }
      if (final_answer_accepted(ctx, state)) return std::make_pair(End::answer, step);
      continue;
    }
    // The old value decides: 0 nudges, 1 tries to escalate the turn and nudges only if that fails,
    // 2 or more gives up. Earlier "Thought:" nudges count as well, so after two of them the first
    // empty reply ends the turn.
    std::uint32_t c = state.nudges++;
    if (c >= 2) return std::make_pair(End::gave_up, step);
    if (c == 1 && escalate_turn(ctx, "empty replies")) continue;
    nudge("Your reply was empty. Continue with the task: call the next tool or give your final answer.");
  }
  return std::make_pair(End::step_limit, kStepLimit - 1);
}

void end_of_turn(TurnContext& ctx, End end, std::uint32_t last_step) {
  // The flag is looked at again because a cancel can arrive after the loop has returned, for
  // instance with an answer; the turn then counts as cancelled.
  const bool cancelled = ctx.cancelled() || end == End::cancelled;
  if (cancelled)
    ctx.env.store.push_msg(ctx.session_id, info_msg("Stopped.", Said{"code_turn_stopped", {}}));
  router::RouteDecision decision = ctx.route_copy();
  std::uint32_t escalations = 0;
  {
    std::lock_guard lock(ctx.route->lock);
    escalations = ctx.route->escalations;
  }
  // With a fixed model there was no routing decision to judge, and a cancelled or stopped turn
  // says nothing about the route.
  if (!cancelled && end != End::stopped && !ctx.fixed_model) {
    // The real outcome: only an answered turn counts as a success of the route.
    route_memory::record_outcome("code", decision.effort, decision.kind,
                                 router::bucket_detail(decision.task_type, decision.complexity), decision.model,
                                 end == End::answer);
  }
  // `last_step` is an index: a turn that ended in step 4 is logged with 5 steps.
  route_judge::log_escalation(decision.judge_id, cancelled ? "cancelled" : end_outcome(end), decision.tier,
                              ctx.fixed_model ? ctx.fixed_model->model : decision.model, escalations, last_step + 1);
  const std::string& command = ctx.config.hooks.after_turn;
  if (!helpers::trim(command).empty()) {
    // The command runs however the turn ended, a cancel included. Without the `|| exit 1` a failed
    // `cd` would let it run in some other folder. Its result only shows in a message and does not
    // change the turn's end.
    std::string script = "cd " + shell_quote(ctx.project) + " || exit 1\n" + command + "\n";
    ShellOutput out = ctx.env.sandbox->run(script, 300);
    std::string text = tools::strip_ansi(util::decode_output(out.out));
    if (out.code == 124) text += "\n[stopped after 300 s – start long-running programs (servers, watchers) with background=\"true\"]";
    std::string err = tools::strip_ansi(util::decode_output(out.err));
    if (!helpers::trim(err).empty()) text += err;
    Msg m;
    m.id = new_id();
    m.kind = "tool";
    m.tool = "hook";
    m.input = Json{{"body", command}};
    m.output = tools::cut_middle(tools::cut_middle(text, 2000000), 20000);
    m.state = out.code == 0 ? "done" : "error";
    m.ts = now_ms();
    ctx.env.store.push_msg(ctx.session_id, m);
  }
  auto& svc = ctx.env.services;
  // An empty start snapshot means that none could be taken, so there is nothing to compare with.
  // The closing snapshot follows the after-turn command, so files that command writes, such as
  // those of a formatter, are among the changes.
  if (!ctx.start_snapshot.empty() && svc.take_snapshot && svc.diff_stats) {
    if (auto after = svc.take_snapshot(ctx.project)) {
      std::vector<Change> changes;
      if (auto diff = svc.diff_stats(ctx.project, ctx.start_snapshot, *after)) changes = std::move(*diff);
      if (changes.size() > 500) changes.resize(500);
      // The checkpoint is found by its id in the stored session. It gets its closing snapshot even
      // when the comparison failed, with an empty list of changes; otherwise it holds the same
      // list, at most 500 files, as the message below.
      ctx.env.store.update(ctx.session_id, [&](CodeSession& s) {
        for (auto& c : s.checkpoints)
          if (c.id == ctx.checkpoint_id) {
            c.snap_after = *after;
            c.changed = changes;
          }
      });
      if (!changes.empty()) {
        Json files = Json::array();
        for (const auto& c : changes)
          files.push_back(Json{{"path", c.path}, {"status", c.status}, {"add", c.add}, {"del", c.del}});
        Msg m;
        m.id = new_id();
        m.kind = "changes";
        m.input = Json{{"checkpoint", ctx.checkpoint_id}, {"files", files}};
        m.state = "done";
        m.ts = now_ms();
        ctx.env.store.push_msg(ctx.session_id, m);
      }
    }
  }
}

// A file named with "@" read as numbered lines (at most `limit`) with its modification time.
std::optional<std::pair<std::string, std::string>> read_mention(Sandbox& sandbox, const std::string& path,
                                                                std::size_t limit) {
  // The output is one line with the modification time, then the file's lines, each with its number
  // in six columns and a tab. The test for a regular file makes a folder or a missing path fail.
  // Doubled braces are fmt's way of writing single ones for awk.
  auto out = sandbox_sh(sandbox,
                        fmt::format("[ -f {0} ] || exit 1; stat -c %y {0}; head -n {1} {0} | awk '{{printf \"%6d\\t%s\\n\", "
                                    "NR, $0}}'",
                                    shell_quote(path), limit),
                        30);
  if (!out) return std::nullopt;
  // Only the first newline splits the output, so an empty file still gives a time, with empty
  // text.
  auto nl = out->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return std::make_pair(std::string(helpers::trim(out->substr(0, nl))), out->substr(nl + 1));
}

}  // namespace

std::optional<tools::ModelChoice> session_model_choice(std::string_view model, bool side) {
  return tools::parse_model_choice(helpers::trim(model), side, [](std::string_view m, bool plan_list) {
    return llm_client::hosted::plan_has_model(m, !plan_list);
  });
}

// A memory note, a message refused by a hook and a cancel during the preparation all return
// success early, without a model step and without end_of_turn. Nothing of them enters the history.
std::expected<void, std::string> run_turn(const TurnStart& start) {
  const AgentEnv& env = start.env;
  CodeStore store = env.store;
  auto session = store.get(start.session_id);
  if (!session) return std::unexpected(std::string("session gone"));
  Msg user;
  user.id = new_id();
  user.kind = "user";
  user.text = start.message;
  user.ts = now_ms();
  user.image = start.image;
  if (session->undone) store.update(start.session_id, [](CodeSession& s) { s.undone.reset(); });

  if (auto note = memory_note(start.message)) {
    store.push_msg(start.session_id, user);
    std::string path = shell_quote(start.project + "/VELK.md");
    std::string line = shell_quote("- " + *note);
    // `$(…)` drops a trailing newline, so the last byte compares equal to "" exactly when the file
    // ends its last line. A file ending in "a" first gets a newline, one ending in "a\n" does not;
    // without this the note would run on from the last line.
    auto out = sandbox_sh(*(env.sandbox ? env.sandbox : missing_sandbox()),
                          fmt::format("touch {0} && {{ [ -s {0} ] && [ \"$(tail -c1 {0})\" != \"\" ] && echo >> {0}; echo "
                                      "{1} >> {0}; }}",
                                      path, line),
                          15);
    if (!out) return std::unexpected(out.error());
    store.push_msg(start.session_id, info_msg("Noted in VELK.md (project memory).", Said{"code_noted_in_memory", {}}));
    return {};
  }

  auto ctx = new_turn_context(env, start.session_id, start.project, start.run,
                              session_model_choice(session->model, false));
  ctx->config = load_project_config(*ctx->env.sandbox, ctx->project);
  {
    std::vector<std::string> fresh;
    std::lock_guard lock(reported_lock());
    // `insert` tells whether the entry is new, so a rule is reported on its first sight for this
    // project and stays silent in later turns of the process.
    for (const auto& rule : ctx->config.unsupported_rules)
      if (reported_rules().insert(ctx->project + "|" + rule).second) fresh.push_back(rule);
    if (!fresh.empty())
      store.push_msg(start.session_id,
                     info_msg("These permission rules of the project are not supported by VELK and have no effect: " +
                                  join(fresh, ", "),
                              Said{"code_unsupported_rules", {join(fresh, ", ")}}));
  }
  // This must come before anything that reads `ctx->config`: the hooks just below, the allow rules
  // and the MCP servers all work from the reduced configuration. Moved further down, a project's
  // hooks would run before the user was asked.
  std::set<std::string> admitted = apply_folder_trust(*ctx, true);

  std::string hook_context;
  // An empty history marks a session whose first message has not yet reached the model, since the
  // entry is stored only at the end of the preparation. After a refused message or a memory note
  // the history is still empty, so these hooks run again with the next one.
  if (auto again = store.get(start.session_id); again && again->history.empty() && !ctx->config.hooks.SessionStart.empty()) {
    Json payload = {{"hook_event_name", "SessionStart"}, {"session_id", start.session_id}, {"cwd", start.project},
                    {"source", "startup"}};
    HookAnswer a = run_hooks(*ctx, ctx->config.hooks.SessionStart, payload, "startup");
    hook_context = a.additional_context;
    if (!a.system_message.empty()) store.push_msg(start.session_id, info_msg("[hook] " + a.system_message));
  }
  if (!ctx->config.hooks.UserPromptSubmit.empty()) {
    Json payload = {{"hook_event_name", "UserPromptSubmit"}, {"prompt", start.message},
                    {"session_id", start.session_id}, {"cwd", start.project}};
    HookAnswer a = run_hooks(*ctx, ctx->config.hooks.UserPromptSubmit, payload, "");
    // A denial and a stop both refuse the message, and the denial's reason wins when both are
    // given. The user sees the message and the refusal, but no checkpoint is made and the model is
    // not called.
    if (a.decision == HookAnswer::Decision::deny || a.stop_reason) {
      std::string reason = a.decision == HookAnswer::Decision::deny ? a.reason : *a.stop_reason;
      store.push_msg(start.session_id, user);
      Msg refusal;
      refusal.id = new_id();
      refusal.kind = "error";
      refusal.text = "A hook refused the message: " + reason;
      refusal.said = Said{"code_hook_refused_message", {reason}};
      refusal.ts = now_ms();
      store.push_msg(start.session_id, refusal);
      return {};
    }
    if (!a.additional_context.empty())
      hook_context = hook_context.empty() ? a.additional_context : hook_context + "\n" + a.additional_context;
    if (!a.system_message.empty()) store.push_msg(start.session_id, info_msg("[hook] " + a.system_message));
  }

  // The project's context is read while the checkpoint is saved and the model chosen: neither
  // changes the project.
  read_context_early(ctx);
  set_status_and_emit(*ctx, i18n::pick("Saving a checkpoint…", "Sichere einen Checkpoint…", "Guardando un punto de control…"));
  std::string snap;
  // A failed snapshot does not stop the turn; the empty text leaves `has_snapshot` false and makes
  // end_of_turn skip the list of changes.
  if (env.services.take_snapshot) snap = env.services.take_snapshot(start.project).value_or("");
  Checkpoint checkpoint;
  checkpoint.id = new_id();
  checkpoint.label = checkpoint_label(start.message);
  checkpoint.ts = now_ms();
  checkpoint.snap = snap;
  ctx->checkpoint_id = checkpoint.id;
  ctx->has_snapshot = !snap.empty();
  ctx->start_snapshot = snap;
  std::string language(i18n::code(i18n::current_language()));
  // Both indexes are taken before the user's message is stored, so they point at what this turn
  // adds first: with 12 messages stored, `msg_index` is 12, the place of the message pushed next.
  // Pushing it earlier would shift the index and keep the title from being set.
  store.update(start.session_id, [&](CodeSession& s) {
    checkpoint.msg_index = s.messages.size();
    checkpoint.hist_index = s.history.size();
    s.checkpoints.push_back(checkpoint);
    s.stats.turns += 1;
    if (s.messages.empty() && s.title == new_session_title())
      s.title = tools::new_session_title(checkpoint.label, language);
  });
  store.push_msg(start.session_id, user);
  emit_session_event(store, start.session_id);

  settings::AppSettings settings = read_settings(env);
  std::string prompt = start.message;
  bool command = false;
  if (auto slash = slash_command(start.message)) {
    if (auto builtin = tools::builtin_command_prompt(slash->name, slash->arguments, settings.commit_coauthor)) {
      prompt = *builtin;
      command = true;
    } else if (is_plain_name(slash->name)) {
      std::string q = shell_quote(start.project);
      // The first file found wins, so a project's command hides the user's own of the same name.
      // The name stands unquoted in the script, which is why only a plain name gets this far. When
      // no file exists, `command` stays false and the message may still name an app.
      auto file = sandbox_sh(*ctx->env.sandbox,
                             fmt::format("for f in {0}/.velk/commands/{1}.md {0}/.claude/commands/{1}.md "
                                         "{0}/.opencode/command/{1}.md {2}/commands/{1}.md; do [ -f \"$f\" ] && {{ head -c "
                                         "20000 \"$f\"; exit 0; }}; done; exit 1",
                                         q, slash->name, kUserConfig),
                             15);
      if (file) {
        prompt = expand_command_file(*file, slash->arguments);
        command = true;
      }
    }
  }
  std::vector<std::string> toolsets;
  if (!command && env.services.installed_toolsets) toolsets = env.services.installed_toolsets();
  // "/<app> …" that neither a built-in nor the project's own command answered: the app's task,
  // with its guide when it is installed, else the note where the user can choose it.
  if (!command) {
    if (auto app = zorvo::code_slash_command(start.message, toolsets)) {
      prompt = *app;
      command = true;
    }
  }
  if (!command && env.services.result_hint) {
    if (auto amended = env.services.result_hint(prompt, toolsets)) prompt = *amended;
  }

  std::string attachments;
  std::map<std::string, std::string> read_times;
  // Mentions are looked for in the final prompt, so an "@" path inside a command file is attached
  // too. One that does not resolve in the project folder or cannot be read is skipped without a
  // message and stays as plain text.
  for (const auto& mention : file_mentions(prompt)) {
    auto resolved = resolve_in_folder(start.project, mention);
    if (!resolved) continue;
    auto read = read_mention(*ctx->env.sandbox, *resolved, 1500);
    if (!read) continue;
    attachments += fmt::format("\n\n<file path=\"{}\">\n{}\n</file>", mention, tools::cut_middle(read->second, 40000));
    if (!read->first.empty()) read_times[*resolved] = read->first;
  }
  if (!read_times.empty())
    store.update(start.session_id, [&](CodeSession& s) {
      for (auto& [p, t] : read_times) s.read_times[p] = t;
    });

  ctx->guards = new_guards(settings.task_token_limit);
  {
    std::lock_guard lock(ctx->allow_lock);
    // The session's own rules come first, then those of the project, which folder trust has
    // already emptied if the user does not trust them.
    if (auto s = store.get(start.session_id)) ctx->allow = s->allow;
    ctx->allow.insert(ctx->allow.end(), ctx->config.allow.begin(), ctx->config.allow.end());
  }
  set_status_and_emit(*ctx, ctx->fixed_model ? i18n::pick("Preparing…", "Bereite vor…", "Preparando…")
                                             : i18n::pick("Choosing the best coding model…",
                                                          "Wähle das passende Coding-Modell…",
                                                          "Eligiendo el mejor modelo de código…"));
  // The route and the MCP servers are prepared together (the sub-agent definitions were read with
  // folder trust, which decides on the project's own); a cancel meanwhile ends the turn without
  // waiting for them.
  struct Prepared {
    std::mutex lock;
    std::condition_variable done;  // told as each part is ready
    std::optional<router::RouteDecision> route;
    std::optional<std::vector<McpServer>> servers;
  };
  // Shared ownership, because a cancel returns from run_turn while both tasks may still be
  // running; they then write into this object and not into a stack frame that is gone. Their
  // captures are copies for the same reason.
  auto prepared = std::make_shared<Prepared>();
  std::string effort = session->effort.empty() ? std::string("medium") : session->effort;
  // Read on this thread and put in force again inside the routing task by its TaskScope.
  llm_client::TaskValues values = llm_client::task_values();
  if (!ctx->fixed_model) {
    util::spawn_task("code-route", [prepared, client = env.client, prompt, effort, values](std::stop_token) {
      llm_client::TaskScope scope(values);
      auto d = router::route_code_task(client, prompt, effort);
      // Taken only after the slow call, so the waiting turn can still wake and look at the cancel
      // flag.
      std::lock_guard lock(prepared->lock);
      prepared->route = std::move(d);
      prepared->done.notify_all();
    });
  }
  util::spawn_task("code-mcp", [prepared, ensure = env.services.ensure_mcp, project = start.project,
                                config = ctx->config, admitted](std::stop_token) {
    std::vector<McpServer> servers;
    if (ensure) servers = ensure(project, config, &admitted);
    std::lock_guard lock(prepared->lock);
    prepared->servers = std::move(servers);
    prepared->done.notify_all();
  });
  {
    // Woken as soon as both are ready, not at the next look at the cancel flag.
    std::unique_lock lock(prepared->lock);
    // With a fixed model only the servers are awaited. Their task sets the list even when it is
    // empty, which is how "no servers" differs from "not ready yet". The wait gives up the lock
    // and is limited in time, since a cancel does not signal the condition.
    while (!((ctx->fixed_model || prepared->route) && prepared->servers)) {
      if (ctx->cancelled()) return {};
      prepared->done.wait_for(lock, step_timing().cancel_poll);
    }
  }
  {
    std::lock_guard lock(prepared->lock);
    ctx->mcp_servers = std::move(*prepared->servers);
    if (auto ensure = env.services.ensure_mcp)
      ctx->load_mcp = [ensure, project = start.project, config = ctx->config] {
        return ensure(project, config, nullptr);
      };
    ctx->share_project_with_runner();
    if (prepared->route) {
      std::lock_guard route_lock(ctx->route->lock);
      ctx->route->decision = *prepared->route;
    }
  }
  if (!ctx->fixed_model) {
    Json route = json::to_free(router::decision_to_json(ctx->route_copy()));
    store.update(start.session_id, [&](CodeSession& s) { s.stats.route = route; });
  }
  for (const auto& server : ctx->mcp_servers) {
    if (!server.status) continue;
    // A server that failed to start costs the user a message, not the turn.
    auto [state, error] = server.status();
    if (state == "error")
      store.push_msg(start.session_id, info_msg(fmt::format("MCP {}: {}", server.name, llm_client::truncate_chars(error, 300))));
  }
  std::string entry = prompt + attachments;
  // The typed text is added whenever a command, an app or a hint has changed it, so the model sees
  // both the expanded task and the user's own words.
  if (prompt != start.message) entry += "\n\n(The user typed: " + start.message + ")";
  if (!hook_context.empty()) entry += "\n\n<hook-context>\n" + hook_context + "\n</hook-context>";
  // Stored only now, with the route and the servers ready; this is the entry that the checkpoint's
  // `hist_index` points at.
  store.update(start.session_id, [&](CodeSession& s) { s.history.push_back({"user", entry}); });

  TurnState state;
  state.pending_image = start.image;
  auto ended = step_loop(*ctx, state);
  if (!ended) return std::unexpected(ended.error());
  end_of_turn(*ctx, ended->first, ended->second);
  return {};
}

}  // namespace velk::code::agent
