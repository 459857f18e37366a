/*
 * Shortens a session's model history by having a model summarise its older part and keeping the
 * newest entries as they are. `compact` claims the idle session and spawns `compact_task`, which
 * calls `compact_history` and stores the result. `compact_history` itself only returns a new
 * history and never writes to the store, so any failure leaves the stored one as it was. The run
 * stays marked as working until the result is stored, which keeps a second operation out.
 */
#include "code/agent/compaction.hpp"

#include <fmt/format.h>

#include "code/agent/advisor.hpp"
#include "code/agent/hooks.hpp"
#include "code/agent/trust.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/results.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "router/availability.hpp"
#include "router/candidates.hpp"
#include "router/router.hpp"
#include "util/tasks.hpp"

namespace velk::code::agent {
namespace {

constexpr std::string_view kSummaryPrompt =
    "Summarise the coding session below so that it can continue without the full history. Keep: the user's goals and "
    "requests (in their words where it matters), decisions made, every file created or changed and how, commands that "
    "matter (build/test) and their results, errors still open, the current task list and the exact next step. Be "
    "precise and complete but compact; use Markdown headings.";

std::string busy_text() {
  return std::string(i18n::pick("This session is still working.", "Diese Sitzung arbeitet noch.",
                                "Esta sesión sigue trabajando."));
}

// Picks the model in three steps: the user's fixed model, then the route the turn has already
// decided, and only then a fresh decision. Tier 0 is taken as "not decided yet".
std::expected<llm_client::Completion, llm_client::LlmError> summary_call(TurnContext& ctx,
                                                                         llm_client::ChatCompletionRequest request) {
  if (ctx.fixed_model)
    return router::complete_with_model(ctx.env.client, std::move(request), ctx.fixed_model->model, ctx.fixed_model->tier);
  router::RouteDecision decision = ctx.route_copy();
  if (decision.tier != 0) return router::complete(ctx.env.client, std::move(request), decision);
  // Routes on this one word instead of the transcript, so the length and content of the session do
  // not influence the choice.
  decision = router::evaluate_task(ctx.env.client, std::string_view("summarise"));
  decision.kind = "code";
  // When automatic routing chose tier 1 but nothing local is available, the call moves to tier 2
  // if a free model is there, else to tier 3 if a paid one is. With neither, tier and model stay
  // as they are.
  if (decision.tier == 1 && decision.mode == "auto") {
    auto config = ctx.env.client.config();
    auto a = router::availability(ctx.env.client, config);
    if (!a.local) {
      if (a.free) decision.tier = decision.target_tier = 2;
      else if (a.paid) decision.tier = decision.target_tier = 3;
      // The model name belonged to tier 1 and must not travel to the new tier.
      if (decision.tier != 1) decision.model.clear();
    }
  }
  // Has to follow the tier change above, since it works on the decision as it then stands.
  router::candidate_models(ctx.env.client, ctx.env.client.config(), decision);
  return router::complete(ctx.env.client, std::move(request), decision);
}

}  // namespace

// Walks back from the fourth-last entry to the nearest one by the user, so at least four entries
// are kept. With 10 entries the search starts at 6; if the nearest user entry is 5, entries 0 to 4
// are summarised and 5 to 9 stay. Index 0 is never returned, because nothing would lie before it.
std::optional<std::size_t> compaction_cut(const std::vector<HistMsg>& history) {
  // Also protects the unsigned subtraction below, which would wrap around for fewer than four
  // entries.
  if (history.size() <= 4) return std::nullopt;
  for (std::size_t i = history.size() - 4; i >= 1; --i)
    if (history[i].role == "user") return i;
  return std::nullopt;
}

// Limits the text twice: each entry to 6000, so that one long tool result takes only a small
// share, then the joined transcript to 120000. Thirty full entries would come to 180000 and meet
// the second limit.
std::pair<std::string, std::string> summary_request(const std::vector<HistMsg>& summarised, std::string_view instructions) {
  std::string system(kSummaryPrompt);
  std::string focus(helpers::trim(instructions));
  if (!focus.empty()) system += "\nFocus: " + focus;
  std::string transcript;
  for (const auto& h : summarised) transcript += "\n### " + h.role + "\n" + tools::cut_middle(h.content, 6000) + "\n";
  return {system, tools::cut_middle(transcript, 120000)};
}

std::expected<std::vector<HistMsg>, std::string> compact_history(TurnContext& ctx, const std::vector<HistMsg>& history,
                                                                 std::string_view instructions) {
  // The comparison covers the marker's leading NUL byte because both sides carry their length. The
  // marker is then replaced by an empty focus, so it reaches neither the hooks nor the prompt.
  const bool automatic = instructions == kAutoCompact;
  std::string focus = automatic ? std::string() : std::string(instructions);
  if (!ctx.config.hooks.PreCompact.empty()) {
    Json payload = {{"hook_event_name", "PreCompact"},
                    {"session_id", ctx.session_id},
                    {"cwd", ctx.project},
                    {"trigger", automatic ? "auto" : "manual"},
                    {"custom_instructions", focus}};
    HookAnswer answer = run_hooks(ctx, ctx.config.hooks.PreCompact, payload, automatic ? "auto" : "manual");
    // A refusal ends the operation before the model is asked, so it costs no call.
    if (answer.decision == HookAnswer::Decision::deny) return std::unexpected("A PreCompact hook refused: " + answer.reason);
  }
  auto cut = compaction_cut(history);
  if (!cut) return std::unexpected(std::string("nothing to compact"));
  // The same cut bounds both halves: entries before it go into the summary, those from it on are
  // copied unchanged below, so none is lost or doubled.
  std::vector<HistMsg> summarised(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(*cut));
  auto [system, transcript] = summary_request(summarised, focus);
  llm_client::ChatCompletionRequest request;
  request.messages = {llm_client::message_new("system", system), llm_client::message_new("user", transcript)};
  auto answer = summary_call(ctx, std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  std::vector<HistMsg> out;
  // The summary goes in as a user entry followed by an assistant reply. As the kept tail starts
  // with a user entry, the roles still alternate where the two parts meet.
  out.push_back({"user", "Summary of our session so far:\n\n" + std::string(helpers::trim(answer->text))});
  out.push_back({"assistant", "Understood – I continue from this state."});
  out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(*cut), history.end());
  if (!ctx.config.hooks.SessionStart.empty()) {
    Json payload = {{"hook_event_name", "SessionStart"},
                    {"session_id", ctx.session_id},
                    {"cwd", ctx.project},
                    {"source", "compact"}};
    HookAnswer started = run_hooks(ctx, ctx.config.hooks.SessionStart, payload, "compact");
    // Joined to the summary entry instead of added as its own, which keeps that order of roles.
    // The hooks run after the summary is written, so their text stays in full.
    if (!started.additional_context.empty()) out[0].content += "\n\n" + started.additional_context;
  }
  return out;
}

void compact_task(std::shared_ptr<TurnContext> ctx, std::vector<HistMsg> history, std::string instructions) {
  ctx->live->set_thought(
      std::string(i18n::pick("Compressing the conversation…", "Verdichte den Verlauf…", "Resumiendo la conversación…")));
  llm_client::TaskValues values = llm_client::task_values();
  values.use = "code";
  std::expected<std::vector<HistMsg>, std::string> result;
  {
    // The task values apply to the summary call alone; the scope closes before the store is
    // touched.
    llm_client::TaskScope scope(std::move(values));
    result = compact_history(*ctx, history, instructions);
  }
  std::string outcome;
  // On failure only the message below is added; history, context figures and read times stay
  // untouched.
  if (!result) {
    outcome = std::string(i18n::pick("Nothing compacted: ", "Nichts verdichtet: ", "Nada resumido: ")) + result.error();
  } else {
    std::uint64_t window = context_budget(*ctx);
    ctx->env.store.update(ctx->session_id, [&](CodeSession& s) {
      // Must be computed before the result is moved into the session. It counts the history alone,
      // so the system prompt's share is carried over from the old figures.
      ContextUse use = history_context_use(*result);
      use.limit = window;
      use.system = s.stats.context.system;
      s.stats.context = use;
      s.history = std::move(*result);
      // The file contents the model once read may now survive only as a summary, so no file counts
      // as read any more.
      s.read_times.clear();
    });
    outcome = i18n::pick("Conversation summarised – the context is free again.",
                         "Verlauf zusammengefasst – der Kontext ist wieder frei.",
                         "Conversación resumida: el contexto vuelve a estar libre.");
  }
  ctx->env.store.push_msg(ctx->session_id, info_msg(std::move(outcome)));
  // Comes after the store update: going idle earlier would let another operation start on the old
  // history. The event follows so that listeners find the final state.
  set_status_text(*ctx->live, "idle");
  emit_session_event(ctx->env.store, ctx->session_id);
}

// Returns as soon as the task is started; its error covers only a refused start. How the summary
// went is told later by a message in the session.
std::expected<void, std::string> compact(const AgentEnv& env, std::string_view session_id, std::string instructions) {
  CodeStore store = env.store;
  auto session = store.get(session_id);
  if (!session) return std::unexpected(std::string("not found"));
  auto run = store.live_run(session_id);
  auto project = project_path(session->folder);
  if (!project) return std::unexpected(project.error());
  // The busy test and the switch to running are one step, so two callers cannot both pass.
  if (!run->start_if_idle("running")) return std::unexpected(busy_text());
  emit_session_event(store, session_id);
  auto fixed = tools::parse_model_choice(session->model, false, [](std::string_view m, bool plan) {
    return llm_client::hosted::plan_has_model(m, !plan);
  });
  auto ctx = new_turn_context(env, std::string(session_id), *project, run, fixed);
  // The task owns copies of all it needs, and the shared context keeps the run alive after the
  // caller has returned.
  util::spawn_task("code-compact", [ctx, history = session->history, instructions = std::move(instructions)](
                                       std::stop_token) mutable {
    // The project's hooks take part only as far as the user trusts them, as in a turn.
    ctx->config = load_project_config(*ctx->env.sandbox, ctx->project);
    // Must come between loading the configuration and the task, which reads the hooks from it.
    apply_folder_trust(*ctx, false);
    compact_task(ctx, std::move(history), std::move(instructions));
  });
  return {};
}

}  // namespace velk::code::agent
