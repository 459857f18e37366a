/*
 * Lets up to three models judge a finished answer and collects their names and the issues they
 * raise. Candidates come from the caller's function or the routing configuration, lose what a
 * private task forbids, and are narrowed to one per model family. All chosen models get the same
 * prompt in parallel, and their replies are read after every thread has ended. Progress is
 * recorded in the shared agent state along the way. The number of verification cycles is computed
 * separately, from its arguments alone.
 */
#include "agent/review.hpp"

#include <algorithm>
#include <thread>

#include "agent/after_parsers.hpp"
#include "agent/check_texts.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"
#include "util/tasks.hpp"
#include "router/availability.hpp"
#include "router/router.hpp"

namespace velk::agent {

std::vector<ReviewCandidate> configured_reviewers(const llm_client::ModelClient& client, bool private_task) {
  auto config = client.config();
  auto a = router::availability(client, config);
  const bool local_only = config.routing_mode == "local";
  std::vector<ReviewCandidate> out;
  // The order of the three blocks is the order of preference, as pick_reviewers takes from the
  // front. Neither "auto" nor an empty name is offered here.
  if (!local_only && !private_task && a.free && config.free_model != "auto" && !config.free_model.empty())
    out.push_back({2, config.free_model});
  if (!local_only && a.paid && !config.paid_model.empty() &&
      (!private_task || router::private_model_allowed(config, config.paid_model)))
    out.push_back({3, config.paid_model});
  if (a.local && !config.local_model.empty()) out.push_back({1, config.local_model});
  return out;
}

std::vector<ReviewCandidate> pick_reviewers(const std::vector<ReviewCandidate>& offered,
                                            const std::vector<std::string>& run_models, std::uint32_t count) {
  const std::size_t most = std::min<std::uint32_t>(count, 3);
  std::vector<std::string> families;
  for (const auto& m : run_models) families.push_back(router::model_family(m));
  std::vector<ReviewCandidate> out;
  for (const auto& c : offered) {
    if (c.model.empty() || out.size() >= most) continue;
    std::string family = router::model_family(c.model);
    if (std::find(families.begin(), families.end(), family) != families.end()) continue;
    // Chosen families join those of the run, so one list enforces both rules: no reviewer related
    // to the run's models, and no two related to each other.
    families.push_back(family);
    out.push_back(c);
  }
  return out;
}

ReviewOutcome independent_review(const ReviewInputs& in, const AgentShared& agent, const llm_client::ModelClient& client) {
  ReviewOutcome outcome;
  auto offered = in.candidates ? in.candidates(in.private_task) : configured_reviewers(client, in.private_task);
  if (in.private_task) {
    // Whatever offered them, a private task's text goes only where its private rule allows.
    auto config = client.config();
    std::erase_if(offered, [&](const ReviewCandidate& c) {
      return c.tier == 2 || (c.tier == 3 && !router::private_model_allowed(config, c.model));
    });
  }
  // Picking comes after the private filter; otherwise a forbidden candidate could use up a place
  // or block its family.
  auto chosen = pick_reviewers(offered, in.run_models, in.count);
  auto step_of = [&](std::string kind, std::string output, std::string model, bool ok) {
    AgentStep s;
    s.step = in.step;
    s.kind = std::move(kind);
    s.tool = "review";
    s.output = std::move(output);
    s.model = std::move(model);
    s.ok = ok;
    s.timestamp = utc_timestamp();
    record_step(agent, std::move(s));
  };
  // No reviewer is not an error: the step is recorded as ok and the outcome stays empty. The empty
  // list of reviewers is what sets this apart from a review without issues.
  if (chosen.empty()) {
    step_of("info", check_text("review_none"), "", true);
    return outcome;
  }
  const std::string n = std::to_string(chosen.size());
  std::string all;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    step_of("verify", check_text("review_step", {std::to_string(i + 1), n, chosen[i].model}), chosen[i].model, true);
    all += (i ? ", " : "") + chosen[i].model;
  }
  update_status(agent, [&](AgentStatus& s) { s.last_thought = check_text("review_step", {"1", n, all}); });

  std::string excerpt;
  // Keeps the last 40 entries: with 100 the excerpt starts at 60. The size test also stops the
  // unsigned subtraction from wrapping on a short transcript.
  const std::size_t from = in.transcript.size() > 40 ? in.transcript.size() - 40 : 0;
  for (std::size_t i = from; i < in.transcript.size(); ++i) excerpt += (i == from ? "" : "\n") + in.transcript[i];
  std::string prompt = check_prompt("review", {llm_client::truncate_chars(in.task, 3000), llm_client::truncate_chars(excerpt, 6000),
                                               llm_client::truncate_chars(in.answer, 4000)});

  // Sized up front, so each thread writes its own slot without a lock and nothing is reallocated.
  // It must stay declared before `calls`: on an exception the jthreads are then joined before the
  // slots go away.
  std::vector<std::optional<llm_client::Completion>> replies(chosen.size());
  std::vector<std::jthread> calls;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    calls.push_back(util::start_thread("review", [&, i] {
      llm_client::TaskValues values;
      values.private_task = in.private_task;
      values.purpose = "review";
      llm_client::TaskScope scope(values);
      llm_client::ChatCompletionRequest request;
      request.messages = {{"user", prompt, std::nullopt, 0, 0}};
      request.temperature = 0.0f;
      request.max_tokens = 1500;
      auto r = router::complete_with_model(client, request, chosen[i].model, chosen[i].tier);
      // A failed call leaves its slot empty, and the reading loop passes over it; the other
      // reviews still count.
      if (r) replies[i] = std::move(*r);
    }));
  }
  // The slots may be read only after all joins. Reading them by index then keeps steps and issues
  // in the order of choice, whichever model finished first.
  for (auto& t : calls) t.join();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!replies[i]) continue;
    ReviewVerdict v = parse_review(replies[i]->text);
    std::string name = replies[i]->model.empty() ? chosen[i].model : replies[i]->model;
    std::string issues;
    for (const auto& x : v.issues) issues += (issues.empty() ? "" : " · ") + x;
    step_of("verify", v.passed ? check_text("review_passed", {name, v.summary}) : check_text("review_failed", {name, issues}),
            name, v.passed);
    outcome.reviewers.push_back(name);
    // The recorded step of a failed review lists all issues, but the outcome takes at most five
    // per reviewer, so 15 in total. They are taken from passing verdicts too.
    for (std::size_t k = 0; k < v.issues.size() && k < 5; ++k) outcome.issues.push_back(v.issues[k]);
  }
  return outcome;
}

// Takes the larger of two estimates, capped by the setting; a setting of 0 means no cycles. With 7
// acting steps and 3 failed ones, `a` is 2 and rises to 3; an evaluated tier 2 gives `b` = 1, so
// the result is 3, or 2 when the setting is 2.
std::uint32_t planned_cycles(std::uint32_t acting, std::uint32_t failed, const router::RouteDecision& d, std::uint32_t setting) {
  if (setting == 0) return 0;
  std::uint32_t a = acting < 3 ? 0 : acting < 6 ? 1 : acting <= 10 ? 2 : 3;
  if (failed >= 3) ++a;
  std::uint32_t b = 0;
  // Without an evaluated decision `b` stays 0 and the step counts decide alone. Tier 3 asks for
  // two cycles even when nothing was acted on.
  if (d.evaluated) {
    if (d.requested_tier == 2) b = acting > 0 ? 1 : 0;
    if (d.requested_tier == 3) b = acting >= 2 ? 3 : 2;
  }
  return std::min(std::max(a, b), setting);
}

}  // namespace velk::agent
