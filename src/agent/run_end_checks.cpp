// The checks a final answer meets before the run ends: the no-action and gave-up tests, the
// verification cycles with their stocktaking and the project's check recipes, and the
// independent review.
#include "agent/run_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "agent/after_parsers.hpp"
#include "agent/agent_texts.hpp"
#include "agent/answer_checks.hpp"
#include "agent/check_texts.hpp"
#include "agent/race.hpp"
#include "agent/review.hpp"
#include "agent/sandbox_paths.hpp"
#include "agent/step_helpers.hpp"
#include "agent/turn_messages.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "untrusted/untrusted.hpp"
#include "verify/check_note.hpp"

namespace velk::agent::run_steps {

// Replaces the whole verification state in the status, so the cycle and total of an earlier call
// do not survive; the note is cut to 300 characters.
void Run::set_verification(std::string_view state, std::string_view note, std::uint32_t cycle, std::uint32_t total) {
  update_status(agent_, [&](AgentStatus& s) {
    s.verification = VerificationState{cycle, total, std::string(state), llm_client::truncate_chars(note, 300)};
  });
}

void Run::verify_step(std::string thought, std::string tool, std::string input, std::string output, bool ok) {
  AgentStep s;
  s.step = step_;
  s.kind = "verify";
  s.thought = std::move(thought);
  s.tool = std::move(tool);
  s.input = std::move(input);
  s.output = std::move(output);
  s.ok = ok;
  s.model = answered_model_;
  s.timestamp = utc_timestamp();
  record_step(agent_, std::move(s));
}

// An empty return means the run goes on, because a nudge, a cycle message, a handover or review
// findings were merged into the conversation for the model to answer. An End stops the run. The
// order matters: giving up and unbacked claims come before the cycles, and the review comes after
// them, so reviewers see an answer the cycles have let through.
std::optional<End> Run::on_final_answer(const ParsedReply& parsed) {
  std::string answer = strip_verification_lines(*parsed.final_answer);
  // A reply that held nothing but verification lines is empty after stripping; the answer last put
  // under check then stands in for it.
  if (helpers::trim(answer).empty()) answer = under_check_;
  const std::string vtext = parsed.verification;
  const std::string vthought = vtext.empty() ? std::string() : "Verification: " + vtext;

  // Gave up.
  if (admits_failure(answer) && (failed_steps_ > 0 || admits_failure(helpers::first_chars(answer, 240)))) {
    // Tried with zero or one escalation behind the run, so this path cannot start a third. When no
    // stronger route is found, the answer goes on to the checks below.
    if (escalations_ <= 1 && escalate("escalate_gave_up")) return std::nullopt;
  }
  // Work claimed without any tool.
  if (tool_uses_ == 0 && claims_done(goal_, answer)) {
    // The first unbacked claim gets a nudge, the second an escalation, which clears the nudge flag
    // so that the next model gets its own nudge. If that is refused too, the flag set here makes
    // the run end as unconfirmed.
    if (no_action_nudged_) {
      if (escalations_ <= 1 && escalate("escalate_no_action")) return std::nullopt;
      no_action_stands_ = true;
    } else {
      no_action_nudged_ = true;
      under_check_ = answer;
      verify_step(parsed.thought, "heartbeat", "", check_text("verify_no_action_step"), true);
      merge_user_turns(messages_, check_prompt("no_action_nudge"), std::nullopt, true);
      return std::nullopt;
    }
  }
  // Worked out once and then held, so steps taken during the checks do not move the target. An
  // escalation clears it and it is computed anew.
  if (!planned_) planned_ = planned_cycles(acting_steps_, failed_steps_, decision_, in_.settings.verification_cycles);
  const std::uint32_t planned = *planned_;
  // Before the first cycle nobody has asked for a check, so a verdict volunteered with the first
  // answer does not count.
  const Verdict verdict = cycle_ == 0 ? Verdict::none : parse_verdict(vtext);
  // A run without acting steps has nothing to test; otherwise the current cycle needs at least one
  // counted test.
  const bool tested = cycle_tests_ > 0 || acting_steps_ == 0;
  // A red recipe of the project's own checks must be fixed or explained in the verification line.
  const bool recipes_explained = verify::exception_words(vtext, recipe_results_);
  const bool accepted = cycle_ > 0 && verdict == Verdict::passed && tested && recipes_explained;

  // Asks again within the same cycle, once per cycle: the flag is cleared when the next cycle
  // starts. A failed verdict skips this and goes to the cycle logic. Both blocks draw on the same
  // budget of five nudges.
  if (nudges_ < 5 && planned > 0 && cycle_ > 0 && !accepted && verdict != Verdict::failed && !retest_asked_) {
    retest_asked_ = true;
    ++nudges_;
    under_check_ = answer;
    std::string c = std::to_string(cycle_), t = std::to_string(std::max(cycle_, planned));
    verify_step(vthought, "heartbeat", "", check_text("verify_retest_step", {c, t}), true);
    // Picks the first thing lacking. With a verdict present and a test counted, unexplained red
    // recipes are what remains to keep a passed verdict from being accepted.
    const std::string nudge = verdict == Verdict::none ? check_prompt("retest_no_verdict")
                              : !tested              ? check_prompt("retest_untested")
                                                     : check_prompt("retest_red_recipes",
                                                                    {verify::format_results(recipe_results_)});
    merge_user_turns(messages_, nudge, std::nullopt, true);
    return std::nullopt;
  }
  // A failure reported again in much the same words gets no further cycle; it falls through to the
  // escalation below.
  const bool same_failure = verdict == Verdict::failed && same_action(previous_failure_, vtext);
  // A failed verdict earns one cycle beyond the plan. With planned = 2, cycles 1 and 2 start
  // normally, a failure in cycle 2 opens cycle 3, and a failure there opens none, since 3 < 3 is
  // false.
  const bool another = cycle_ < planned || (verdict == Verdict::failed && cycle_ < planned + 1);
  if (nudges_ <= 4 && planned > 0 && another && !same_failure && !accepted) {
    const Verdict before = verdict;
    ++cycle_;
    ++nudges_;
    retest_asked_ = false;
    if (before == Verdict::failed) previous_failure_ = vtext;
    // Keeps the display from running past its total: the extra third cycle of a plan of two shows
    // as 3/3, not 3/2.
    shown_total_ = std::max(cycle_, planned);
    under_check_ = answer;
    std::string advice;
    // Advice is optional: if the advisor is switched off, used up or fails, the text stays empty
    // and the cycle starts without it.
    if (before == Verdict::failed) {
      if (auto a = consult_advisor(1, vtext)) advice = *a;
    }
    // The counter is already raised, so 1 means the first cycle. The last case is a passed verdict
    // that was not accepted.
    std::string note = cycle_ == 1 ? check_prompt(acting_steps_ > 0 ? "first_cycle_acting" : "first_cycle_plain")
                       : before == Verdict::failed ? check_prompt("open_problems", {vtext})
                       : before == Verdict::none   ? check_prompt("no_verdict_note")
                                                   : check_prompt("not_tested_note");
    return begin_cycle(answer, vtext, note, advice);
  }
  // Reached with a failed verdict once further cycles are ruled out. Unlike the two escalations
  // above, it needs a run that has not escalated before.
  if (planned > 0 && verdict == Verdict::failed && escalations_ == 0 && escalate("escalate_unverified")) return std::nullopt;

  // True means the findings went back to the model, false means the run was cancelled, and empty
  // means the answer may go out.
  if (auto back = review(answer)) {
    if (*back) return std::nullopt;
    return End{"cancelled", "", std::nullopt};
  }

  std::string c = std::to_string(cycle_);
  // Tested first, so a claim without tool use stays unconfirmed even if a later verdict passed.
  // The maxima turn a cycle count of 0 into 1 of 1 for display.
  if (no_action_stands_) {
    std::string reason = check_text("verify_no_action_reason");
    verification_log_ = check_text("verify_log_unconfirmed", {c, reason});
    set_verification("unconfirmed", reason, std::max(cycle_, 1u), std::max(shown_total_, 1u));
  } else if (planned == 0) {
    verification_log_ = check_text("verify_log_none");
  } else if (accepted) {
    std::string total = std::to_string(std::max(cycle_, planned));
    verification_log_ = check_text("verify_log_passed", {c, total, vtext});
    set_verification("passed", vtext, cycle_, std::max(cycle_, planned));
    verify_step(vthought, "heartbeat", "", check_text("verify_passed_step", {c, total}), true);
  } else {
    std::string reason = verdict == Verdict::failed && !vtext.empty() ? vtext
                         : verdict == Verdict::passed                 ? check_text("verify_untested_reason")
                                                                      : check_text("verify_no_verdict");
    verification_log_ = check_text("verify_log_unconfirmed", {c, reason});
    set_verification("unconfirmed", reason, std::max(cycle_, 1u), std::max(std::max(cycle_, planned), 1u));
  }
  if (!review_note_.empty()) verification_log_ += "\n" + review_note_;
  // Runs last so that open review issues override a passed state set above.
  if (!review_issues_.empty())
    set_verification("unconfirmed", review_issues_, std::max(cycle_, 1u), std::max(std::max(cycle_, planned), 1u));
  return End{"completed", answer, std::nullopt, parsed.thought, true};
}

// Sends one checking round to the model: a stocktaking of the changed files, the project's
// recipes, files that differ from the start, then the advice. Returns an End on cancellation,
// otherwise empty once the message is merged.
std::optional<End> Run::begin_cycle(const std::string& answer, const std::string& verification, const std::string& note,
                                     const std::string& advice) {
  const std::string c = std::to_string(cycle_), t = std::to_string(shown_total_);
  set_verification("checking", "", cycle_, shown_total_);
  verify_step(verification.empty() ? std::string() : "Verification: " + verification, "heartbeat", "",
              check_text("verify_step", {c, t}), true);
  transcript_.push_back(fmt::format("♥ Heartbeat {}/{}", cycle_, shown_total_));

  SandboxPort& sb = ctx_->sandbox;
  PathNormaliser normalise = [&sb](std::string_view p) { return normalize_sandbox_path(p, sb.resolve_path); };
  std::vector<std::string> paths = changed_paths(written_files_, answer, normalise);
  Stocktaking stock;
  bool reported = false;
  if (!paths.empty() && sb.run) {
    std::string script = stocktaking_script(paths);
    auto stop = stop_.get_token();
    // The work owns copies of the port, script and stop token, so it does not depend on this
    // frame. On cancellation the stop request below reaches the sandbox through that token.
    std::function<SandboxOutput()> work = [sb, script, stop] { return sb.run(script, std::chrono::seconds(60), stop); };
    auto out = race<SandboxOutput>(std::move(work), [this] { return cancelled(); }, in_.options.poll);
    if (!out) {
      stop_.request_stop();
      return End{"cancelled", "", std::nullopt};
    }
    // A script that fails gives no report; the cycle goes on, but nothing is counted as tested for
    // it.
    if (out->code == 0) {
      stock = stocktaking_report(out->stdout_text, i18n::current_language());
      if (!stock.report.empty()) {
        reported = true;
        std::string joined;
        for (const auto& p : paths) joined += (joined.empty() ? "" : "\n") + p;
        verify_step("", "auto_check", joined, stock.report, stock.all_in_order);
      }
    }
  }
  // Starts the count afresh for this cycle. With 0, a passed verdict from a run with acting steps
  // is not accepted until a test is counted.
  cycle_tests_ = looked_only_ ? 1u : (reported && stock.all_in_order ? 1u : 0u);
  // The message carries at most 3000 characters of the answer; the full text stays in
  // under_check_.
  std::string message = check_prompt("cycle", {c, t, note, llm_client::truncate_chars(answer, 3000)});
  if (reported) message += check_prompt("stocktaking", {stock.report});
  std::string recipes;
  if (!run_project_recipes(recipes)) {
    stop_.request_stop();
    return End{"cancelled", "", std::nullopt, "", false};
  }
  message += recipes;
  if (!start_digests_.empty()) {
    std::vector<std::string> named;
    for (const auto& [p, d] : start_digests_) named.push_back(p);
    auto now = sandbox_file_digests(sb, named, stop_.get_token());
    std::string changed;
    // Compares path and digest together: a file recorded as (a, 1) and now (a, 2) has no equal
    // pair, so a is listed.
    for (const auto& pair : now) {
      if (std::find(start_digests_.begin(), start_digests_.end(), pair) == start_digests_.end())
        changed += (changed.empty() ? "" : ", ") + pair.first;
    }
    if (!changed.empty()) message += "\n\n" + check_text("changed_label") + ": " + changed;
  }
  if (!advice.empty()) message += "\n\n" + advice;
  merge_user_turns(messages_, message, std::nullopt, true);
  return std::nullopt;
}

// Returns false on cancellation alone. Without a note, recipes or a runnable sandbox it returns
// true and leaves the section empty, so the cycle simply has no recipe part.
bool Run::run_project_recipes(std::string& section) {
  MemoryPort& mem = in_.services.memory;
  std::optional<std::string> note = mem.check_note ? mem.check_note() : std::nullopt;
  if (!note) return true;
  std::vector<verify::Recipe> recipes = verify::recipes_from_note(*note);
  SandboxPort& sb = ctx_->sandbox;
  if (recipes.empty() || !sb.run) return true;
  update_status(agent_, [](AgentStatus& s) { s.last_thought = check_text("recipes_running"); });
  auto stop = stop_.get_token();
  verify::ScriptRunner runner = [sb, stop](std::string_view script, std::uint32_t secs) {
    SandboxOutput out = sb.run(script, std::chrono::seconds(secs), stop);
    return verify::ScriptOutput{std::move(out.stdout_text), std::move(out.stderr_text), out.code};
  };
  std::function<std::vector<verify::RecipeResult>()> work = [runner, recipes, stop] {
    return verify::run_recipes(runner, "~", recipes, [stop] { return stop.stop_requested(); });
  };
  auto results = race<std::vector<verify::RecipeResult>>(std::move(work), [this] { return cancelled(); }, in_.options.poll);
  if (!results) return false;
  const bool green = std::all_of(results->begin(), results->end(), [](const verify::RecipeResult& r) { return r.passed; });
  const std::string formatted = verify::format_results(*results);
  std::string names;
  for (const auto& r : recipes) names += (names.empty() ? "" : "\n") + r.name;
  verify_step("", "verify_recipes", names, formatted, green);
  // The results and the advice go in as they are: a recipe's output is never read as a template.
  section = check_prompt("recipes_heading") + formatted + "\n" + check_prompt(green ? "recipes_green" : "recipes_red");
  // Kept for on_final_answer, which holds the verification line against these results. The move
  // comes last because the formatting above still reads them.
  recipe_results_ = std::move(*results);
  return true;
}

// Gives up to two review passes per run; findings of the first go back to the model, those of the
// second are recorded with the result.
std::optional<bool> Run::review(const std::string& answer) {
  review_note_.clear();
  review_issues_.clear();
  const std::uint32_t a = acting_steps_;
  if (a < 3) return std::nullopt;
  // With review_count = 3, a run of 2 acting steps gets no reviewer, one of 4 gets one, and one of
  // 6 gets three.
  const std::uint32_t wanted = a < 6 ? (in_.settings.review_count != 0 ? 1u : 0u) : in_.settings.review_count;
  if (wanted == 0 || review_passes_ >= 2) return std::nullopt;
  ++review_passes_;
  ReviewInputs r;
  r.task = goal_;
  r.answer = answer;
  r.transcript = transcript_;
  r.run_models = models_;
  r.count = wanted;
  r.step = step_;
  r.private_task = in_.project_private;
  r.candidates = in_.services.review_candidates;
  AgentShared agent = agent_;
  auto client = in_.client;
  std::function<ReviewOutcome()> work = [r, agent, client] { return independent_review(r, agent, client); };
  auto outcome = race<ReviewOutcome>(std::move(work), [this] { return cancelled(); }, in_.options.poll);
  if (!outcome) {
    stop_.request_stop();
    return false;
  }
  std::string joined;
  for (const auto& i : outcome->issues) joined += (joined.empty() ? "" : " · ") + i;
  if (!outcome->issues.empty() && review_passes_ == 1) {
    transcript_.push_back("⚖ " + joined);
    std::string list;
    for (const auto& i : outcome->issues) list += (list.empty() ? "- " : "\n- ") + i;
    // The reviewers read the same outside text the run did: their findings are outside text too.
    merge_user_turns(messages_, check_prompt("review_found", {untrusted::wrap_tool_output("review", step_, list)}),
                     std::nullopt, true);
    return true;
  }
  // If no reviewer answered, both fields stay empty and the verification result stands as it is.
  if (!outcome->reviewers.empty()) {
    std::string names;
    for (const auto& n : outcome->reviewers) names += (names.empty() ? "" : ", ") + n;
    review_note_ = check_text("review_log", {names});
    review_issues_ = joined;
  }
  return std::nullopt;
}

}  // namespace velk::agent::run_steps
