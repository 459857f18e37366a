// Escalation: a task whose model does not get on moves one tier up or to a stronger model.
#include "router/router.hpp"

#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "route_store/route_memory.hpp"
#include "router/candidates.hpp"
#include "util/log.hpp"

#include <algorithm>

namespace velk::router {

// Tries a higher tier first (auto mode only), then the configured paid model within tier 3, then
// another free model within tier 2. True means d holds a new model and notice; on false d is as it
// was passed in.
bool escalate(const std::vector<std::string>& tried, std::string_view reason, const ModelClient& client,
              RouteDecision& d) {
  ModelConfig config = client.config();
  std::string kind = (d.kind.empty() || d.kind == "quick") ? std::string("general") : d.kind;
  const std::uint8_t t0 = d.tier;
  auto was_tried = [&](std::string_view id) { return std::find(tried.begin(), tried.end(), id) != tried.end(); };
  std::string surface = d.effort.empty() ? "chat" : "code";
  // Books the failure against the current model, so it must run before d.model is replaced.
  route_memory::record_outcome(surface, d.effort, kind, bucket_detail(d.task_type, d.complexity), d.model, false);

  if (d.mode == "auto") {
    TierAvailability a = availability(client, config);
    if (d.max_tier != 1) {
      bool is_private = llm_client::task_values().private_task;
      std::optional<RouteDecision> kept;
      bool stepped = false;
      std::optional<std::uint8_t> limit;
      if (!is_private) {
        // Tier 1 goes to the free tier if there is one. Otherwise limit marks that the paid step
        // may be tried, unless max_tier is 2.
        if (t0 < 2 && a.free) {
          kept = d;
          d.tier = d.target_tier = 2;
          // A free model set by name is used only if it has not been tried; otherwise one is
          // picked for the kind.
          if (config.free_model == "auto" || config.free_model.empty() || was_tried(config.free_model)) {
            auto pick = pick_for_bucket_entry(client, kind, tried);
            d.model = pick ? *pick : config.free_model;
          } else {
            d.model = config.free_model;
          }
          stepped = true;
        } else if (d.max_tier != 2) {
          limit = t0;
        }
      } else if (d.max_tier != 2 && private_model_allowed(config, config.paid_model)) {
        limit = t0;
      }
      if (!stepped && limit && *limit <= 2 && a.paid) {
        kept = d;
        d.tier = d.target_tier = 3;
        d.model = config.paid_model;
        stepped = true;
      }
      if (stepped) {
        // The price cap may change d, so the step is judged afterwards. If a task from tier 2 ends
        // up at tier 2 again with a tried model, the copy in kept is restored and the steps below
        // get their turn.
        paid_price_cap(client, config, d);
        d.target_tier = d.tier;
        if (t0 >= d.tier && was_tried(d.model)) {
          d = *kept;
        } else {
          d.notice = llm_client::textf("notice_escalated", {tier_label(t0), tier_label(d.tier), reason});
          util::logf("ROUTER", "Eskalation {} → {} ({})", tier_label(t0), tier_label(d.tier), reason);
          return true;
        }
      }
    }
  }
  // Without permission for pricey models, the configured paid model counts only if the choice for
  // this kind returns that very model.
  bool premium = d.pricey_allowed;
  if (!premium) {
    auto under = paid_model_for_kind(client, config, config.paid_model, kind);
    premium = under && *under == config.paid_model;
  }
  if (premium && t0 == 3 && (d.mode == "auto" || d.mode == "paid") && !config.paid_model.empty() &&
      config.paid_model != d.model && !was_tried(config.paid_model)) {
    d.model = config.paid_model;
    d.notice = llm_client::textf("notice_escalated_model", {d.model, reason});
    return true;
  }
  // In auto mode this is reached when no tier step was made, for example with max_tier 2.
  if (t0 == 2 && (d.mode == "auto" || d.mode == "free")) {
    auto pick = pick_for_bucket(client, kind, "", tried, d.effort, 0);
    if (!pick) return false;
    d.model = *pick;
    d.notice = llm_client::textf("notice_escalated_model", {d.model, reason});
    util::logf("ROUTER", "Eskalation zu stärkerem Free-Modell {} ({})", d.model, reason);
    return true;
  }
  return false;
}

}  // namespace velk::router
