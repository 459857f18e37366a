// One chat-agent run as a cycle: the start (context, prompt, route, cost question), then steps
// until one of them ends the run; each step compresses the history, takes the steering notes,
// asks the model (or takes a queued action) and hands the reply to the tool step or the answer
// checks. The steps themselves live in the run_*.cpp files beside this one.
#include "agent/run_steps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/after_parsers.hpp"
#include "agent/agent_texts.hpp"
#include "agent/answer_checks.hpp"
#include "agent/chat_helpers.hpp"
#include "agent/check_texts.hpp"
#include "agent/model_choice.hpp"
#include "agent/prompt_parts.hpp"
#include "agent/reply_parse.hpp"
#include "agent/sandbox_paths.hpp"
#include "agent/talk.hpp"
#include "agent/talk_run.hpp"
#include "agent/turn_messages.hpp"
#include "code/agent/turn_helpers.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/conversation_key.hpp"
#include "llm_client/cost_account.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "settings/styles.hpp"
#include "untrusted/untrusted.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace velk::agent::run_steps {

bool Run::wait_while_paused() {
  auto& st = agent_.state();
  if (st.pause.load() && status_copy(agent_).status != "paused") set_status(agent_, "paused");
  while (st.pause.load() || st.hold.load()) {
    for (int i = 0; i < 4; ++i) {
      if (cancelled()) return false;
      if (st.speed_up.load()) break;
      std::this_thread::sleep_for(in_.options.wait_tick);
    }
  }
  return !cancelled();
}

std::optional<End> Run::step() {
  if (cancelled()) return End{"cancelled", "", std::nullopt};
  if (!wait_while_paused()) return End{"cancelled", "", std::nullopt};
  if (step_ < limit_) {
    ++step_;
  } else {
    std::string last = status_copy(agent_).last_thought;
    std::string limit = ui_text("step_limit", {std::to_string(in_.settings.max_steps), last});
    if (under_check_.empty()) return End{"failed", std::move(limit), std::nullopt};
    // An answer under verification is what the user gets, the limit quoted below it; the check
    // stays unconfirmed and says why.
    verification_log_ = check_text("verify_log_unconfirmed", {std::to_string(cycle_), limit});
    set_verification("unconfirmed", check_text("verify_note_step_limit"), std::max(cycle_, 1u),
                     std::max(shown_total_, 1u));
    return End{"failed", under_check_ + "\n\n> " + util::replace_all(limit, "\n", "\n> "), std::nullopt};
  }
  update_status(agent_, [&](AgentStatus& s) { s.step = step_; });

  std::optional<std::uint64_t> window =
      decision_.tier == 1 ? std::nullopt : proxy::find_catalogue_model(in_.client, decision_.model);
  // Without a known window a model gets the long history when its provider's rule allows one
  // (":free", a prompt cache, OpenAI, DeepSeek), as does one of the open providers ("provider:model").
  const bool free_or_open = decision_.tier == 2 || providers::allows_long_history(decision_.model);
  std::uint64_t budget =
      history_budget(decision_.tier, in_.settings.summarization_threshold, window, decision_.model, free_or_open);
  if (decision_.tier == 1) mark_ = 0;
  compress_steps(messages_, after_task_, transcript_, budget, mark_, i18n::current_language());
  for (auto& note : take_notes(agent_)) {
    merge_user_turns(messages_, "[Note from the user while you work – take it into account from now on]\n" + note,
                     std::nullopt, false);
  }
  {
    std::lock_guard lock(agent_.state().history_lock);
    agent_.state().history = messages_;
  }
  {
    ContextBreakdown b = context_breakdown(messages_, budget);
    ContextUse use;
    use.limit = decision_.tier == 1 ? 8192 : window.value_or(0);
    use.system = b.system;
    use.conversation = b.conversation;
    use.tools = b.observations;
    use.summary = b.history;
    use.memory = shares_[0];
    use.skills = shares_[1];
    use.mcp = shares_[2];
    update_status(agent_, [&](AgentStatus& s) { s.context = use; }, false);
  }

  ParsedReply parsed;
  if (!queued_.empty()) {
    ExtraAction next = queued_.front();
    queued_.pop_front();
    parsed.action = next.action;
    parsed.action_input = next.action_input;
  } else {
    shorten_tool_output(messages_, after_task_);
    if (const std::uint64_t used = status_copy(agent_).tokens;
        in_.settings.task_token_limit > 0 && used >= in_.settings.task_token_limit) {
      std::vector<std::string> done;
      for (const auto& l : transcript_) done.push_back(l);
      return End{"failed",
                 token_stop_answer(code::agent::token_budget_used_text(used), "", done, i18n::current_language()),
                 std::nullopt};
    }
    if (step_ == 2 && advisor_calls_ == 0) {
      auto last_reply = last_assistant_message(messages_);
      std::string last = last_reply ? last_reply->content : std::string();
      if (auto advice = consult_advisor(2, last)) merge_user_turns(messages_, *advice, std::nullopt, true);
    }
    std::string reply;
    if (auto end = model_call(reply)) return end;
    reply = untrusted::strip_untrusted(reply);
    messages_.push_back({"assistant", reply, std::nullopt, 0, 0});
    parsed = parse_react_reply(reply);
    reflect(parsed);
    for (const auto& extra : parsed.extra_actions) queued_.push_back(extra);
    // The window's thought line follows the one preview rule the streamer shows while the reply grows.
    if (std::string shown = thought_preview(reply); !shown.empty())
      update_status(agent_, [&](AgentStatus& s) { s.last_thought = std::move(shown); });
  }

  if (parsed.final_answer && parsed.action.empty()) {
    if (in_.services.hooks.check_answer) {
      if (auto note = in_.services.hooks.check_answer(strip_verification_lines(*parsed.final_answer))) {
        merge_user_turns(messages_, *note, std::nullopt, true);
        return std::nullopt;
      }
    }
    return on_final_answer(parsed);
  }
  if (!parsed.action.empty() && is_known_tool(parsed.action)) {
    format_errors_ = 0;
    tool_step(parsed.action, parsed.action_input, parsed);
    if (cancelled()) return End{"cancelled", "", std::nullopt};
    if (!stuck_ && failure_streak_ >= 5) {
      // The advisor gets one word in per model before the run moves to a stronger one.
      std::string streak = std::to_string(failure_streak_);
      if (!advised_) {
        advised_ = true;
        if (auto advice = consult_advisor(0, transcript_.empty() ? std::string() : transcript_.back())) {
          merge_user_turns(messages_, *advice, std::nullopt, true);
          failure_streak_ = 0;
          guards_.errors.clear();
          return std::nullopt;
        }
      }
      if (escalations_ <= 1) escalate("escalate_stuck", check_text("escalate_stuck", {streak}));
    } else if (stuck_) {
      if (escalations_ <= 1 && escalate("stuck", *stuck_)) return std::nullopt;
      std::vector<std::string> done(transcript_.begin(), transcript_.end());
      return End{"failed", token_stop_answer(*stuck_, under_check_, done, i18n::current_language()), std::nullopt};
    }
    return std::nullopt;
  }
  queued_.clear();
  ++format_errors_;
  if (format_errors_ > 3) {
    std::string reason = "The model did not answer in the expected format.";
    if (escalations_ <= 1 && escalate("escalate_format")) return std::nullopt;
    // Without an escalation a run that never produced an answer has failed; it is not completed.
    // The user still reads what the model last wrote, as prose: without think blocks and tool lines.
    const auto last_reply = last_assistant_message(messages_);
    std::string last = last_reply ? strip_think(last_reply->content) : std::string();
    return End{"failed", last.empty() ? reason : reason + "\n\n" + llm_client::truncate_chars(last, 2000), std::nullopt};
  }
  std::string note = parsed.action.empty()
                         ? std::string(format_error_observation(i18n::current_language()))
                         : unknown_tool_text(parsed.action, i18n::current_language());
  merge_user_turns(messages_, note, std::nullopt, false);
  return std::nullopt;
}

void Run::go() {
  limit_ = in_.settings.max_steps == 0 ? UINT32_MAX : in_.settings.max_steps;
  build_context();
  if (in_.prompt.find("[velk:talk]") != std::string::npos) {
    // A spoken utterance: the voice conversation answers it and ends the task itself.
    TalkRequest request = strip_markers_suffix(in_.prompt);
    TalkInput talk;
    talk.context = std::move(request.context);
    talk.words = std::move(request.message);
    talk.history = in_.history;
    talk.settings = in_.settings;
    talk.agent = agent_;
    talk.run = in_.run_number;
    talk.route = talk_route(in_.prompt);
    talk.client = in_.client;
    talk.tools = ctx_;
    talk.private_task = in_.project_private;
    talk.poll = in_.options.poll;
    run_talk(std::move(talk));
    return;
  }
  if (auto notify = important_flag(in_.prompt)) update_status(agent_, [&](AgentStatus& s) { s.notify = *notify; }, false);
  RunHeader header = style_and_effort(in_.prompt, [](std::string_view id) {
    for (const auto& st : styles::builtin_styles("en")) {
      if (st.id == id) return true;
    }
    return false;
  });
  if (header.model) in_.settings.chat_model = *header.model;
  if (header.effort) in_.settings.chat_effort = *header.effort;
  if (header.style) in_.settings.answer_style = *header.style;
  {
    // The routing text looks back from the newest earlier prompt.
    std::vector<std::string> earlier = strip_markers_in_list(in_.history);
    std::reverse(earlier.begin(), earlier.end());
    std::string task = strip_route_markers(header.text);
    routing_text_ = routing_text(task, earlier);
    small_talk_ = is_small_talk(routing_text_);
  }
  assemble_prompt();
  update_status(agent_, [](AgentStatus& s) { s.last_thought = ui_text("choosing_model"); });
  if (cancelled() || !choose_model()) return cancel_run();
  fit_picture();
  attach_screen();
  if (!ask_about_cost()) return cancel_run();
  agent_.state().run_private.store(in_.project_private);
  {
    // Files the goal names, as they were before the task, so a cycle can tell what it changed.
    SandboxPort& sb = ctx_->sandbox;
    PathNormaliser normalise = [&sb](std::string_view p) { return normalize_sandbox_path(p, sb.resolve_path); };
    auto named = changed_paths({}, goal_, normalise);
    if (!named.empty()) start_digests_ = sandbox_file_digests(sb, named, stop_.get_token());
  }
  set_running(agent_);
  for (;;) {
    std::optional<End> end = step();
    if (!end && cancelled()) end = End{"cancelled", "", std::nullopt};
    if (end) return finish(std::move(*end));
  }
}

}  // namespace velk::agent::run_steps

namespace velk::agent {

using run_steps::Run;

void run_task(RunInputs in) {
  Run run(std::move(in));
  run.go();
}

void task_runner(RunInputs in) {
  AgentShared agent = in.agent;
  std::string chat = in.chat;
  settings::AppSettings settings = in.settings;
  auto record = in.services.record_activity;
  auto suggest = in.services.hooks.suggest_next;
  const std::uint64_t number = in.run_number;
  // The chat the run works for, for the run and its suggestions: the mesh files the chats it
  // opens under it, and deleting the chat ends them.
  llm_client::ConversationScope conversation(chat);
  // The run's values hold for every model call of the run, of the work it hands to other threads
  // and of its suggestions afterwards: a private project's text keeps to the routes a private
  // project may use, whatever task has started by then.
  llm_client::TaskValues values;
  values.private_task = in.project_private;
  values.effort = call_effort(settings.chat_effort);
  llm_client::TaskScope scope(std::move(values));
  {
    // What its helpers spend is this run's cost, never a later run's (a cancelled step may end late).
    llm_client::CostScope account(llm_client::CostAccount{[agent, number](double cost, bool assumed) {
      update_status(agent, [&](AgentStatus& s) {
        if (run_number_of(s.run) != number) return;
        s.cost_usd += cost;
        s.cost_assumed = s.cost_assumed || assumed;
      });
    }});
    try {
      run_task(std::move(in));
    } catch (const std::exception& e) {
      util::logf("AGENT", "Aufgabe abgebrochen: {}", e.what());
    }
  }
  // This run's own outcome: another task may already have started once its status left the busy
  // words, and the current status is then that task's.
  auto ended = run_record(agent, number);
  if (!ended) return;
  AgentStatus final_status = std::move(ended->status);
  bool heartbeat = chat.size() >= 3 && chat.starts_with("hb-");
  if (!heartbeat && (settings.chat_model.empty() || settings.chat_model == "fast")) {
    if (final_status.status == "failed") {
      forget_chat_route(chat);
    } else if (final_status.status == "completed" && final_status.route &&
               (final_status.route->mode == "auto" || settings.chat_model == "fast")) {
      remember_chat_route(chat, join_with_bar(settings.chat_model, settings.chat_effort), *final_status.route);
    }
  }
  const auto& word = final_status.status;
  if (word != "completed" && word != "failed" && word != "cancelled") return;
  std::string title = task_title(final_status.task);
  if (record) record(heartbeat ? "heartbeat" : "task", word, title, chat, "", final_status.cost_usd,
                     final_status.cost_assumed);
  if (settings.next_suggestions && !heartbeat && word != "cancelled" && suggest) suggest(final_status, title, chat);
}

}  // namespace velk::agent
